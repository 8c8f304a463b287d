#pragma once
// The account API on the streaming server's host: a copy of everything the
// server keeps about the account ("/v1/me/export", saved into the Downloads
// folder) and the account's deletion ("/v1/me"). Blocking: runs as a task.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts.hpp"
#include "dictation.hpp"
#include "http_client.hpp"

namespace qm {

struct AccountApiOptions {
  std::chrono::milliseconds total_timeout{20000};
  std::size_t max_reply_bytes = std::size_t{64} << 20;
};

// Renews the sign-in when it has less than 60 s left, then sends the request
// with the access token to `path` beside the streaming server address. Any
// status is an answer; the error is the user's sentence.
std::expected<HttpReply, std::string> account_api_request(std::string_view method, std::string_view path,
                                                          Accounts& accounts, std::string_view stream_url,
                                                          const AccountApiOptions& options = {});

// The sentence for a status the caller does not take as success.
std::string account_status_text(long status);

// The export as it is saved: keys sorted, two-space indent, no final line
// break. None when the body is not JSON.
std::optional<std::string> export_file_text(std::string_view body);

// Creates the first free "Quillmarsh-my-data.json", "Quillmarsh-my-data
// (2).json", … in `folder` (never over anything that exists, also when it
// appears meanwhile), readable by the user only, and writes `text` into it.
// Returns its path; the error is the sentence.
std::expected<std::filesystem::path, std::string> save_export_file(const std::filesystem::path& folder,
                                                                   std::string_view text);

using DownloadsFolder = std::function<std::optional<std::filesystem::path>()>;

// The account's data saved into the folder `downloads` gives (asked before
// the server; none: nothing is sent); the file's path.
std::expected<std::string, std::string> account_export(Accounts& accounts, std::string_view stream_url,
                                                       const DownloadsFolder& downloads,
                                                       const AccountApiOptions& options = {});
// Deletes the account on the server, then signs out here.
std::expected<void, std::string> account_delete(Accounts& accounts, std::string_view stream_url,
                                                const AccountApiOptions& options = {});

// The same with the streaming server address of the dictation controller.
std::expected<std::string, std::string> account_export(Accounts& accounts, Dictations& dictations,
                                                       const DownloadsFolder& downloads);
std::expected<void, std::string> account_delete(Accounts& accounts, Dictations& dictations);

}  // namespace qm
