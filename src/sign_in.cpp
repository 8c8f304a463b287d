/*
 * Runs the PKCE sign-in from both ends. build_authorize_url and account_email each make a fresh
 * verifier, send only its challenge out, and save the verifier as the pending sign-in in Accounts.
 * complete_sign_in_from_callback later reads the callback address, checks it against that pending
 * record and its age, trades the code plus verifier for a session and reports the result as a
 * notice. The pending record is the state the two halves share, so a callback can only succeed
 * after one of the starting calls has saved it.
 */
#include "sign_in.hpp"

#include <array>
#include <cstddef>

#include <boost/url/parse.hpp>
#include <openssl/sha.h>

#include "base64.hpp"
#include "log.hpp"
#include "unicode.hpp"
#include "white_space.hpp"

namespace qm {
namespace {

// Gives the value of one hex digit in either case. The -1 lets form_decode turn down a malformed
// escape such as "%G1", whose bytes are then copied as they stand.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, %XX a byte; bytes that
// are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  // Example: "a%41+b" becomes "aA b".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return unicode::encode_utf8(unicode::decode_utf8(bytes));
}

// Counts and cuts in code points, not bytes, so a multi-byte character is never split. Text
// already within the limit is returned byte for byte.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::u32string characters = unicode::decode_utf8(text);
  if (characters.size() <= limit) return std::string(text);
  characters.resize(limit);
  return unicode::encode_utf8(characters);
}

std::expected<void, AuthError> exchange_callback(Accounts& accounts, const std::string& url) {
  // An address that does not parse is treated like one this app did not start, before any query
  // pair is read.
  if (!boost::urls::parse_uri(url)) return std::unexpected(AuthError::link_not_started_here());

  // A refusal wins over a code in the same address.
  auto refusal = callback_query_param(url, "error_description");
  // error_description is tried first, so it is the one shown when both names are present.
  if (!refusal) refusal = callback_query_param(url, "error");
  if (refusal) {
    // A refusal ends the attempt, so the pending record is forgotten before the refusal is
    // returned.
    accounts.forget_pending_sign_in();
    return std::unexpected(AuthError::refused(first_characters(*refusal, kRefusalTextLimit)));
  }

  const auto code = callback_query_param(url, "code");
  // A missing code and an empty one ("code=") are turned away alike.
  if (!code || code->empty()) return std::unexpected(AuthError::link_not_started_here());

  const auto text = accounts.pending_sign_in();
  // A missing record and one that does not parse take the same path, and either way the record
  // that was read is forgotten.
  const auto pending = text ? parse_pending_sign_in(*text) : std::unexpected(std::string("no record"));
  if (!pending) {
    accounts.forget_pending_sign_in(text);
    return std::unexpected(AuthError::link_not_started_here());
  }
  const std::uint64_t now = platform::unix_seconds(accounts.clock());
  // A clock earlier than started_at counts as age 0 rather than wrapping around. Example:
  // started_at 1000 and now 4600 give age 3600, which is already expired.
  const std::uint64_t age = now > pending->started_at ? now - pending->started_at : 0;
  if (age >= kPendingLifetimeSeconds) {
    accounts.forget_pending_sign_in(text);
    return std::unexpected(AuthError::link_not_started_here());
  }

  // The service is asked only after every local check has passed. On failure the error goes back
  // unchanged and the pending record is not forgotten.
  auto session = accounts.client().request_token("pkce", {{"auth_code", *code}, {"code_verifier", pending->verifier}});
  if (!session) return std::unexpected(std::move(session.error()));
  // The record is forgotten before the session is stored, and only on success.
  accounts.forget_pending_sign_in(text);
  accounts.store_session(std::move(*session));
  return {};
}

}  // namespace

std::string make_pkce_verifier(platform::RandomSource& random) {
  std::array<std::byte, 32> bytes{};
  random.fill(bytes);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string build_authorize_url(Accounts& accounts) {
  // The verifier is saved before the address is returned, so the record already exists when a
  // callback arrives. Only the verifier's challenge goes into the address.
  const std::string verifier = make_pkce_verifier(accounts.random());
  accounts.save_pending_sign_in(verifier);
  return auth_endpoint_url(accounts.client().config(), "authorize",
                           {{"provider", "google"},
                            {"redirect_to", std::string(kAuthRedirect)},
                            {"code_challenge", pkce_challenge(verifier)},
                            {"code_challenge_method", "s256"}});
}

std::expected<void, std::string> account_email(Accounts& accounts, std::string_view email) {
  // The address is trimmed first, then checked only loosely: any text of at least three characters
  // holding an "@", such as "a@b", passes.
  const std::string_view address = trim_white_space(email);
  if (address.find('@') == std::string_view::npos || address.size() < 3)
    return std::unexpected(std::string("That doesn't look like an email address."));
  const std::string verifier = make_pkce_verifier(accounts.random());
  nlohmann::ordered_json body;
  body["email"] = address;
  body["create_user"] = true;
  body["code_challenge"] = pkce_challenge(verifier);
  body["code_challenge_method"] = "s256";
  const AuthClient& client = accounts.client();
  auto sent = client.post(auth_endpoint_url(client.config(), "otp", {{"redirect_to", std::string(kAuthRedirect)}}),
                          std::nullopt, body);
  // The pending sign-in is saved only after the service accepted, so a failed request leaves any
  // earlier pending record in place.
  if (!sent) return std::unexpected(auth_error_text(sent.error()));
  accounts.save_pending_sign_in(verifier);
  return {};
}

std::optional<std::string> callback_query_param(std::string_view url, std::string_view name) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_query()) return std::nullopt;
  // Walks the raw query pair by pair, split on "&". Names are form-decoded before comparing, so
  // "co%64e=x" is found as "code". A pair without "=" yields an empty string, and the first
  // matching pair wins.
  std::string_view query = parsed->encoded_query();
  while (true) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = pair.find('=');
    if (form_decode(pair.substr(0, equals)) == name)
      return equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

void complete_sign_in_from_callback(Accounts& accounts, const std::string& url,
                                    const std::function<void()>& show_main_window) {
  log_message("[account] completing a sign-in");
  if (auto done = exchange_callback(accounts, url); done) {
    accounts.notify(AccountMessageNotice{true, "You\u2019re signed in."});
  } else {
    accounts.notify(AccountMessageNotice{false, auth_error_text(done.error())});
  }
  // The window is shown after success and failure alike. An empty function is skipped.
  if (show_main_window) show_main_window();
}

}  // namespace qm
