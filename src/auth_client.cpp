/*
 * Builds the sign-in service's settings from built-in values and environment overrides, forms
 * endpoint addresses, and turns the service's replies into sessions or AuthErrors. Every request
 * goes through AuthClient::post, which sends the key and a bearer token, maps transport failures
 * to no_connection, returns 2xx bodies as JSON and sends any other status through
 * auth_error_from_reply. request_token posts to the token endpoint and reads the reply with
 * session_from_token_reply at the clock's current unix seconds. auth_error_text turns each
 * AuthError into the sentence the user sees.
 */
#include "auth_client.hpp"

#include "addresses.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "http_client.hpp"
#include "log.hpp"
#include "unicode.hpp"
#include "white_space.hpp"


namespace qm {
namespace {

// Error codes that mean the flow or session must be started again, but only when they come with
// status 400, 401 or 403.
constexpr std::string_view kExpiredCodes[] = {"invalid_grant",       "session_not_found",         "bad_code_verifier",
                                             "flow_state_expired",  "flow_state_not_found",      "refresh_token_not_found",
                                             "refresh_token_already_used"};
// Seconds a session lasts when the reply has no expires_in held as an unsigned integer.
constexpr std::uint64_t kDefaultLifetime = 3600;

// Letters, digits and -._* pass unchanged, a space becomes '+', and every other byte becomes %XX
// in uppercase hex, so "a/b c" becomes "a%2Fb+c"; multibyte UTF-8 is encoded byte by byte.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Working on the unsigned byte keeps the shift and mask in 0..15, so 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}


}  // namespace

std::string auth_error_text(const AuthError& error) {
  switch (error.kind) {
    case AuthError::Kind::expired: return "The sign-in has expired. Please sign in again.";
    case AuthError::Kind::refused: return error.text;
    case AuthError::Kind::link_not_started_here:
      return "This sign-in link wasn't started on this computer, or it has expired. Please try again.";
    case AuthError::Kind::no_connection: return "No connection: " + error.text;
    case AuthError::Kind::answered: break;
  }
  // Only answered reaches here, so status 500 with message "error" reads "The sign-in service
  // answered 500: error".
  return fmt::format("The sign-in service answered {}: {}", error.status, error.text);
}

// QM_BUILTIN_AUTH_URL and QM_BUILTIN_AUTH_KEY come from the build settings.
AuthConfig builtin_auth_config() { return {QM_BUILTIN_AUTH_URL, QM_BUILTIN_AUTH_KEY}; }

std::optional<std::string> read_trimmed_env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  const std::string_view raw(value);
  // A value that changes when decoded and re-encoded is rejected as not valid UTF-8.
  if (unicode::encode_utf8(unicode::decode_utf8(raw)) != raw) return std::nullopt;
  const std::string_view trimmed = trim_white_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

AuthConfig load_auth_config() {
  AuthConfig config = builtin_auth_config();
  if (auto url = read_trimmed_env_setting("QUILLMARSH_SUPABASE_URL")) {
    // An address used as given would send the tokens wherever the HTTP
    // client reads it to lead.
    const auto parsed = read_server_address(*url);
    // An address that cannot be read whole is logged and the built-in address is kept.
    if (!parsed) {
      log_message(fmt::format("[account] QUILLMARSH_SUPABASE_URL {}; using the built-in sign-in service",
                              address_fault_words(parsed.error())));
    } else if (parsed->scheme_id() == boost::urls::scheme::http && !is_loopback_host(*parsed)) {
      log_message("[account] QUILLMARSH_SUPABASE_URL is a plain http address to a host other than localhost, "
                  "127.x.x.x or ::1; using the built-in sign-in service");
    } else {
      // Reached for a parsed address whose scheme is not plain http, or a plain http one to a
      // loopback host.
      config.url = std::move(*url);
    }
  }
  // The key is taken without further checks; a blank value has already become none, so the
  // built-in key stays.
  if (auto key = read_trimmed_env_setting("QUILLMARSH_SUPABASE_KEY")) config.key = std::move(*key);
  return config;
}

std::string auth_service_address(const AuthConfig& config) {
  std::string_view base = config.url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

bool is_builtin_auth_service(const AuthConfig& config) {
  return auth_service_address(config) == auth_service_address(builtin_auth_config());
}

std::string auth_endpoint_url(const AuthConfig& config, std::string_view endpoint,
                              const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = fmt::format("{}/auth/v1/{}", auth_service_address(config), endpoint);
  for (std::size_t i = 0; i < query.size(); ++i) {
    // For endpoint "token" and the pair grant_type=pkce, this gives
    // "<address>/auth/v1/token?grant_type=pkce".
    url += i == 0 ? '?' : '&';
    url += form_encode(query[i].first) + "=" + form_encode(query[i].second);
  }
  return url;
}

std::optional<std::string> json_string_field(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  if (!member || !member->is_string()) return std::nullopt;
  return *member->as_string();
}

AuthError auth_error_from_reply(long status, const json::Value& reply) {
  // The first of the names whose member is a string decides.
  auto first_string = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    for (std::string_view name : names) {
      if (auto text = json_string_field(reply, name)) return text;
    }
    return std::nullopt;
  };
  // With neither name present, the code is empty and matches no expired code, and the message
  // falls back to "error".
  const std::string code_text = first_string({"error_code", "error"}).value_or("");
  const std::string message_text = first_string({"msg", "error_description", "message"}).value_or("error");
  // A 400 with error_code "invalid_grant" becomes expired, but a 500 with the same code stays
  // answered with status 500.
  if (status == 400 || status == 401 || status == 403) {
    for (std::string_view expired : kExpiredCodes) {
      if (code_text == expired) return AuthError::expired();
    }
  }
  return AuthError::answered(static_cast<std::uint16_t>(status), message_text);
}

std::expected<Session, AuthError> session_from_token_reply(const json::Value& reply, std::uint64_t now) {
  auto access = json_string_field(reply, "access_token");
  auto refresh = json_string_field(reply, "refresh_token");
  const json::Value* user = reply.find("user");
  std::optional<std::string> user_id = user ? json_string_field(*user, "id") : std::nullopt;
  // A reply that lacks any of the access token, refresh token or user id is refused as an answered
  // 200.
  if (!access || !refresh || !user_id) return std::unexpected(AuthError::answered(200, "unexpected answer"));
  std::uint64_t lifetime = kDefaultLifetime;
  if (const json::Value* expires_in = reply.find("expires_in")) {
    // An expires_in held as any other kind of number keeps the 3600-second default.
    if (const auto* seconds = std::get_if<std::uint64_t>(&expires_in->data())) lifetime = *seconds;
  }
  Session session;
  session.refresh_token = std::move(*refresh);
  session.user_id = std::move(*user_id);
  session.access_token = std::move(access);
  // The email is optional; user is known to be present here because user_id was found inside it.
  session.email = json_string_field(*user, "email");
  // A lifetime past the end of the clock's range means "never", not a wrap into the past.
  session.expires_at = lifetime > UINT64_MAX - now ? UINT64_MAX : now + lifetime;
  return session;
}

std::expected<json::Value, AuthError> AuthClient::post(const std::string& url, const std::optional<std::string>& bearer,
                                                       const nlohmann::ordered_json& body) const {
  auto reply = http_request({.method = "POST",
                             .url = url,
                             .headers = {"apikey: " + config_.key,
                                         "Authorization: Bearer " + (bearer ? *bearer : config_.key),
                                         "Content-Type: application/json"},
                             .body = json::dump_compact(body),
                             .total_timeout = options_.total_timeout});
  if (!reply) {
    const HttpFailure& failure = reply.error();
    // A timeout with no answer at all gets a fixed sentence; every other failure is described by
    // network_failure_words.
    if (failure.kind == HttpFailure::Kind::timed_out && !failure.answered)
      return std::unexpected(AuthError::no_connection("the sign-in service did not answer"));
    return std::unexpected(AuthError::no_connection(network_failure_words(failure)));
  }
  // An empty or unreadable body becomes the default value, so an error reply without JSON still
  // yields code "" and message "error".
  json::Value value = json::parse(reply->body).value_or(json::Value());
  if (reply->status >= 200 && reply->status <= 299) return value;
  return std::unexpected(auth_error_from_reply(reply->status, value));
}

std::expected<Session, AuthError> AuthClient::request_token(std::string_view grant_type,
                                                            const nlohmann::ordered_json& body) const {
  // No bearer is passed, so the key also fills the Authorization header.
  auto reply = post(auth_endpoint_url(config_, "token", {{"grant_type", std::string(grant_type)}}), std::nullopt, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The clock is read after the reply arrives, so expires_at counts from when the token was
  // received.
  return session_from_token_reply(*reply, platform::unix_seconds(clock_));
}

}  // namespace qm
