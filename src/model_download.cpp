#include "model_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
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

// Feeds the whole file `name` (relative to `folder_fd`, or AT_FDCWD) to
// `sha`; returns the number of bytes read. A link at the name is not
// followed, so nothing elsewhere is read for the model, nor is a FIFO
// waited on. `shown` is the path that errors name.
std::expected<std::uint64_t, std::string> digest_file(Sha256& sha, int folder_fd, const fs::path& name,
                                                      const fs::path& shown) {
  const auto cannot_read = [&](int error) {
    return std::unexpected(fmt::format("could not read {}: {}", shown.string(), os_error_text(error)));
  };
  const FileDescriptor in(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// The digest of the whole file; see digest_file.
std::expected<FileDigest, std::string> digest_whole_file(int folder_fd, const fs::path& name, const fs::path& shown) {
  Sha256 sha;
  auto bytes = digest_file(sha, folder_fd, name, shown);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return FileDigest{*bytes, sha.hex()};
}

// The staging folder holds only what the download puts there: a link
// (never what it points to), a FIFO or the like at one of its names goes.
void remove_stray(int folder_fd, const fs::path& name, const fs::path& shown) {
  if (remove_if_special(folder_fd, name))
    log_message(fmt::format("[models] removed {:?}: the staging folder holds only the download's own files",
                            shown.string()));
}

fs::path staging_folder(const fs::path& model_folder) { return model_folder / ".staging"; }

// The staging folder, opened for use relative to it. Whatever stands at its
// name but a folder (a link: the link, never what it points to) goes, and a
// missing folder is made: a link put there during the download changes
// nothing but that.
std::expected<FileDescriptor, std::string> make_staging_folder(const fs::path& staging) {
  remove_stray(AT_FDCWD, staging, staging);
  if (auto made = create_private_folders(staging); !made) return std::unexpected(std::move(made.error()));
  int error = 0;
  FileDescriptor folder = open_real_folder(staging, error);
  if (!folder.valid()) return std::unexpected(fmt::format("could not use {}: {}", staging.string(), os_error_text(error)));
  make_folder_private(folder.get());
  return folder;
}

// The staging folder of the file at `staging`, opened for use relative to
// it; a link in its place is refused.
std::expected<FileDescriptor, int> open_staging_folder(const fs::path& staging) {
  int error = 0;
  FileDescriptor folder = open_real_folder(staging.parent_path(), error);
  if (!folder.valid()) return std::unexpected(error);
  return folder;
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
  // What the user is told while the next attempt waits, where the error is
  // the HTTP client's word for it.
  std::optional<std::string> told;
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
  // The file is read, written and removed relative to its folder, by name.
  auto opened = make_staging_folder(staging.parent_path());
  if (!opened) return fatal(std::move(opened.error()));
  const FileDescriptor folder = std::move(*opened);
  const std::string name = staging.filename().string();
  remove_stray(folder.get(), name, staging);
  std::uint64_t existing = 0;
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
    existing = static_cast<std::uint64_t>(info.st_size);
  if (existing > file.size) {
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return fatal(os_error_text(errno));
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
    out = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, kPrivateFileMode);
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
          auto prefix = digest_file(sha, folder.get(), name, staging);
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
  if (!fetched) {
    const bool interrupted = fetched.error().kind == ModelsFailure::Kind::body;
    return Retry{fetched.error().description(),
                 interrupted ? "the download was interrupted" : "could not reach the model server"};
  }
  if (written != file.size) return Retry{fmt::format("the download stopped at {} of {} bytes", written, file.size)};
  return Complete{FileDigest{hashed, sha.hex()}};
}

}  // namespace

void resume_after_on_runtime(std::chrono::seconds wait, std::function<void()> resume) {
  (void)runtime().after(wait, [resume = std::move(resume)]() mutable { runtime().spawn_blocking(std::move(resume)); });
}

std::chrono::seconds wait_before_attempt(std::uint32_t attempt) {
  return std::chrono::seconds(attempt >= 6 ? 20 : std::min<std::uint32_t>(1u << (attempt - 1), 20));
}

std::expected<FileDigest, std::string> file_sha256(const fs::path& path) {
  return digest_whole_file(AT_FDCWD, path, path);
}

namespace {

// The attempts at one file. Between two attempts it holds no thread: the
// wait resumes it.
struct FileRun : std::enable_shared_from_this<FileRun> {
  ModelsClient client{ModelsClientOptions{}};
  std::string url;
  ModelFile file;
  fs::path staging;
  std::uint64_t done = 0, total = 0;
  DownloadProgress progress;
  DownloadWait wait;
  DownloadAttempt on_attempt;
  DownloadDone finish;
  std::uint32_t attempt = 1;

  void try_once() {
    Attempt outcome = attempt_download(client, url, file, staging, done, total, progress);
    if (auto* retry = std::get_if<Retry>(&outcome)) {
      log_message(fmt::format("[models] {} attempt {} failed: {}", file.name, attempt, retry->error));
      if (attempt == kModelFileAttempts) return finish(std::unexpected(fmt::format("{}: {}", file.name, retry->error)));
      ++attempt;
      const std::chrono::seconds pause = wait_before_attempt(attempt);
      if (on_attempt) on_attempt(attempt, pause, retry->told.value_or(retry->error));
      wait(pause, [self = shared_from_this()] { self->try_once(); });
      return;
    }
    if (auto* failed = std::get_if<Fatal>(&outcome)) return finish(std::unexpected(std::move(failed->sentence)));
    finish(verify(std::get<Complete>(outcome).digest));
  }

  std::expected<void, std::string> verify(std::optional<FileDigest> digest) {
    // Read and removed relative to the staging folder: never through a link
    // put in its place.
    const auto folder = open_staging_folder(staging);
    if (!digest) {
      if (!folder)
        return std::unexpected(fmt::format("could not read {}: {}", staging.string(), os_error_text(folder.error())));
      auto read = digest_whole_file(folder->get(), staging.filename(), staging);
      if (!read) return std::unexpected(std::move(read.error()));
      digest = std::move(*read);
    }
    if (digest->bytes == file.size && digest->sha256 == file.sha256) {
      progress(done + file.size, total);
      return {};
    }
    if (folder) ::unlinkat(folder->get(), staging.filename().c_str(), 0);
    return std::unexpected(fmt::format("{} did not verify (size or checksum); it will be downloaded again", file.name));
  }
};

// The files of the list, one after the other, then their installation.
struct ListRun : std::enable_shared_from_this<ListRun> {
  ModelsClient client{ModelsClientOptions{}};
  std::string base;  // without its final slashes
  fs::path folder;
  std::vector<ModelFile> files;
  std::uint64_t total = 0;
  DownloadProgress progress;
  DownloadWait wait;
  DownloadAttempt on_attempt;
  DownloadDone finish;
  std::size_t next = 0;
  std::uint64_t done = 0;
  std::uint32_t gone_over = 0;  // times the files were gone over again

  fs::path staging() const { return staging_folder(folder); }

  // The first file that is not in the staging folder as it was verified:
  // a folder replaced during the download (a link in its place goes, and a
  // new folder is made) took the files verified before with it.
  std::optional<std::size_t> first_gone() const {
    int error = 0;
    const FileDescriptor from = open_real_folder(staging(), error);
    for (std::size_t i = 0; i < files.size(); ++i) {
      struct stat info {};
      if (!from.valid() || ::fstatat(from.get(), files[i].name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != files[i].size)
        return i;
    }
    return std::nullopt;
  }

  void download_next() {
    if (next == files.size()) {
      // Those gone are downloaded again, and the ones after them checked again.
      if (auto gone = first_gone(); gone && gone_over < kModelFileAttempts) {
        ++gone_over;
        log_message(fmt::format("[models] {} is gone from the staging folder; it is downloaded again",
                                files[*gone].name));
        next = *gone;
        done = 0;
        for (std::size_t i = 0; i < next; ++i) done += files[i].size;
        return download_next();
      }
      return finish(install_model_files(files, folder, staging()));
    }
    const ModelFile& file = files[next];
    download_model_file(client, base, file, staging() / file.name, done, total, progress, wait, on_attempt,
                        [self = shared_from_this()](std::expected<void, std::string> downloaded) {
                          if (!downloaded) return self->finish(std::move(downloaded));
                          self->done += self->files[self->next].size;
                          ++self->next;
                          self->download_next();
                        });
  }
};

}  // namespace

void download_model_file(ModelsClient client, std::string_view base, const ModelFile& file, const fs::path& staging,
                         std::uint64_t done, std::uint64_t total, DownloadProgress progress, DownloadWait wait,
                         DownloadAttempt on_attempt, DownloadDone finish) {
  auto run = std::make_shared<FileRun>();
  run->client = std::move(client);
  run->url = fmt::format("{}/{}", base, file.blob);
  run->file = file;
  run->staging = staging;
  run->done = done;
  run->total = total;
  run->progress = std::move(progress);
  run->wait = std::move(wait);
  run->on_attempt = std::move(on_attempt);
  run->finish = std::move(finish);
  if (run->on_attempt) run->on_attempt(1, std::chrono::seconds(0), "");
  run->try_once();
}

std::expected<void, std::string> install_model_files(const std::vector<ModelFile>& files, const fs::path& folder,
                                                     const fs::path& staging) {
  int error = 0;
  const FileDescriptor from = open_real_folder(staging, error);
  for (const ModelFile& file : placement_order(files)) {
    const auto cannot_put = [&](int why) {
      return std::unexpected(fmt::format("could not put {} in place: {}", file.name, os_error_text(why)));
    };
    if (!from.valid()) return cannot_put(error);
    // Only a verified file of ours moves: never a link put in its place,
    // which would make the model a link to a file elsewhere.
    struct stat info {};
    if (::fstatat(from.get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return cannot_put(errno);
    if (!S_ISREG(info.st_mode)) return cannot_put(S_ISDIR(info.st_mode) ? EISDIR : ELOOP);
    // Renamed over the old file in one step: a failed move leaves the model
    // that was there.
    if (::renameat(from.get(), file.name.c_str(), AT_FDCWD, (folder / file.name).c_str()) != 0)
      return cannot_put(errno);
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return {};
}

void make_model_folders_private(const fs::path& folder) {
  make_folder_private(folder);
  make_folder_private(staging_folder(folder));
}

void download_punctuation_model(ModelsClient client, std::string_view base, const fs::path& folder,
                                DownloadProgress progress, DownloadWait wait, DownloadAttempt on_attempt,
                                DownloadDone finish) {
  auto files = fetch_model_list(client, base);
  if (!files) return finish(std::unexpected(std::move(files.error())));
  auto run = std::make_shared<ListRun>();
  run->folder = folder;
  // The files are written, removed and moved inside the staging folder by
  // name: a link in its place would take that to the folder it points to.
  // It goes, and a real folder is made (again at each attempt).
  if (auto staging = make_staging_folder(run->staging()); !staging)
    return finish(std::unexpected(std::move(staging.error())));
  for (const ModelFile& file : *files) run->total += file.size;  // the list's check made sure this fits
  run->client = std::move(client);
  run->base = std::string(trim_trailing_slashes(base));
  run->files = std::move(*files);
  run->progress = std::move(progress);
  run->wait = std::move(wait);
  run->on_attempt = std::move(on_attempt);
  run->finish = std::move(finish);
  run->download_next();
}

namespace {

std::uint64_t whole_percent(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
}

// Sets the status when what it would show differs from what was shown last.
// The record's mutex is held: the status lock is taken inside it.
void show_progress(DownloadProgressRecord& record, Text& text, std::uint64_t wait_seconds) {
  const DownloadProgressRecord::Shown next{whole_percent(record.done, record.total), record.attempt, wait_seconds};
  if (record.shown == next) return;
  record.shown = next;
  set_punctuation_status(text, PunctuationStatus::downloading(record.done, record.total, record.attempt, wait_seconds,
                                                              record.retry_reason));
}

}  // namespace

void report_download_progress(DownloadProgressRecord& record, Text& text, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(record.mutex);
  record.done = done;
  record.total = total;
  show_progress(record, text, 0);
}

void report_download_attempt(DownloadProgressRecord& record, Text& text, std::uint32_t attempt,
                             std::chrono::seconds wait, std::string_view why) {
  std::lock_guard lock(record.mutex);
  record.attempt = attempt;
  record.retry_reason = why;
  // A first attempt shows itself with its first progress report.
  if (attempt > 1) show_progress(record, text, static_cast<std::uint64_t>(wait.count()));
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
    auto record = std::make_shared<DownloadProgressRecord>();
    download_punctuation_model(
        make_models_client(settings.client), models_base_url(), folder,
        [record, text = ending->text](std::uint64_t done, std::uint64_t total) {
          report_download_progress(*record, *text, done, total);
        },
        settings.wait,
        [record, text = ending->text](std::uint32_t attempt, std::chrono::seconds wait, std::string_view why) {
          report_download_attempt(*record, *text, attempt, wait, why);
        },
        [ending, folder, library, started](std::expected<void, std::string> downloaded) {
          ending->handed_on = true;
          if (!downloaded) {
            finish_punctuation_task(*ending->text, downloaded);
            return;
          }
          const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
          log_message(fmt::format("[text] punctuation model downloaded in {} s", std::llround(seconds)));
          load_punctuation_model_in_background(ending->text, folder, library);
        });
  });
}

}  // namespace qm
