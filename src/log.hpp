#pragma once
// Where the program keeps its files, and the process log.
//
// Any thread queues a line with log_message; the "log" thread writes it to
// quillmarsh.log after a UTC time stamp and echoes it to standard error.
// Lines begin with a bracketed tag ("[store] ", "[dictation 7] ") and never
// contain dictated text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct DataFolders {
  std::filesystem::path data;
  std::filesystem::path models;
  std::filesystem::path logs;
};

// The folders for a given environment: `override_dir` is the value of
// QUILLMARSH_DATA_DIR when set (an empty value counts as set).
DataFolders resolve_data_folders(const std::optional<std::string>& override_dir,
                                 const std::optional<std::filesystem::path>& roaming,
                                 const std::optional<std::filesystem::path>& local);

// The folders of this process's environment (QUILLMARSH_DATA_DIR, else the
// desktop's per-user folders), as init_data_folder records them.
DataFolders configured_data_folders();

// Records the three folders once for the life of the process (later calls
// change nothing). Creates nothing on disk.
void init_data_folder();
std::filesystem::path data_folder_path();    // "." while none is recorded
// Whether init_data_folder recorded a data folder.
bool data_folder_recorded();
std::filesystem::path logs_folder_path();    // data folder / "logs" while none is recorded
std::filesystem::path models_folder_path();  // data folder / "Models" while none is recorded

// Opens quillmarsh.log in `logs_folder`, writes the start banner, installs
// the crash handlers and keeps only the 20 newest crash reports. Anything
// but a real folder there (a link above all) is never acted through: the
// log then reaches standard error only, and no crash report is written.
void init_log(const std::filesystem::path& logs_folder);
// Queues one line for the "log" thread; never blocks, never fails.
void log_message(std::string line);
// Waits until every line queued before the call is written, or until
// `deadline`; returns whether they were all written.
bool flush_log(std::chrono::steady_clock::time_point deadline);
// Appends one line to the log file now (rotating it past 1,000,000 bytes).
void write_log_line(std::string_view message);
// The installed logger's folder; none before init_log.
std::optional<std::filesystem::path> current_logs_folder();

// "2026-03-03 09:05:07Z"
std::string format_utc_timestamp(std::uint64_t unix_seconds);

// Appends one line to the log file at once, without the logger's lock: for
// the crash paths, where the crashing thread may hold that lock or the
// allocator's. Async-signal-safe; `message` is written as given (escape it
// first where it can be).
void append_crash_line(std::string_view message);

// A text as a log line may hold it: valid UTF-8 (invalid bytes become
// U+FFFD) without line breaks or other control characters ("\n", "\u{1b}"),
// so that text from outside can never forge a line. Every line logged
// passes through it.
std::string escape_log_text(std::string_view text);

}  // namespace qm
