#pragma once
// Clip sharing: the user sends one kept recording, with the text that was
// recognised and the text really said, to the clip server, which answers
// with a code. The code is kept in the history entry and is the only way to
// have the server delete the clip again. The requests carry no account
// token; the clip address follows from the streaming server address.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "history.hpp"
#include "json.hpp"
#include "vault.hpp"

namespace qm {

// The version of the consent wording that clip_consent shows.
inline constexpr std::string_view kClipConsentVersion = "2026-10-16";

struct ClipError {
  enum class Kind { no_connection, rejected, daily_limit, unavailable };
  Kind kind = Kind::rejected;
  std::string detail;  // no_connection: what failed; rejected: the server's code
};
std::string clip_error_text(const ClipError& error);

// "/v1/clips" (or "/v1/clips/<code>", the code as one path segment) beside
// the streaming server address: ws becomes http only for this machine, wss
// becomes https. Any other address: the sentence that says why it is not
// used (the address reader's, else that it can't be used for sharing).
std::expected<std::string, std::string> clips_endpoint_url(std::string_view server_url,
                                                           const std::optional<std::string>& code = std::nullopt);

// The upload body, members in the order the server reads them.
std::string clip_request_json(std::string_view audio, std::string_view heard, std::string_view said);

// The error for a reply that is not a success; `reply` is null when the body
// was no JSON.
ClipError clip_status_error(long status, const json::Value* reply);

struct ClipClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds share_limit{60000};
  std::chrono::milliseconds delete_limit{20000};
};

// The command clip_share: the checks in order (consent, said, entry, not
// shared and no share of it running, recording, address), then the upload.
// Replies the code, stored in the entry if it is still there.
std::expected<std::string, std::string> clip_share(Vault& vault, History& history, std::string_view server_url,
                                                   const std::string& id, std::string_view said, bool agreed,
                                                   const ClipClientOptions& options = {});
// The command clip_delete_shared: asks the server to delete the entry's
// clip; a 204 or 404 clears the code.
std::expected<void, std::string> clip_delete_shared(History& history, std::string_view server_url,
                                                    const std::string& id, const ClipClientOptions& options = {});

}  // namespace qm
