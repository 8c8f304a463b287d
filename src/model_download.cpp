#include "model_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>
#include <variant>

#include "files.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace qm {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadPieceBytes = 1 << 20;

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  struct Deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> context_;
};

// Feeds the whole file to `sha`; returns the number of bytes read.
std::expected<std::uint64_t, std::string> digest_file(Sha256& sha, const fs::path& path) {
  const auto cannot_read = [&](int error) {
    return std::unexpected(fmt::format("could not read {}: {}", path.string(), os_error_text(error)));
  };
  const FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return cannot_read(errno);
  std::vector<char> buffer(kReadPieceBytes);
  std::uint64_t bytes = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_read(errno);
    }
    if (n == 0) return bytes;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    bytes += static_cast<std::uint64_t>(n);
  }
}

// 0 when the write went through, else the system's error number.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The first byte of a Content-Range value "bytes 1000-4999/5000".
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (error != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
  return start;
}

// How one attempt at a file ended.
struct Retry {  // may pass by itself: the next attempt follows
  std::string error;
};
struct Fatal {  // ends the file at once with this sentence
  std::string sentence;
};
struct Complete {  // the staging file holds `size` bytes
  std::optional<FileDigest> digest;  // computed on the way; none when the file was complete already
};
using Attempt = std::variant<Retry, Fatal, Complete>;

Attempt attempt_download(const ModelsClient& client, const std::string& url, const ModelFile& file,
                         const fs::path& staging, std::uint64_t done, std::uint64_t total,
                         const DownloadProgress& progress) {
  const auto fatal = [&](std::string error) { return Fatal{fmt::format("{}: {}", file.name, error)}; };
  const auto cannot_write = [&](int error) {
    return fatal(fmt::format("could not write {}: {}", staging.string(), os_error_text(error)));
  };
  std::error_code ec;
  std::uint64_t existing = 0;
  if (const auto length = fs::file_size(staging, ec); !ec) existing = length;
  if (existing > file.size) {
    if (!fs::remove(staging, ec) && ec) return fatal(os_error_text(ec.value()));
    existing = 0;
  }
  if (existing == file.size) return Complete{};
  progress(done + existing, total);

  std::optional<Attempt> stop;
  int out = -1;
  Sha256 sha;
  std::uint64_t hashed = 0;   // bytes fed to the digest
  std::uint64_t written = 0;  // bytes in the staging file
  const auto status_sentence = [](long status) {
    return fmt::format("the model server answered {} {}", status, http_reason_phrase(status));
  };
  const auto open_staging = [&](int flags) {
    out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, kPrivateFileMode);
    if (out < 0) stop = cannot_write(errno);
    return out >= 0;
  };
  const auto on_head = [&](const HttpHead& head) {
    switch (head.status) {
      case 403:
      case 404:
      case 410: stop = fatal(status_sentence(head.status)); return false;
      case 200: return open_staging(O_TRUNC);
      case 206: {
        // Only a continuation from the byte asked for is appended; any other
        // part would corrupt the file, which then starts again from byte 0.
        if (content_range_start(head.content_range) != existing) {
          if (open_staging(O_TRUNC)) stop = Retry{"the model server sent another part of the file than asked for"};
          return false;
        }
        if (existing > 0) {
          auto prefix = digest_file(sha, staging);
          if (!prefix) {
            stop = Fatal{std::move(prefix.error())};
            return false;
          }
          hashed = *prefix;
        }
        written = existing;
        return open_staging(O_APPEND);
      }
      default: stop = Retry{status_sentence(head.status)}; return false;
    }
  };
  const auto on_piece = [&](std::string_view piece) {
    if (piece.size() > file.size - written) {
      stop = Retry{"the server sent more than the file's size"};
      return false;
    }
    if (const int error = write_all(out, piece)) {
      stop = cannot_write(error);
      return false;
    }
    sha.update(piece);
    hashed += piece.size();
    written += piece.size();
    progress(done + written, total);
    return true;
  };
  const auto fetched = client.get(url, {fmt::format("Range: bytes={}-", existing)}, on_head, on_piece);
  const FileDescriptor closing(out);
  if (stop) return std::move(*stop);
  if (!fetched) return Retry{fetched.error().description()};
  if (written != file.size) return Retry{fmt::format("the download stopped at {} of {} bytes", written, file.size)};
  return Complete{FileDigest{hashed, sha.hex()}};
}

}  // namespace

void sleep_before_retry(std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }

std::chrono::seconds wait_before_attempt(std::uint32_t attempt) {
  return std::chrono::seconds(attempt >= 6 ? 20 : std::min<std::uint32_t>(1u << (attempt - 1), 20));
}

std::expected<FileDigest, std::string> file_sha256(const fs::path& path) {
  Sha256 sha;
  auto bytes = digest_file(sha, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return FileDigest{*bytes, sha.hex()};
}

std::expected<void, std::string> download_model_file(const ModelsClient& client, std::string_view base,
                                                     const ModelFile& file, const fs::path& staging,
                                                     std::uint64_t done, std::uint64_t total,
                                                     const DownloadProgress& progress, const DownloadWait& wait) {
  const std::string url = fmt::format("{}/{}", base, file.blob);
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kModelFileAttempts; ++attempt) {
    if (attempt > 1) wait(wait_before_attempt(attempt));
    Attempt outcome = attempt_download(client, url, file, staging, done, total, progress);
    if (auto* retry = std::get_if<Retry>(&outcome)) {
      log_message(fmt::format("[models] {} attempt {} failed: {}", file.name, attempt, retry->error));
      last_error = std::move(retry->error);
      continue;
    }
    if (auto* failed = std::get_if<Fatal>(&outcome)) return std::unexpected(std::move(failed->sentence));
    auto digest = std::get<Complete>(outcome).digest;
    if (!digest) {
      auto read = file_sha256(staging);
      if (!read) return std::unexpected(std::move(read.error()));
      digest = std::move(*read);
    }
    if (digest->bytes == file.size && digest->sha256 == file.sha256) {
      progress(done + file.size, total);
      return {};
    }
    std::error_code ignored;
    fs::remove(staging, ignored);
    return std::unexpected(
        fmt::format("{} did not verify (size or checksum); it will be downloaded again", file.name));
  }
  return std::unexpected(fmt::format("{}: {}", file.name, last_error));
}

std::expected<void, std::string> install_model_files(const std::vector<ModelFile>& files, const fs::path& folder,
                                                     const fs::path& staging) {
  for (const ModelFile& file : placement_order(files)) {
    // Renamed over the old file in one step: a failed move leaves the model
    // that was there.
    std::error_code ec;
    fs::rename(staging / file.name, folder / file.name, ec);
    if (ec) return std::unexpected(fmt::format("could not put {} in place: {}", file.name, os_error_text(ec.value())));
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return {};
}

std::expected<void, std::string> download_punctuation_model(const ModelsClient& client, std::string_view base,
                                                            const fs::path& folder, const DownloadProgress& progress,
                                                            const DownloadWait& wait) {
  const auto files = fetch_model_list(client, base);
  if (!files) return std::unexpected(files.error());
  const fs::path staging = folder / ".staging";
  if (auto made = create_private_folders(staging); !made) return made;
  std::uint64_t total = 0;
  for (const ModelFile& file : *files) total += file.size;  // the list's check made sure this fits
  std::uint64_t done = 0;
  for (const ModelFile& file : *files) {
    auto downloaded = download_model_file(client, trim_trailing_slashes(base), file, staging / file.name, done,
                                          total, progress, wait);
    if (!downloaded) return downloaded;
    done += file.size;
  }
  return install_model_files(*files, folder, staging);
}

void report_download_progress(DownloadProgressRecord& record, Text& text, std::uint64_t done, std::uint64_t total) {
  const auto percent =
      total == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
  std::lock_guard lock(record.mutex);
  if (record.highest_percent && percent <= *record.highest_percent) return;
  record.highest_percent = percent;
  set_punctuation_status(text, PunctuationStatus::downloading(done, total));
}

void punctuation_download_task(const std::shared_ptr<Text>& text, const fs::path& library,
                               ModelTaskSettings settings) {
  const fs::path folder = punctuation_model_folder();
  std::error_code ec;
  if (fs::is_regular_file(folder / "model.onnx", ec) && fs::is_regular_file(folder / "tokenizer.json", ec)) {
    load_punctuation_model_in_background(text, folder, library);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  set_punctuation_status(*text, PunctuationStatus::downloading(0, 0));
  // The task ends however the download does: one that fails by throwing
  // still clears the loading flag and reports.
  struct Ending {
    std::shared_ptr<Text> text;
    bool handed_on = false;
    ~Ending() {
      if (!handed_on) finish_punctuation_task(*text, std::unexpected("downloading stopped: the download failed"));
    }
  };
  runtime().spawn_blocking([ending = std::make_shared<Ending>(text), folder, library, settings, started] {
    Text& state = *ending->text;
    DownloadProgressRecord record;
    const auto downloaded = download_punctuation_model(
        make_models_client(settings.client), models_base_url(), folder,
        [&](std::uint64_t done, std::uint64_t total) { report_download_progress(record, state, done, total); },
        settings.wait);
    ending->handed_on = true;
    if (!downloaded) {
      finish_punctuation_task(state, downloaded);
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log_message(fmt::format("[text] punctuation model downloaded in {} s", std::llround(seconds)));
    load_punctuation_model_in_background(ending->text, folder, library);
  });
}

}  // namespace qm
