#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "app_identity.hpp"
#include "files.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "signal_safe.hpp"
#include "threads.hpp"
#include "unicode.hpp"

namespace qm {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kRotateAboveBytes = 1'000'000;
constexpr std::size_t kCrashReportsKept = 20;

// --- folders: each recorded once for the life of the process ---
struct RecordedFolders {
  std::mutex mutex;
  std::optional<fs::path> data, models, logs;
};
RecordedFolders& folders() {
  static RecordedFolders f;
  return f;
}

// --- the logger ---
struct Logger {
  fs::path folder;
  // The logs folder as opened at start: the log is opened and rotated
  // relative to it, so that nothing put in the folder's place later is
  // acted through.
  FileDescriptor folder_fd;
  std::FILE* file = nullptr;
  std::uint64_t size = 0;
};
std::mutex logger_mutex;
std::optional<Logger> logger;  // guarded by logger_mutex
// The log file's descriptor for the crash paths, which take no lock. The
// file is opened for appending, so a line written here never lands inside
// another.
std::atomic<int> crash_log_fd{-1};

constexpr std::string_view kLogName = "quillmarsh.log";
constexpr std::string_view kOlderLogName = "quillmarsh.1.log";

// Opens the log for appending, for this user only. Nothing at its name is
// written through but a file of ours: a link there (or a FIFO, a device) is
// refused; a file with other names (hard links) is someone else's file too:
// its name here goes, and a new log is started. Either is said in one line,
// left in `said` for the caller to log. `folder` is the logs folder that
// `folder_fd` holds.
std::FILE* open_for_append(int folder_fd, const fs::path& folder, std::string& said) {
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const fs::path shown = folder / kLogName;
  FileDescriptor fd(::openat(folder_fd, kLogName.data(), kAppend, kPrivateFileMode));
  int error = errno;
  struct stat info {};
  if (fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1) {
    fd = FileDescriptor();
    if (::unlinkat(folder_fd, kLogName.data(), 0) == 0)
      said = fmt::format("[log] {:?} has other names (hard links): it is left as it is and a new log started",
                         shown.string());
    fd = FileDescriptor(::openat(folder_fd, kLogName.data(), kAppend | O_EXCL, kPrivateFileMode));
    error = errno;
  }
  std::string refused;
  if (!fd.valid() && error == ELOOP) refused = "it is a link";
  // ENXIO: a FIFO that no one reads, or a device without its driver.
  else if (!fd.valid() && error != ENXIO) refused = system_error_text(error);
  else if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1)
    refused = "it is not a file of ours";
  if (!refused.empty()) {
    said = fmt::format("[log] the log is not written to {:?} ({}); lines go to standard error only", shown.string(),
                       refused);
    return nullptr;
  }
  ::fchmod(fd.get(), kPrivateFileMode);  // a log of an earlier version may be readable by others
  std::FILE* file = ::fdopen(fd.get(), "a");
  if (file) (void)fd.release();
  return file;
}

// "crash-<unix seconds>.txt" or "crash-<unix seconds>-<n>.txt".
bool is_crash_report_name(std::string_view name) {
  if (!name.starts_with("crash-") || !name.ends_with(".txt")) return false;
  name = name.substr(6, name.size() - 10);
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto dash = name.find('-');
  return dash == std::string_view::npos ? digits(name) : digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// Keeps the 20 newest crash reports; their names carry the time, so the
// newest sort last. Only report files of ours are removed. Caller holds
// logger_mutex.
void sweep_crash_reports(int folder_fd) {
  std::vector<std::string> reports;
  for (const FolderEntry& entry : list_folder(folder_fd))
    if (is_crash_report_name(entry.name) && S_ISREG(entry.info.st_mode)) reports.push_back(entry.name);
  if (reports.size() <= kCrashReportsKept) return;
  std::sort(reports.begin(), reports.end());
  for (std::size_t i = 0; i + kCrashReportsKept < reports.size(); ++i) ::unlinkat(folder_fd, reports[i].c_str(), 0);
}

void publish_crash_fd(std::FILE* file) { crash_log_fd.store(file ? ::fileno(file) : -1); }

bool is_line_breaking(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

std::uint64_t file_length(std::FILE* file) {
  struct stat info {};
  return ::fstat(::fileno(file), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Caller holds logger_mutex.
void write_line_locked(Logger& log, std::string_view message) {
  if (log.size > kRotateAboveBytes) {
    if (log.file) std::fclose(log.file);
    ::renameat(log.folder_fd.get(), kLogName.data(), log.folder_fd.get(), kOlderLogName.data());
    std::string said;
    log.file = open_for_append(log.folder_fd.get(), log.folder, said);
    if (!said.empty()) log_message(said);
    publish_crash_fd(log.file);
    log.size = 0;
  }
  if (!log.file) return;
  std::string line = format_utc_timestamp(platform::unix_seconds());
  line += ' ';
  line.append(message);
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), log.file) == line.size() && std::fflush(log.file) == 0) {
    log.size += line.size();
  }
}

// Opens the logs folder, refusing anything but a real folder in its place:
// a link there leads to a folder that is not ours, whose files (a
// "quillmarsh.1.log" of the user's above all) the log must never replace.
// A refusal is said in one line; every line then reaches standard error
// only.
FileDescriptor open_logs_folder(const fs::path& logs_folder) {
  (void)create_private_folders(logs_folder);
  int error = 0;
  FileDescriptor folder = open_real_folder(logs_folder, error);
  if (folder.valid()) {
    make_folder_private(folder.get());
    return folder;
  }
  struct stat info {};
  const bool link = ::lstat(logs_folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  const std::string why = link ? std::string("it is a link") : system_error_text(error);
  log_message(fmt::format("[log] the log is not written to {:?} ({}); lines go to standard error only",
                          logs_folder.string(), why));
  return folder;
}

// --- the queue drained by the "log" thread ---
struct LogQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool receiver_alive = false;
  // Counts for flush_log: lines queued so far, and of them written.
  std::uint64_t queued = 0, written = 0;
  std::condition_variable progressed;
};
LogQueue& queue() {
  static LogQueue* q = new LogQueue;  // never destroyed: threads may log during exit
  return *q;
}

void log_thread_main() {
  LogQueue& q = queue();
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(q.mutex);
      q.ready.wait(lock, [&] { return !q.lines.empty(); });
      line = std::move(q.lines.front());
      q.lines.pop_front();
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    write_log_line(line);
    std::lock_guard lock(q.mutex);
    ++q.written;
    q.progressed.notify_all();
  }
}

void start_log_thread() {
  {
    std::lock_guard lock(queue().mutex);
    queue().receiver_alive = true;
  }
  auto started = start_detached_thread("log", [] {
    // Should the thread ever end, later lines go to standard error.
    struct MarkGone {
      ~MarkGone() {
        std::lock_guard lock(queue().mutex);
        queue().receiver_alive = false;
      }
    } mark_gone;
    log_thread_main();
  });
  if (!started) {
    std::lock_guard lock(queue().mutex);
    queue().receiver_alive = false;
    std::fputs("[log] could not start the log thread\n", stderr);
  }
}

}  // namespace

std::string format_utc_timestamp(std::uint64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds(static_cast<std::int64_t>(unix_seconds))};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

DataFolders resolve_data_folders(const std::optional<std::string>& override_dir,
                                 const std::optional<fs::path>& roaming, const std::optional<fs::path>& local) {
  DataFolders result;
  if (override_dir) {
    result.data = fs::path(*override_dir);
    result.models = result.data / "Models";
    result.logs = result.models.parent_path() / "logs";
    return result;
  }
  result.data = roaming ? *roaming / kAppIdentifier : fs::path(".");
  result.models = local ? *local / kAppIdentifier / "Models" : result.data / "Models";
  result.logs = result.models.has_parent_path() ? result.models.parent_path() / "logs" : result.data / "logs";
  return result;
}

DataFolders configured_data_folders() {
  std::optional<std::string> override_dir;
  if (const char* value = std::getenv("QUILLMARSH_DATA_DIR")) override_dir = value;
  return resolve_data_folders(override_dir, platform::roaming_app_data_folder(), platform::local_app_data_folder());
}

void init_data_folder() {
  const DataFolders resolved = configured_data_folders();
  // Folders of ours made readable by others by an earlier version are made
  // private again; the working folder (an empty or "." data folder) is not
  // ours to change.
  for (const fs::path& folder : {resolved.data, resolved.models.parent_path(), resolved.models}) {
    if (!folder.empty() && folder != ".") make_folder_private(folder);
  }
  auto& f = folders();
  std::lock_guard lock(f.mutex);
  if (!f.logs) f.logs = resolved.logs;
  if (!f.data) f.data = resolved.data;
  if (!f.models) f.models = resolved.models;
}

fs::path data_folder_path() {
  auto& f = folders();
  std::lock_guard lock(f.mutex);
  return f.data.value_or(fs::path("."));
}

bool data_folder_recorded() {
  auto& f = folders();
  std::lock_guard lock(f.mutex);
  return f.data.has_value();
}

fs::path logs_folder_path() {
  {
    auto& f = folders();
    std::lock_guard lock(f.mutex);
    if (f.logs) return *f.logs;
  }
  return data_folder_path() / "logs";
}

fs::path models_folder_path() {
  {
    auto& f = folders();
    std::lock_guard lock(f.mutex);
    if (f.models) return *f.models;
  }
  return data_folder_path() / "Models";
}

void init_log(const fs::path& logs_folder) {
  FileDescriptor folder = open_logs_folder(logs_folder);
  install_crash_handlers(logs_folder);
  if (!folder.valid()) return;

  std::string said;
  std::FILE* file = open_for_append(folder.get(), logs_folder, said);
  {
    std::lock_guard lock(logger_mutex);
    sweep_crash_reports(folder.get());
    if (!logger) {
      publish_crash_fd(file);
      logger = Logger{logs_folder, std::move(folder), file, file ? file_length(file) : 0};
    } else if (file) {
      std::fclose(file);
    }
  }
  write_log_line(fmt::format("--- {} {} starting", kAppName, kAppVersion));
  if (!said.empty()) log_message(said);
}

std::string escape_log_text(std::string_view text) {
  const auto is_plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
  if (std::ranges::all_of(text, is_plain)) return std::string(text);
  std::u32string escaped;
  for (char32_t c : unicode::decode_utf8(text)) {
    if (!is_line_breaking(c)) {
      escaped += c;
      continue;
    }
    const std::string_view named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : "";
    const std::string code = named.empty() ? fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)) : std::string(named);
    escaped.append(code.begin(), code.end());
  }
  return unicode::encode_utf8(escaped);
}

void log_message(std::string line) {
  line = escape_log_text(line);
  static std::once_flag started;
  std::call_once(started, start_log_thread);
  LogQueue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    if (q.receiver_alive) {
      q.lines.push_back(std::move(line));
      ++q.queued;
      q.ready.notify_one();
      return;
    }
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

bool flush_log(std::chrono::steady_clock::time_point deadline) {
  LogQueue& q = queue();
  std::unique_lock lock(q.mutex);
  const std::uint64_t target = q.queued;
  return q.progressed.wait_until(lock, deadline, [&] { return q.written >= target || !q.receiver_alive; });
}

void write_log_line(std::string_view message) {
  const std::string line = escape_log_text(message);
  std::lock_guard lock(logger_mutex);
  if (logger) write_line_locked(*logger, line);
}

void append_crash_line(std::string_view message) {
  const int fd = crash_log_fd.load();
  if (fd < 0) return;
  char buffer[2048];
  signal_safe::Text line(buffer, sizeof buffer);
  line.add_utc_timestamp(signal_safe::unix_seconds_now()).add(" ").add(message.substr(0, sizeof buffer - 64)).add("\n");
  (void)write_all(fd, line.view());
}

std::optional<fs::path> current_logs_folder() {
  std::lock_guard lock(logger_mutex);
  if (logger) return logger->folder;
  return std::nullopt;
}

}  // namespace qm
