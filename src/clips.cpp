/*
 * Uploads one kept recording to the clip server and later deletes it by the code the server
 * returned. clip_share checks its inputs in a fixed order and claims the entry in a process-wide
 * set so that two shares of it cannot overlap. It then posts the JSON body. clip_send_result
 * reduces the transport outcome to a status plus optional JSON. clip_status_error and
 * clip_error_text turn a failed reply into the sentence the user sees. A 201 carrying a string
 * code stores that code in the history entry. clip_delete_shared builds its URL from that code and
 * clears it on 204 or 404.
 */
#include "clips.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "addresses.hpp"
#include "app_identity.hpp"
#include "base64.hpp"
#include "dictation.hpp"
#include "curl_easy.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "white_space.hpp"

namespace qm {
namespace {

constexpr std::string_view kAddressUnusable = "The server address can't be used for sharing.";
constexpr std::string_view kAlreadyShared = "This clip was already shared.";
constexpr std::string_view kBeingShared = "This clip is already being shared.";

ClipError rejected(std::string code) { return {ClipError::Kind::rejected, std::move(code)}; }

// Every byte but the unreserved ones escaped, dots included, so the code is
// one segment whatever it holds.
std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cast to unsigned char makes a high byte such as 0xC3 print as "%C3" rather than a
    // sign-extended value. For example, "a/b.c" becomes "a%2Fb%2Ec".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~';
    if (unreserved) out += c;
    else out += fmt::format("%{:02X}", byte);
  }
  return out;
}

struct ClipReply {
  long status = 0;
  std::optional<json::Value> body;  // none when it was no JSON
};

// The outcome of sending, with the transport failure as the words that
// follow "No connection: ". Once the head has come, the status is the
// answer: a body that breaks off, stalls or is too long counts as no JSON.
std::expected<ClipReply, std::string> clip_send_result(const std::expected<HttpReply, HttpFailure>& sent) {
  if (!sent) {
    const HttpFailure& failure = sent.error();
    // The head arrived, so the status still counts. A 429 or 503 whose body broke off is reported
    // as that status, not as no connection.
    if (failure.answered) return ClipReply{failure.status, std::nullopt};
    return std::unexpected(network_failure_words(failure));
  }
  ClipReply reply{sent->status, std::nullopt};
  // A body that does not parse leaves `body` empty, and the status alone decides the outcome.
  if (auto body = json::parse(sent->body)) reply.body = std::move(*body);
  return reply;
}

HttpRequest clip_request(std::string method, std::string url, std::chrono::milliseconds limit,
                         const ClipClientOptions& options) {
  // Headers and body start empty. clip_share fills them for POST, and DELETE sends neither. The 64
  // KiB cap fits the small JSON replies.
  return HttpRequest{.method = std::move(method),
                     .url = std::move(url),
                     .headers = {},
                     .body = std::nullopt,
                     .user_agent = http_user_agent(),
                     .connect_timeout = options.connect_timeout,
                     .read_timeout = options.read_timeout,
                     .total_timeout = limit,
                     .max_reply_bytes = 64 * 1024};
}

// The entries whose share is on its way: a second share of one waits for
// the first to end.
class SharesRunning {
 public:
  bool start(const std::string& id) {
    std::lock_guard lock(mutex_);
    // insert's second member is false when the id is already present, so a concurrent second share
    // of one entry is refused.
    return ids_.insert(id).second;
  }
  void end(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};
SharesRunning& shares_running() {
  static SharesRunning running;
  return running;
}

}  // namespace

std::string clip_error_text(const ClipError& error) {
  switch (error.kind) {
    case ClipError::Kind::no_connection: return "No connection: " + error.detail;
    case ClipError::Kind::daily_limit: return "You\u2019ve shared a lot today. Please try again tomorrow.";
    case ClipError::Kind::unavailable: return "Sharing isn\u2019t available right now. Please try again later.";
    case ClipError::Kind::rejected: break;
  }
  // Only a rejection reaches this point, with `detail` holding the server's code. For example,
  // "too_large" maps to the too-long sentence, and "bad_audio" gives "The server didn’t accept
  // that clip (bad_audio)."
  const std::string& code = error.detail;
  if (code == "too_long" || code == "too_large") return "That recording is too long to share.";
  if (code == "too_short") return "That recording is too short to share.";
  if (code == "text_required") return "Type what you said.";
  if (code == "consent_required") return "Please tick the box to agree first.";
  return "The server didn\u2019t accept that clip (" + code + ").";
}

std::expected<std::string, std::string> clips_endpoint_url(std::string_view server_url,
                                                           const std::optional<std::string>& code) {
  auto base = account_api_base_url(server_url, "/v1/clips");
  // An unusable address gives the address reader's own sentence when it has one, and the generic
  // sharing sentence otherwise.
  if (!base)
    return std::unexpected(stream_address_reader_sentence(base.error()).value_or(std::string(kAddressUnusable)));
  if (!code) return std::move(*base);
  // The base is re-parsed only to replace its path. For example, code "x/y" yields the path
  // "/v1/clips/x%2Fy".
  auto url = parse_address(*base);
  if (!url) return std::unexpected(std::string(kAddressUnusable));
  url->set_encoded_path("/v1/clips/" + encode_path_segment(*code));
  return std::string(url->buffer());
}

std::string clip_request_json(std::string_view audio, std::string_view heard, std::string_view said) {
  // ordered_json keeps insertion order, so the members go out in the order they are set. The audio
  // grows by a third as base64.
  nlohmann::ordered_json body;
  body["app_version"] = fmt::format("windows-{}", kAppVersion);
  body["audio"] = base64_encode(audio);
  body["consent"] = kClipConsentVersion;
  body["heard"] = heard;
  body["language"] = "fa-IR";
  body["said"] = said;
  return json::dump_compact(body);
}

ClipError clip_status_error(long status, const json::Value* reply) {
  if (status == 429) return {ClipError::Kind::daily_limit, {}};
  if (status == 503) return {ClipError::Kind::unavailable, {}};
  // Any other status reads the reply's "error" member when it is a string. Otherwise the code is
  // "error", which shows as "The server didn’t accept that clip (error)."
  const json::Value* error = reply && reply->is_object() ? reply->find("error") : nullptr;
  return rejected(error && error->as_string() ? *error->as_string() : "error");
}

std::expected<std::string, std::string> clip_share(Vault& vault, History& history, std::string_view server_url,
                                                   const std::string& id, std::string_view said, bool agreed,
                                                   const ClipClientOptions& options) {
  // Because of this order, an unticked box with empty text reports the consent message, not the
  // text one.
  if (!agreed) return std::unexpected(clip_error_text(rejected("consent_required")));
  const std::string_view trimmed = trim_white_space(said);
  // Text of only white space counts as empty. The trimmed text is what gets sent.
  if (trimmed.empty()) return std::unexpected(clip_error_text(rejected("text_required")));
  const auto entry = find_history_entry(history, id);
  if (!entry) return std::unexpected("That dictation is no longer in History.");
  if (entry->clip_code) return std::unexpected(std::string(kAlreadyShared));
  if (!shares_running().start(id)) return std::unexpected(std::string(kBeingShared));
  // The destructor releases the claim on every return below, failures included. `id` is a
  // parameter, so it outlives this object.
  struct EndShare {
    const std::string& id;
    ~EndShare() { shares_running().end(id); }
  } end_share{id};

  const auto audio = vault.read_recording(id);
  if (!audio) return std::unexpected(audio.error());
  auto url = clips_endpoint_url(server_url);
  if (!url) return std::unexpected(std::move(url.error()));

  HttpRequest request = clip_request("POST", std::move(*url), options.share_limit, options);
  request.headers = {"Content-Type: application/json"};
  request.body = clip_request_json(*audio, entry->raw, trimmed);
  const auto reply = clip_send_result(http_request(request));
  // A transport failure becomes "No connection: " followed by the failure words.
  if (!reply) return std::unexpected(clip_error_text({ClipError::Kind::no_connection, reply.error()}));

  const json::Value* body = reply->body ? &*reply->body : nullptr;
  const json::Value* code = body && body->is_object() ? body->find("code") : nullptr;
  // Success needs both a 201 and a string code. A 201 with body {} falls through and reads "The
  // server didn’t accept that clip (error)."
  if (reply->status == 201 && code && code->as_string()) {
    set_history_clip_code(history, id, *code->as_string());
    // Sizes are in thousands of bytes, so 250000 bytes logs "250 KB".
    log_message(fmt::format("[clip] shared one clip ({} KB)", audio->size() / 1000));
    return *code->as_string();
  }
  return std::unexpected(clip_error_text(clip_status_error(reply->status, body)));
}

std::expected<void, std::string> clip_delete_shared(History& history, std::string_view server_url,
                                                    const std::string& id, const ClipClientOptions& options) {
  const auto entry = find_history_entry(history, id);
  // A missing entry and an entry that was never shared give the same message.
  if (!entry || !entry->clip_code) return std::unexpected("This clip was not shared.");
  auto url = clips_endpoint_url(server_url, entry->clip_code);
  if (!url) return std::unexpected(std::move(url.error()));

  const auto reply =
      clip_send_result(http_request(clip_request("DELETE", std::move(*url), options.delete_limit, options)));
  if (!reply) return std::unexpected(clip_error_text({ClipError::Kind::no_connection, reply.error()}));
  // A 404 means the server no longer has the clip, so the code is cleared just as it is after a
  // 204.
  if (reply->status == 204 || reply->status == 404) {
    set_history_clip_code(history, id, std::nullopt);
    log_message("[clip] deleted a shared clip from the server");
    return {};
  }
  return std::unexpected(clip_error_text(clip_status_error(reply->status, reply->body ? &*reply->body : nullptr)));
}

}  // namespace qm
