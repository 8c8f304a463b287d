#pragma once
// Bringing the punctuation model from the model server into its folder: the
// files of the model list are downloaded into a staging folder beside the
// model (continued where an earlier run stopped, retried when a failure may
// pass by itself), verified by length and SHA-256, and only then renamed over
// the model's files. The model task drives it and then loads the model.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"
#include "records.hpp"

namespace qm {

struct Text;

// Called with (bytes verified plus bytes of the file in progress, total).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Calls `resume` once `wait` has passed, holding no thread meanwhile: the
// pause before a file's next attempt. Tests record the waits instead.
using DownloadWait = std::function<void(std::chrono::seconds wait, std::function<void()> resume)>;
// The runtime's timer, resuming on the blocking pool.
void resume_after_on_runtime(std::chrono::seconds wait, std::function<void()> resume);
// Told as each attempt at a file begins, before its wait: the attempt's
// number (1 to 6) and the wait (none for the first).
using DownloadAttempt = std::function<void(std::uint32_t attempt, std::chrono::seconds wait, std::string_view why)>;
// Called once with how a download ended.
using DownloadDone = std::function<void(std::expected<void, std::string> outcome)>;

// Attempts per file, and the wait before attempt k (from 2 on):
// min(2^(k-1), 20) seconds.
inline constexpr std::uint32_t kModelFileAttempts = 6;
std::chrono::seconds wait_before_attempt(std::uint32_t attempt);

struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};
// Reads the file in a stream; the error is "could not read <path>: <system error>".
std::expected<FileDigest, std::string> file_sha256(const std::filesystem::path& path);

// Downloads the listed files into `folder`/.staging, verifies and installs
// them, then calls `finish`. Nothing in `folder` changes until every file
// has verified. Blocking between the waits: each attempt runs on the thread
// that started the download or that `wait` resumed it on.
void download_punctuation_model(ModelsClient client, std::string_view base, const std::filesystem::path& folder,
                                DownloadProgress progress, DownloadWait wait, DownloadAttempt on_attempt,
                                DownloadDone finish);

// One file, up to six attempts, into `staging`; leaves it verified there,
// then calls `finish`. `base` is the server's address without its final
// slashes.
void download_model_file(ModelsClient client, std::string_view base, const ModelFile& file,
                         const std::filesystem::path& staging, std::uint64_t done, std::uint64_t total,
                         DownloadProgress progress, DownloadWait wait, DownloadAttempt on_attempt,
                         DownloadDone finish);

// Closes the model folder and its staging folder to others, should an
// earlier version or the user have left them open; for the start.
void make_model_folders_private(const std::filesystem::path& folder);

// Renames each verified file over the one in `folder` (the models last), then
// removes the staging folder.
std::expected<void, std::string> install_model_files(const std::vector<ModelFile>& files,
                                                     const std::filesystem::path& folder,
                                                     const std::filesystem::path& staging);

// What one download run has shown of its progress.
struct DownloadProgressRecord {
  struct Shown {
    std::uint64_t percent = 0;
    std::uint32_t attempt = 1;
    std::uint64_t wait_seconds = 0;
    bool operator==(const Shown&) const = default;
  };
  std::mutex mutex;
  std::optional<Shown> shown;  // none before the first report
  std::uint64_t done = 0;      // the latest progress
  std::uint64_t total = 0;
  std::uint32_t attempt = 1;  // at the file in progress
  std::string retry_reason;   // why the attempt before it failed
};
// Sets "downloading" with {done, total} whenever the whole percentage
// differs from the one shown last, also when it goes back (a file that
// starts again from its first byte): at most 101 reports per attempt.
void report_download_progress(DownloadProgressRecord& record, Text& text, std::uint64_t done, std::uint64_t total);
// Notes the attempt at the file in progress; one after a failed attempt is
// shown at once with the wait before it, and its first progress report then
// shows it running.
void report_download_attempt(DownloadProgressRecord& record, Text& text, std::uint32_t attempt,
                             std::chrono::seconds wait, std::string_view why);

struct ModelTaskSettings {
  ModelsClientOptions client;
  DownloadWait wait = resume_after_on_runtime;
};

// The model task: downloads the model files when either is missing, then
// loads them on the blocking pool and ends the task with the status.
// The caller has set the Text's loading flag.
void punctuation_download_task(const std::shared_ptr<Text>& text, const std::filesystem::path& library,
                               ModelTaskSettings settings = {});

}  // namespace qm
