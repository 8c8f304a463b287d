#pragma once
// Records exchanged with the online services: what the pages are sent about
// the account and updates, the sign-in records kept in the secret store, and
// the model list from the model server. Writers give compact JSON with the
// keys in a fixed order and absent values as null; readers are strict.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.hpp"

namespace qm {

// The account as the pages see it (reply of account_state).
struct AccountView {
  bool signed_in = false;
  std::optional<std::string> email;
  bool operator==(const AccountView&) const = default;
};

// The payload of the "account" event: the account's state, or a message.
struct AccountStateNotice {
  AccountView account;
};
struct AccountMessageNotice {
  bool ok = false;  // good news or a failure
  std::string text;
};
using Notice = std::variant<AccountStateNotice, AccountMessageNotice>;

// The reply of clip_consent.
struct ClipConsent {
  std::string version;  // "2026-10-16"
  std::string summary;
  std::string details;
};

// The state of self-updating (event "update", reply of update_status).
struct UpdateUpToDate {};
struct UpdateAvailable {
  std::string version;
  std::optional<std::string> notes;
};
struct UpdateDownloading {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;  // when the server announced the size
};
struct UpdateInstalling {};
struct UpdateFailed {
  std::string message;
};
using UpdateStatus = std::variant<UpdateUpToDate, UpdateAvailable, UpdateDownloading, UpdateInstalling, UpdateFailed>;

// The stored sign-in session ("Quillmarsh/session").
struct SavedSession {
  std::string refresh_token;
  std::string user_id;
  std::optional<std::string> email;
  // The address of the sign-in service that issued it; none (a record of an
  // earlier version) means the built-in service.
  std::optional<std::string> service;
  bool operator==(const SavedSession&) const = default;
};

// A started, unfinished sign-in ("Quillmarsh/pending").
struct Pending {
  std::string verifier;  // the PKCE code verifier
  std::uint64_t started_at = 0;  // unix seconds
  bool operator==(const Pending&) const = default;
};

// The model list of the model server.
struct ModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string blob;
  bool operator==(const ModelFile&) const = default;
};
struct Package {
  std::vector<ModelFile> files;
  bool operator==(const Package&) const = default;
};
struct Manifest {
  std::uint32_t schema = 0;
  std::optional<Package> punctuation;
  bool operator==(const Manifest&) const = default;
};

std::string account_view_json(const AccountView& view);
std::string notice_json(const Notice& notice);
std::string clip_consent_json(const ClipConsent& consent);
std::string update_status_json(const UpdateStatus& status);
nlohmann::ordered_json update_status_value(const UpdateStatus& status);
std::string saved_session_json(const SavedSession& session);
std::string pending_sign_in_json(const Pending& pending);

// Each reads exactly one JSON object; the error says what was expected.
std::expected<SavedSession, std::string> parse_saved_session(std::string_view text);
std::expected<Pending, std::string> parse_pending_sign_in(std::string_view text);
std::expected<Manifest, std::string> parse_manifest(std::string_view bytes);
// The model list from parsed JSON; the error names the field it could not read.
std::expected<Manifest, std::string> read_manifest(const json::Value& value);

// The order in which a downloaded model's files are put in place: every file
// not ending in ".onnx" first, the models last, each group in list order, so
// a model never sits in place without the files it needs.
std::vector<ModelFile> placement_order(std::vector<ModelFile> files);

}  // namespace qm
