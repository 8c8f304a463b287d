#include "threads.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "app_identity.hpp"
#include "files.hpp"
#include "log.hpp"
#include "platform/clock.hpp"
#include "signal_safe.hpp"
#include "stack_trace.hpp"
#include "throw_trace.hpp"

namespace qm {
namespace fs = std::filesystem;
namespace {

thread_local std::string thread_name;
// The same name in a fixed buffer, for the fatal-signal path.
thread_local char signal_thread_name[64];

// The logs folder, opened once: reports are created relative to it, so
// that a link put in the folder's place later is never written through;
// with a link there at start (no descriptor) no report is written.
struct CrashFolder {
  fs::path path;
  FileDescriptor fd;
};
std::mutex crash_folder_mutex;
std::optional<CrashFolder> crash_folder;  // set by install_crash_handlers
const platform::Clock* crash_clock = &platform::system_clock();  // likewise
std::atomic<bool> fatal_in_progress{false};
// The thread writing the report of a fatal signal (0: none).
std::atomic<pid_t> fatal_signal_thread{0};
// The crash folder for the fatal-signal path, written before the handlers
// are installed and read only by them: its descriptor (-1: no reports) and
// its path, which the log line names.
std::atomic<int> signal_crash_folder_fd{-1};
char signal_crash_folder[4096];

// A new file only: O_EXCL never follows a link at the name either.
constexpr int kCreateReport = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The report of the exception being handled: where it was thrown, and the
// stack at that moment when this thread threw it; else the stack of here.
// `object` is the exception object when the handler knows it.
void report_exception_in_flight(const void* object, std::string_view prefix = {}) {
  std::string description = std::string(prefix) + describe_exception(std::current_exception());
  const std::type_info* type = abi::__cxa_current_exception_type();
  const auto frames = type ? throw_site_frames(*type, object) : std::span<void* const>();
  if (frames.empty()) {
    write_crash_report(description);
    return;
  }
  if (const std::string place = describe_place(frames); !place.empty()) description += ", thrown in " + place;
  write_crash_report(description, frames);
}

// Creates the report file without replacing one written in the same second.
fs::path create_report_file(const fs::path& folder, int folder_fd, std::uint64_t seconds, const std::string& text) {
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string name =
        attempt == 1 ? fmt::format("crash-{}.txt", seconds) : fmt::format("crash-{}-{}.txt", seconds, attempt);
    const int fd = ::openat(folder_fd, name.c_str(), kCreateReport, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return folder / name;  // cannot be written: skipped, the path is still named
    }
    (void)write_all(fd, text);
    ::close(fd);
    return folder / name;
  }
  return folder / fmt::format("crash-{}.txt", seconds);
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Ends the process by `signal`'s default action (a core dump where enabled),
// or exits should that return.
[[noreturn]] void die_by(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// Async-signal-safe: the signal may have come inside the allocator or while
// this thread held a lock of ours, so the report is built in fixed buffers
// and written with write(2) to a file named from the path made in advance.
void on_fatal_signal(int signal) {
  const pid_t self = ::gettid();
  if (fatal_in_progress.exchange(true)) {
    // Another thread is writing its report: give it a moment, unless the
    // report itself failed on this thread.
    if (fatal_signal_thread.load() != self) {
      const timespec pause{0, 100'000'000};
      for (int i = 0; i < 20 && fatal_signal_thread.load() != 0; ++i) ::nanosleep(&pause, nullptr);
    }
    die_by(signal);
  }
  fatal_signal_thread.store(self);

  char description_buffer[64];
  signal_safe::Text description(description_buffer, sizeof description_buffer);
  description.add("fatal signal ").add_number(static_cast<std::uint64_t>(signal)).add(" (").add(signal_name(signal)).add(")");
  const std::string_view name = signal_thread_name[0] != '\0' ? std::string_view(signal_thread_name) : "unnamed";

  char path_buffer[sizeof signal_crash_folder + 64];
  signal_safe::Text path(path_buffer, sizeof path_buffer);
  if (const int folder_fd = signal_crash_folder_fd.load(); folder_fd >= 0) {
    const std::uint64_t seconds = signal_safe::unix_seconds_now();
    int fd = -1;
    for (std::uint64_t attempt = 1; attempt < 100 && fd < 0; ++attempt) {
      char file_name_buffer[64];
      signal_safe::Text file_name(file_name_buffer, sizeof file_name_buffer);
      file_name.add("crash-").add_number(seconds);
      if (attempt > 1) file_name.add("-").add_number(attempt);
      file_name.add(".txt");
      path = signal_safe::Text(path_buffer, sizeof path_buffer);
      path.add(signal_crash_folder).add("/").add(file_name.view());
      fd = ::openat(folder_fd, file_name.c_str(), kCreateReport, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) {
      char header_buffer[512];
      signal_safe::Text header(header_buffer, sizeof header_buffer);
      header.add(kAppName).add(" ").add(kAppVersion).add(" crashed at ").add_utc_timestamp(seconds);
      header.add("\nthread: ").add(name).add("\n").add(description.view()).add("\n\nbacktrace:\n");
      (void)write_all(fd, header.view());
      void* frames[64];
      ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), fd);
      ::close(fd);
    }
    char line_buffer[sizeof path_buffer + 256];
    signal_safe::Text line(line_buffer, sizeof line_buffer);
    line.add("CRASH on thread ").add(name).add(": ").add(description.view()).add(" (report: ").add(path.view()).add(")");
    append_crash_line(line.view());
  }
  char stderr_buffer[256];
  signal_safe::Text message(stderr_buffer, sizeof stderr_buffer);
  message.add("thread '").add(name).add("' failed: ").add(description.view()).add("\n");
  (void)write_all(STDERR_FILENO, message.view());
  fatal_signal_thread.store(0);
  die_by(signal);
}

void on_terminate() {
  if (!fatal_in_progress.exchange(true)) {
    if (std::current_exception()) report_exception_in_flight(nullptr, "terminate called after ");
    else write_crash_report("terminate called without an active exception");
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

std::string current_thread_name() { return thread_name.empty() ? std::string("unnamed") : thread_name; }

void set_current_thread_name(std::string name) {
  // The kernel keeps at most 15 bytes; the whole name stays ours. The main
  // thread's kernel name is the process's name (ps, pgrep): it stays.
  const std::string kernel_name = name.substr(0, 15);
  if (::gettid() != ::getpid()) pthread_setname_np(pthread_self(), kernel_name.c_str());
  const std::size_t kept = std::min(name.size(), sizeof signal_thread_name - 1);
  std::memcpy(signal_thread_name, name.data(), kept);
  signal_thread_name[kept] = '\0';
  thread_name = std::move(name);
}

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("exception {}: {}", demangled(typeid(e).name()), e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return fmt::format("exception {}", type ? demangled(type->name()) : std::string("of unknown type"));
  }
}

bool run_guarded(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    report_exception_in_flight(dynamic_cast<const void*>(&error));
  } catch (...) {
    report_exception_in_flight(nullptr);
  }
  return false;
}

std::expected<std::thread, std::string> start_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      set_current_thread_name(std::move(name));
      run_guarded(body);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("could not start the {} thread: {}", name, e.what()));
  }
}

std::expected<void, std::string> start_detached_thread(std::string name, std::function<void()> body) {
  auto thread = start_thread(std::move(name), std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

void install_crash_handlers(const fs::path& logs_folder, const platform::Clock& clock) {
  {
    std::lock_guard lock(crash_folder_mutex);
    // The signal path lets go of the folder before it is replaced.
    signal_crash_folder_fd.store(-1);
    int error = 0;
    crash_folder = CrashFolder{logs_folder, open_real_folder(logs_folder, error)};
    crash_clock = &clock;
    // A folder path longer than the buffer gets no report from the signal path.
    const std::string folder = logs_folder.string();
    const bool fits = folder.size() < sizeof signal_crash_folder;
    std::memcpy(signal_crash_folder, folder.data(), fits ? folder.size() : 0);
    signal_crash_folder[fits ? folder.size() : 0] = '\0';
    signal_crash_folder_fd.store(fits ? crash_folder->fd.get() : -1);
  }
  // The first backtrace loads the unwinder, which allocates: done here, the
  // signal path's call then allocates nothing.
  void* frames[4];
  ::backtrace(frames, 4);
  std::set_terminate(on_terminate);
  // An alternate stack lets the handler run after a stack overflow of the
  // main thread.
  static std::unique_ptr<char[]> alternate(new char[1 << 16]);
  stack_t stack{};
  stack.ss_sp = alternate.get();
  stack.ss_size = 1 << 16;
  ::sigaltstack(&stack, nullptr);
  for (int signal : kFatalSignals) {
    struct sigaction action{};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

fs::path write_crash_report(std::string_view description, std::span<void* const> frames) {
  const std::string name = current_thread_name();
  const std::string trace = describe_stack(frames.empty() ? std::span<void* const>(capture_stack(1)) : frames);
  std::optional<fs::path> folder;
  int folder_fd = -1;
  const platform::Clock* clock = &platform::system_clock();
  {
    std::unique_lock lock(crash_folder_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      if (crash_folder && crash_folder->fd.valid()) {
        folder = crash_folder->path;
        folder_fd = crash_folder->fd.get();
      }
      clock = crash_clock;
    }
  }
  // One reading: the report's date and its name agree.
  const std::uint64_t seconds = platform::unix_seconds(*clock);
  const std::string report = fmt::format("{} {} crashed at {}\nthread: {}\n{}\n\nbacktrace:\n{}\n", kAppName,
                                         kAppVersion, format_utc_timestamp(seconds), name, description, trace);
  fs::path path;
  if (folder) {
    path = create_report_file(*folder, folder_fd, seconds, report);
    // The crashing thread may hold the logger lock itself: the line goes
    // straight to the file.
    append_crash_line(
        escape_log_text(fmt::format("CRASH on thread {}: {} (report: {})", name, description, path.string())));
  }
  // What the runtime would print by itself.
  std::fprintf(stderr, "thread '%s' failed: %.*s\n", name.c_str(), static_cast<int>(description.size()),
               description.data());
  return path;
}

}  // namespace qm
