/*
 * Calls the account endpoints beside the streaming server address with the signed-in access token,
 * and turns every failure into a sentence for the user. account_api_request renews the token when
 * it has under a minute left, builds the address from the stream URL and sends the request;
 * account_export and account_delete build on it and judge the status. The export asks the
 * downloads callback for a folder first, rewrites the reply as JSON with sorted keys and saves it
 * under the first free numbered name. The overloads taking Dictations read the address from its
 * server settings view and use the default options.
 */
#include "account_api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "files.hpp"
#include "log.hpp"

namespace qm {
namespace {

// Passed to refresh_access_token: a token that expires within this many seconds is renewed before
// the request.
constexpr std::uint64_t kRenewalMarginSeconds = 60;

// Converts the program's JSON value into nlohmann::json, whose plain object type keeps its keys
// sorted, so the later dump orders them; arrays keep their order and other values convert
// directly.
nlohmann::json to_sorted_json(const json::Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, json::Array>) {
          nlohmann::json array = nlohmann::json::array();
          for (const json::Value& element : v) array.push_back(to_sorted_json(element));
          return array;
        } else if constexpr (std::is_same_v<T, json::Object>) {
          nlohmann::json object = nlohmann::json::object();
          // The first of repeated keys counts, as everywhere the program reads JSON.
          for (const json::Member& member : v) {
            // For {"a":1,"a":2} the second member is skipped, so "a" stays 1.
            if (!object.contains(member.key)) object[member.key] = to_sorted_json(member.value);
          }
          return object;
        } else {
          return nlohmann::json(v);
        }
      },
      value.data());
}

// n = 1 gives "Quillmarsh-my-data.json" and n = 3 gives "Quillmarsh-my-data (3).json"; the first
// numbered name is (2).
std::string export_file_name(unsigned n) {
  return n == 1 ? std::string("Quillmarsh-my-data.json") : fmt::format("Quillmarsh-my-data ({}).json", n);
}

std::string stream_address_fault_text(StreamAddressFault fault) {
  if (auto sentence = stream_address_reader_sentence(fault)) return std::move(*sentence);
  if (fault == StreamAddressFault::not_ws) return "The server address is not a ws:// or wss:// address.";
  return "The server address uses ws:// to a host other than localhost, 127.x.x.x or ::1, which could send your "
         "sign-in unencrypted to another computer; use a wss:// address.";
}

std::string could_not_save(int error) { return fmt::format("Could not save the file: {}", std::strerror(error)); }

}  // namespace

std::expected<HttpReply, std::string> account_api_request(std::string_view method, std::string_view path,
                                                          Accounts& accounts, std::string_view stream_url,
                                                          const AccountApiOptions& options) {
  // A failed renewal was handled (and logged) there; the token decides.
  accounts.refresh_access_token(kRenewalMarginSeconds);
  // The renewal's outcome is not looked at; only whether a valid token exists decides.
  const auto token = accounts.valid_access_token();
  if (!token) return std::unexpected(std::string("Sign in first."));
  const auto url = account_api_base_url(stream_url, path);
  if (!url) return std::unexpected(stream_address_fault_text(url.error()));
  if (!init_http()) return std::unexpected(std::string("builder error"));
  auto reply = http_request({.method = std::string(method),
                             .url = *url,
                             .headers = {"Authorization: Bearer " + *token},
                             .total_timeout = options.total_timeout,
                             .max_reply_bytes = options.max_reply_bytes});
  // A failure after the server answered means its reply could not be read; any other failure means
  // it was not reached. Replies with any status, 4xx and 5xx included, go back to the caller.
  if (!reply) {
    if (reply.error().answered) return std::unexpected(std::string("The server\u2019s answer could not be read."));
    return std::unexpected(std::string("Could not reach the server."));
  }
  return std::move(*reply);
}

std::string account_status_text(long status) {
  switch (status) {
    case 401: return "Your sign-in has expired. Sign in again.";
    case 429: return "Too many tries. Wait a minute and try again.";
    default: break;
  }
  return fmt::format("The server answered {}.", status);
}

std::optional<std::string> export_file_text(std::string_view body) {
  const auto value = json::parse(body);
  if (!value) return std::nullopt;
  // Indent of two spaces, non-ASCII kept as it is, and invalid UTF-8 replaced instead of throwing;
  // no final line break is added.
  return to_sorted_json(*value).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::filesystem::path, std::string> save_export_file(const std::filesystem::path& folder,
                                                                   std::string_view text) {
  // Ends only with a saved file or an error other than EEXIST; each name that already exists moves
  // on to the next number.
  for (unsigned n = 1;; ++n) {
    const std::filesystem::path path = folder / export_file_name(n);
    // O_EXCL: an existing file, folder or link under the name is never
    // written through, even one that appeared after a look.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(could_not_save(errno));
    }
    int failure = write_all(fd, text);
    // A close error counts only when the write succeeded, so the first error is the one reported.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    // The partly written file is removed, so no incomplete export stays under the name.
    if (failure != 0) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return std::unexpected(could_not_save(failure));
    }
    return path;
  }
}

std::expected<std::string, std::string> account_export(Accounts& accounts, std::string_view stream_url,
                                                       const DownloadsFolder& downloads,
                                                       const AccountApiOptions& options) {
  // The folder first: the server is not asked for data that has nowhere to go.
  const auto folder = downloads();
  if (!folder) return std::unexpected(std::string("Could not find your Downloads folder."));
  auto reply = account_api_request("GET", "/v1/me/export", accounts, stream_url, options);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Every status but 200 is refused with its sentence, before the body is read.
  if (reply->status != 200) return std::unexpected(account_status_text(reply->status));
  // A body that is not JSON is not the user's data: saving "null" would
  // tell them it was.
  const auto text = export_file_text(reply->body);
  if (!text) return std::unexpected(std::string("The server\u2019s answer could not be read."));
  auto saved = save_export_file(*folder, *text);
  if (!saved) return std::unexpected(std::move(saved.error()));
  log_message("[account] data export saved");
  return saved->string();
}

std::expected<void, std::string> account_delete(Accounts& accounts, std::string_view stream_url,
                                                const AccountApiOptions& options) {
  auto reply = account_api_request("DELETE", "/v1/me", accounts, stream_url, options);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only 200 and 204 sign out here; on any other status the local sign-in stays.
  if (reply->status == 200 || reply->status == 204) {
    log_message("[account] account deleted");
    accounts.sign_out();
    return {};
  }
  // 503 gets a try-again sentence instead of the generic status sentence.
  if (reply->status == 503)
    return std::unexpected(std::string("Your account can\u2019t be deleted right now. Please try again in a moment."));
  return std::unexpected(account_status_text(reply->status));
}

std::expected<std::string, std::string> account_export(Accounts& accounts, Dictations& dictations,
                                                       const DownloadsFolder& downloads) {
  return account_export(accounts, server_settings_view(dictations).url, downloads);
}

std::expected<void, std::string> account_delete(Accounts& accounts, Dictations& dictations) {
  return account_delete(accounts, server_settings_view(dictations).url);
}

}  // namespace qm
