/*
 * Exercises the logging layer. It resolves data, model and log folders from an override or the XDG
 * homes and records them once per process. Lines reach the log file either by a direct write or
 * through a queue that flush_log drains before a deadline, each escaped to one valid UTF-8 line.
 * The tests also cover size-based rotation, a sweep that keeps twenty crash reports, refusal to
 * act through links, hard links or FIFOs, private file modes, and crash reports from failing
 * threads and fatal signals. Several tests fork, so that a crash or a once-per-process logger runs
 * in a child whose exit status the parent checks.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "json.hpp"
#include "platform/sim/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "threads.hpp"

namespace qm {
namespace {

using test::eventually_contains;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(DataFolders, ResolvedFromOverrideOrXdgFolders) {
  // With an override, the data folder is the override itself, and models and logs sit inside it;
  // the other two arguments are then ignored.
  auto overridden = resolve_data_folders(std::string("/d"), fs::path("/r"), fs::path("/l"));
  EXPECT_EQ(overridden.data, "/d");
  EXPECT_EQ(overridden.models, "/d/Models");
  EXPECT_EQ(overridden.logs, "/d/logs");

  // An empty override still counts as an override, so the folders become the bare relative names.
  auto empty = resolve_data_folders(std::string(), std::nullopt, std::nullopt);
  EXPECT_EQ(empty.data, "");
  EXPECT_EQ(empty.models, "Models");
  EXPECT_EQ(empty.logs, "logs");

  // Without an override, data goes under the first home and models and logs under the second, each
  // in the same app-named folder.
  auto xdg = resolve_data_folders(std::nullopt, fs::path("/home/u/.local/share"), fs::path("/home/u/.local/state"));
  EXPECT_EQ(xdg.data, "/home/u/.local/share/com.quillmarsh.windows");
  EXPECT_EQ(xdg.models, "/home/u/.local/state/com.quillmarsh.windows/Models");
  EXPECT_EQ(xdg.logs, "/home/u/.local/state/com.quillmarsh.windows/logs");

  // With no override and no homes, everything falls back to the current folder.
  auto nothing = resolve_data_folders(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(nothing.data, ".");
  EXPECT_EQ(nothing.models, "./Models");
  EXPECT_EQ(nothing.logs, "./logs");
}

TEST(DataFolders, RecordedOnceFromTheEnvironment) {
  // Before any init_data_folder call in this process, the getters return the fallback used when
  // nothing is known.
  EXPECT_EQ(data_folder_path(), ".");
  EXPECT_EQ(logs_folder_path(), "./logs");
  ::setenv("QUILLMARSH_DATA_DIR", "/tmp/first", 1);
  init_data_folder();
  ::setenv("QUILLMARSH_DATA_DIR", "/tmp/second", 1);
  // The second call finds the folders already recorded and keeps the first value, so the later
  // environment change is never seen.
  init_data_folder();
  EXPECT_EQ(data_folder_path(), "/tmp/first");
  EXPECT_EQ(models_folder_path(), "/tmp/first/Models");
  EXPECT_EQ(logs_folder_path(), "/tmp/first/logs");
}

TEST(DataFolders, XdgStateAndDataHomes) {
  TempDir dir;
  ::unsetenv("QUILLMARSH_DATA_DIR");
  ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  // With the override unset, the two XDG homes decide the folders as in resolve_data_folders.
  init_data_folder();
  EXPECT_EQ(data_folder_path(), dir / "share/com.quillmarsh.windows");
  EXPECT_EQ(logs_folder_path(), dir / "state/com.quillmarsh.windows/logs");
  EXPECT_FALSE(fs::exists(dir / "share"));  // nothing is created
}

TEST(UtcTimestamp, Formats) {
  // The third value lands on a leap day in a year divisible by 400, which checks that the calendar
  // conversion handles the century rule.
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01 00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(1772528707), "2026-03-03 09:05:07Z");
  EXPECT_EQ(format_utc_timestamp(951782400), "2000-02-29 00:00:00Z");
}

TEST(Log, BannerComesFirstAndQueuedLinesFollow) {
  TempDir dir;
  log_message("[store] before the log is open");  // standard error only
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Lines logged before init_log are not kept for the file; only what comes after it is written
  // there.
  init_log(dir / "logs");
  log_message("[history] queued");
  // log_message only queues the line, so the test polls the file instead of reading it at once.
  ASSERT_TRUE(eventually_contains(dir / "logs/quillmarsh.log", "[history] queued"));
  const std::string text = read_file(dir / "logs/quillmarsh.log");
  EXPECT_TRUE(text.starts_with("20")) << text;
  // A timestamp is 20 characters, so index 19 is its closing Z. The 33 characters from there cover
  // the banner, its newline and the first digit of the next timestamp, which shows the queued line
  // follows the banner directly.
  EXPECT_EQ(text.substr(19, 33), "Z --- Quillmarsh 0.1.1 starting\n2");
  EXPECT_EQ(text.find("before the log is open"), std::string::npos);
  EXPECT_EQ(current_logs_folder(), dir / "logs");
}

// Text from outside (a server's error message, a file name) may hold line
// breaks, control characters and invalid UTF-8: the log keeps one line per
// message and stays valid UTF-8.
TEST(Log, OutsideTextCannotForgeLines) {
  TempDir dir;
  init_log(dir.path());
  // The message mixes line breaks, a terminal escape sequence, two lone bytes that are not valid
  // UTF-8, and the Unicode line and next-line separators.
  log_message("[stream] said: a\n2026-01-01 00:00:00Z [forged]\r\t\x1b[31m\xff\xc3 \u2028\u0085 end");
  // write_log_line writes at once, while log_message is queued; both must escape the same way.
  write_log_line("[log] direct\nsecond");
  // flush_log waits for the queue to drain and returns false if the deadline passes first.
  ASSERT_TRUE(flush_log(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  const std::string text = read_file(dir / "quillmarsh.log");
  EXPECT_NE(text.find("Z [stream] said: a\\n2026-01-01 00:00:00Z [forged]\\r\\t\\u{1b}[31m\uFFFD\uFFFD "
                      "\\u{2028}\\u{85} end\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Z [log] direct\\nsecond\n"), std::string::npos) << text;
  // Three newlines means three lines: the banner, the queued line and the direct line. No embedded
  // break started a line of its own.
  EXPECT_EQ(std::ranges::count(text, '\n'), 3);
  EXPECT_EQ(json::clean_utf8(text), text);
  // Text with nothing to escape passes through unchanged.
  EXPECT_EQ(escape_log_text("plain [tag] 1.5 s"), "plain [tag] 1.5 s");
}

TEST(Log, RotatesOnlyAboveOneMillionBytes) {
  TempDir dir;
  const fs::path log = dir / "quillmarsh.log";
  write_file(dir / "quillmarsh.1.log", "oldest");
  // The banner line is 51 bytes; with 999,949 bytes before it the file is exactly 1,000,000.
  write_file(log, std::string(999'949, 'x'));
  // At 999,949 bytes the file is under the limit, so init_log only appends the 51-byte banner,
  // bringing it to exactly 1,000,000.
  init_log(dir.path());
  EXPECT_EQ(fs::file_size(log), 1'000'000u);
  write_log_line("[log] at the limit");  // not rotated: exactly 1,000,000
  // The limit is exclusive: at exactly 1,000,000 bytes the line is appended and the file grows
  // past it.
  EXPECT_GT(fs::file_size(log), 1'000'000u);
  EXPECT_EQ(read_file(dir / "quillmarsh.1.log"), "oldest");
  // The file is now above the limit, so this write first moves it to quillmarsh.1.log, replacing
  // the file there, and starts a new log holding this line.
  write_log_line("[log] rotated");
  EXPECT_TRUE(read_file(log).ends_with("Z [log] rotated\n"));
  EXPECT_LT(fs::file_size(log), 100u);
  EXPECT_TRUE(read_file(dir / "quillmarsh.1.log").ends_with("Z [log] at the limit\n"));
}

TEST(Log, KeepsTheTwentyNewestCrashReports) {
  TempDir dir;
  // The names run from crash-1700000010.txt to crash-1700000034.txt; keeping twenty removes the
  // five lowest, 10 through 14.
  for (int i = 0; i < 25; ++i) write_file(dir / ("crash-17000000" + std::to_string(10 + i) + ".txt"), "r");
  // A file without the crash- prefix is never swept.
  write_file(dir / "other.txt", "kept");
  init_log(dir.path());
  int reports = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) reports += entry.path().filename().string().starts_with("crash-");
  EXPECT_EQ(reports, 20);
  EXPECT_FALSE(fs::exists(dir / "crash-1700000014.txt"));
  EXPECT_TRUE(fs::exists(dir / "crash-1700000015.txt"));
  EXPECT_TRUE(fs::exists(dir / "other.txt"));
}

// Only report files of ours go: a link named like a report, or a logs
// folder that is a link to the user's own folder, is never followed.
TEST(Log, CrashReportSweepRemovesOnlyOurOwnReports) {
  TempDir dir;
  const fs::path users = dir / "users";
  // Twenty-five report-named files plus one other crash- file sit in a folder reached only through
  // a link, and none of them may be removed.
  for (int i = 0; i < 25; ++i) write_file(users / ("crash-17000000" + std::to_string(10 + i) + ".txt"), "theirs");
  write_file(users / "crash-notes.txt", "theirs");
  fs::create_directory_symlink(users, dir / "linked-logs");
  // The logs path is a directory symlink, so init_log leaves it and everything behind it
  // untouched.
  init_log(dir / "linked-logs");
  int theirs = 0;
  for (const auto& entry : fs::directory_iterator(users)) theirs += entry.path().filename().string().starts_with("crash-");
  EXPECT_EQ(theirs, 26);

  const fs::path logs = dir / "logs";
  // Twenty-one real reports, crash-1700000110 through crash-1700000130, which is one over the
  // limit.
  for (int i = 0; i < 21; ++i) write_file(logs / ("crash-17000001" + std::to_string(10 + i) + ".txt"), "ours");
  // A symlink and a directory with report-style names that sort before every real one. If they
  // counted as reports, they would be removed first.
  fs::create_symlink(users / "crash-1700000010.txt", logs / "crash-1700000000.txt");
  fs::create_directories(logs / "crash-1700000001.txt");
  // The name starts with crash- but does not end in .txt, so it is not a report.
  write_file(logs / "crash-1.txt.bak", "theirs");
  init_log(logs);
  EXPECT_TRUE(fs::is_symlink(logs / "crash-1700000000.txt"));
  EXPECT_TRUE(fs::is_directory(logs / "crash-1700000001.txt"));
  EXPECT_TRUE(fs::exists(logs / "crash-1.txt.bak"));
  // Only the single oldest regular report goes, which leaves twenty.
  EXPECT_FALSE(fs::exists(logs / "crash-1700000110.txt"));
  EXPECT_TRUE(fs::exists(logs / "crash-1700000111.txt"));
  // The file the symlink points to is not changed through the link.
  EXPECT_EQ(read_file(users / "crash-1700000010.txt"), "theirs");
}

// What a folder holds: each name with its bytes and mode.
std::map<std::string, std::pair<std::string, fs::perms>> folder_state(const fs::path& folder) {
  // The mode comes from symlink_status, so a link's own mode is recorded rather than its target's.
  std::map<std::string, std::pair<std::string, fs::perms>> state;
  for (const auto& entry : fs::directory_iterator(folder))
    state[entry.path().filename().string()] = {read_file(entry.path()), entry.symlink_status().permissions()};
  return state;
}

// A link in place of the logs folder leads to a folder that is not ours:
// nothing there is opened, renamed, changed or added, also by a crash, and
// the log goes to standard error with one line that says why.
TEST(Log, ALinkInPlaceOfTheLogsFolderIsNeverActedThrough) {
  TempDir dir;
  const fs::path users = dir / "users";
  // The file is over the rotation limit and readable by others, so any rotation or mode tightening
  // done through the link would show in the snapshot.
  write_file(users / "quillmarsh.log", std::string(1'000'100, 'x'));  // due for rotation
  write_file(users / "quillmarsh.1.log", "the user's own file");
  fs::permissions(users / "quillmarsh.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_directory_symlink(users, dir / "logs");
  const auto before = folder_state(users);

  // gtest redirects standard error into a buffer until GetCapturedStderr hands it back.
  testing::internal::CaptureStderr();
  init_log(dir / "logs");
  log_message("[test] queued");
  write_log_line("[test] direct");
  // An empty path means no report was written.
  EXPECT_EQ(write_crash_report("boom"), fs::path());
  ASSERT_TRUE(flush_log(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  const std::string said = testing::internal::GetCapturedStderr();
  // The child inherits the installed crash handler. Raising SIGSEGV there must still end it by
  // that signal, and the later snapshot shows the handler added nothing behind the link.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::raise(SIGSEGV);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;

  EXPECT_EQ(folder_state(users), before);
  // With no usable folder, the logger reports no current logs folder.
  EXPECT_EQ(current_logs_folder(), std::nullopt);
  const std::string why = "[log] the log is not written to \"" + (dir / "logs").string() +
                          "\" (it is a link); lines go to standard error only\n";
  EXPECT_NE(said.find(why), std::string::npos) << said;
  // find and rfind agree only if the reason is said exactly once.
  EXPECT_EQ(said.find("[log]"), said.rfind("[log]")) << said;
  // Queued lines still reach standard error.
  EXPECT_NE(said.find("[test] queued"), std::string::npos) << said;
}

// A file with other names (hard links) at the log's name is someone else's
// file too: it keeps its words and its mode, and a new log is started in
// its place, with a line that says why.
TEST(Log, AHardLinkAtTheLogsNameIsLeftAsItIsAndANewLogStarted) {
  TempDir dir;
  const auto others_read = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
  write_file(dir / "users/notes.txt", "the user's words\n");
  fs::permissions(dir / "users/notes.txt", others_read);
  fs::create_directories(dir / "logs");
  // This gives the user's file a second name inside the logs folder, so its link count is two.
  fs::create_hard_link(dir / "users/notes.txt", dir / "logs/quillmarsh.log");

  init_log(dir / "logs");
  log_message("[test] queued");
  ASSERT_TRUE(flush_log(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(read_file(dir / "users/notes.txt"), "the user's words\n");
  EXPECT_EQ(fs::status(dir / "users/notes.txt").permissions(), others_read);
  // The link count is back to one: the name in the logs folder was unlinked rather than written
  // to, and the new log there is a separate file.
  EXPECT_EQ(fs::hard_link_count(dir / "users/notes.txt"), 1u);
  const std::string log = read_file(dir / "logs/quillmarsh.log");
  EXPECT_NE(log.find("Z --- Quillmarsh"), std::string::npos) << log;
  EXPECT_NE(log.find("Z [log] \"" + (dir / "logs/quillmarsh.log").string() +
                     "\" has other names (hard links): it is left as it is and a new log started\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Z [test] queued\n"), std::string::npos) << log;
  // The new log is created readable and writable by its owner only, whatever the old file's mode
  // was.
  EXPECT_EQ(fs::status(dir / "logs/quillmarsh.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Anything else at the log's name is never written through nor waited on:
// the log goes to standard error only, and one line there says why.
TEST(Log, ALinkOrAFifoAtTheLogsNameIsLeftAloneAndSaidSo) {
  // Each kind gets its own TempDir and its own child process.
  for (const std::string kind : {"link", "fifo"}) {
    TempDir dir;
    write_file(dir / "users/other.txt", "the user's own file");
    fs::create_directories(dir / "logs");
    if (kind == "link") fs::create_symlink(dir / "users/other.txt", dir / "logs/quillmarsh.log");
    else ASSERT_EQ(::mkfifo((dir / "logs/quillmarsh.log").c_str(), 0600), 0);
    // Each start in a process of its own: the logger is installed once.
    testing::internal::CaptureStderr();
    // Capture starts before fork, so the child writes into the same redirected standard error.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(10);  // a start that waits on the FIFO ends here
      init_log(dir / "logs");
      log_message("[test] queued");
      ::_exit(flush_log(std::chrono::steady_clock::now() + std::chrono::seconds(5)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string said = testing::internal::GetCapturedStderr();
    // Exit status 0 means the start did not block and flush_log drained the queue before its
    // deadline.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind << " " << status;
    EXPECT_EQ(read_file(dir / "users/other.txt"), "the user's own file");
    // The reason differs by kind: a symlink is named as a link, and a FIFO as not a file of ours.
    const std::string why = "[log] the log is not written to \"" + (dir / "logs/quillmarsh.log").string() + "\" (" +
                            (kind == "link" ? "it is a link" : "it is not a file of ours") +
                            "); lines go to standard error only\n";
    EXPECT_NE(said.find(why), std::string::npos) << said;
    EXPECT_NE(said.find("[test] queued"), std::string::npos) << said;
  }
}

// The log is kept relative to the folder opened at start: a link put in
// the folder's place later leads nothing elsewhere, and a link at the older
// log's name is replaced, not written through.
TEST(Log, RotationAndReportsStayInTheFolderOpenedAtStart) {
  TempDir dir;
  const fs::path users = dir / "users";
  write_file(users / "other.txt", "the user's own file");
  write_file(dir / "logs/quillmarsh.log", std::string(1'000'100, 'x'));
  fs::create_symlink(users / "other.txt", dir / "logs/quillmarsh.1.log");
  // The log is over the limit, so the first write after init rotates it.
  init_log(dir / "logs");
  // The opened folder is renamed and a link to users is put at its old path only after init_log.
  // Any write that looked the path up again would therefore land in users.
  fs::rename(dir / "logs", dir / "moved");
  fs::create_directory_symlink(users, dir / "logs");
  const auto before = folder_state(users);

  // The rotation happens inside the moved folder, and the old log replaces the symlink at
  // quillmarsh.1.log instead of writing into the file it pointed to.
  write_log_line("[test] rotated");
  const fs::path report = write_crash_report("boom");
  EXPECT_EQ(folder_state(users), before);
  const std::string log = read_file(dir / "moved/quillmarsh.log");
  // Both the rotated-in line and the crash line sit near the start of the new log, which shows the
  // rotation began it fresh.
  EXPECT_TRUE(log.find("Z [test] rotated\n") < 100 && log.find("Z CRASH on thread unnamed: boom") < 200) << log;
  EXPECT_FALSE(fs::is_symlink(dir / "moved/quillmarsh.1.log"));
  EXPECT_TRUE(read_file(dir / "moved/quillmarsh.1.log").starts_with("xxx"));
  // The report lands in the moved folder under the file name write_crash_report returned.
  EXPECT_TRUE(fs::exists(dir / "moved" / report.filename())) << report;
}

// Under the usual umask 022 the logs folder, the log and crash reports are
// still for this user only, and folders of ours an earlier version left
// open to others are closed again at start.
TEST(Log, FoldersLogAndReportsAreForThisUserOnly) {
  TempDir dir;
  fs::create_directories(dir / "data/Models");
  // Group and others can read and enter the data folder, Models is open to everyone, and the log
  // is readable by others.
  fs::permissions(dir / "data", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "data/Models", fs::perms::owner_all | fs::perms::others_all);
  write_file(dir / "data/logs/quillmarsh.log", "earlier\n");
  fs::permissions(dir / "data/logs/quillmarsh.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Under 022, new folders and files would otherwise be readable by group and others.
  const mode_t old_mask = ::umask(022);
  ::setenv("QUILLMARSH_DATA_DIR", (dir / "data").c_str(), 1);
  init_data_folder();
  // The logs folder does not exist yet, so init_log creates it.
  init_log(logs_folder_path());
  const fs::path report = write_crash_report("boom");
  ::umask(old_mask);
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions(); };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  // Folders that already exist are tightened to 0700 and the existing log to 0600, not only new
  // ones.
  EXPECT_EQ(mode(dir / "data"), fs::perms::owner_all);
  EXPECT_EQ(mode(dir / "data/Models"), fs::perms::owner_all);
  EXPECT_EQ(mode(dir / "data/logs"), fs::perms::owner_all);
  EXPECT_EQ(mode(dir / "data/logs/quillmarsh.log"), rw);
  EXPECT_EQ(mode(report), rw);

  // A fresh logs folder and log are made private too.
  TempDir fresh;
  ::umask(022);
  // Both missing levels, new and new/logs, are created.
  init_log(fresh / "new/logs");
  ::umask(old_mask);
  EXPECT_EQ(mode(fresh / "new"), fs::perms::owner_all);
  EXPECT_EQ(mode(fresh / "new/logs"), fs::perms::owner_all);
}

TEST(Crash, FailingNamedThreadWritesAReportAndEndsAlone) {
  TempDir dir;
  init_log(dir.path());
  // The name is longer than the 15 characters a Linux thread name can hold, yet it appears in full
  // in both the report and the log.
  auto failing = start_thread("hotkey-events-long-name", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(failing);
  failing->join();
  auto second = start_thread("microphone", [] { throw std::logic_error("again"); });
  // A second failing thread after the first shows that the process and the logger kept running.
  second->join();

  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("crash-")) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 2u);  // same second: neither overwrote the other
  std::string both = read_file(reports[0]) + read_file(reports[1]);
  EXPECT_NE(both.find("thread: hotkey-events-long-name\nexception std::runtime_error: boom, thrown in "),
            std::string::npos);
  EXPECT_NE(both.find("thread: microphone\n"), std::string::npos);
  // Directory order is unspecified, so the header is checked on one report and the contents on
  // both joined.
  EXPECT_TRUE(read_file(reports[0]).starts_with("Quillmarsh 0.1.1 crashed at "));
  const std::string log = read_file(dir / "quillmarsh.log");
  EXPECT_NE(log.find("CRASH on thread hotkey-events-long-name: exception std::runtime_error: boom, thrown in "),
            std::string::npos);
  // The test's own thread was never named, and the failing threads' names did not carry over to
  // it.
  EXPECT_EQ(current_thread_name(), "unnamed");
}

// Not inlined, so that the place where they throw is theirs.
[[gnu::noinline]] void check_the_microphone() { throw std::runtime_error("no device"); }
// std::vector::at throws std::out_of_range from inside the library, because index 7 is past the
// end of any shorter vector.
[[gnu::noinline]] int seventh_of(const std::vector<int>& values) { return values.at(7); }

// Collecting names into a std::set gives sorted snapshots that set_difference can compare.
std::set<fs::path> crash_reports(const fs::path& folder) {
  std::set<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("crash-")) reports.insert(entry.path());
  return reports;
}

TEST(Crash, AThreadsReportNamesThePlaceAndTheStackWhereItsExceptionWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string place;  // empty: not this thread's throw, no place named
    std::string in_stack;
  };
  // The throw place must name this source file followed by a colon.
  const std::string file = "tests/foundation/log_test.cpp:";
  const Case cases[] = {
      {"our throw", [] { check_the_microphone(); }, "qm::(anonymous namespace)::check_the_microphone() at ",
       "check_the_microphone"},
      // The library throws; the place is the caller in our code.
      {"a library's throw", [] { (void)seventh_of({1, 2}); },
       "qm::(anonymous namespace)::seventh_of(", "seventh_of"},
      // Thrown on another thread: the stack is the one at the catch.
      {"another thread's throw", [] { std::async(std::launch::async, [] { check_the_microphone(); }).get(); }, "",
       "qm::run_guarded"},
  };
  TempDir dir;
  init_log(dir.path());
  for (const Case& c : cases) {
    const auto before = crash_reports(dir.path());
    // Every case runs on a thread named microphone and must add exactly one report.
    auto thread = start_thread("microphone", c.body);
    ASSERT_TRUE(thread) << c.name;
    thread->join();
    std::vector<fs::path> added;
    // set_difference needs both ranges sorted, which std::set provides.
    std::ranges::set_difference(crash_reports(dir.path()), before, std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << c.name;
    const std::string report = read_file(added.front());
    const std::size_t thrown = report.find(", thrown in ");
    if (c.place.empty()) {
      EXPECT_EQ(thrown, std::string::npos) << c.name << "\n" << report;
    } else {
      ASSERT_NE(thrown, std::string::npos) << c.name << "\n" << report;
      // 12 is the length of ", thrown in ", so place is the rest of that line.
      const std::string place = report.substr(thrown + 12, report.find('\n', thrown) - thrown - 12);
      EXPECT_TRUE(place.starts_with(c.place)) << c.name << ": " << place;
      EXPECT_NE(place.find(file), std::string::npos) << c.name << ": " << place;
      // The same place must also appear in the log's line for the crash.
      EXPECT_NE(read_file(dir / "quillmarsh.log").find(place), std::string::npos) << c.name;
    }
    // The backtrace section follows a blank line, and the expected function must appear inside it.
    const std::string stack = report.substr(report.find("\n\nbacktrace:\n"));
    EXPECT_NE(stack.find(c.in_stack), std::string::npos) << c.name << "\n" << report;
  }
}

TEST(Crash, ReportsOfOneSecondGetNumberedNames) {
  TempDir dir;
  init_log(dir.path());
  // The fake clock holds the second still, so several reports can share it.
  platform::sim::FakeClock clock(1'700'000'000);
  // Crash reports after this take their time from the fake clock and go to this folder.
  install_crash_handlers(dir.path(), clock);
  std::vector<std::string> names;
  for (const char* what : {"first", "second", "third"}) names.push_back(write_crash_report(what).filename().string());
  clock.advance(1);
  names.push_back(write_crash_report("fourth").filename().string());
  // The first report in a second gets a bare name and later ones get -2 and -3; the next second
  // starts bare again.
  EXPECT_EQ(names, (std::vector<std::string>{"crash-1700000000.txt", "crash-1700000000-2.txt",
                                             "crash-1700000000-3.txt", "crash-1700000001.txt"}));
  EXPECT_NE(read_file(dir / "crash-1700000000-2.txt").find("\nsecond\n"), std::string::npos);
  EXPECT_TRUE(read_file(dir / "crash-1700000001.txt").starts_with("Quillmarsh 0.1.1 crashed at 2023-11-14"));
}

// A fatal signal may come while the thread holds the allocator's lock: the
// report is still written and the process ends by that signal, never hangs.
TEST(Crash, FatalSignalInsideTheAllocatorEndsWithAReport) {
  TempDir dir;
  // Forty tries with delays of 1 to 7 ms land the signal at different points, some of them while a
  // thread is inside the allocator.
  for (int attempt = 0; attempt < 40; ++attempt) {
    const fs::path logs = dir / std::to_string(attempt);
    int ready[2];
    // The pipe tells the parent that the child has opened the log and started allocating.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      init_log(logs);
      const auto churn = [] {
        std::vector<std::string> kept(64);
        // Each pass replaces one of 64 strings with one of 16 to 20,015 bytes, keeping the
        // allocator busy without end.
        for (std::size_t i = 0;; ++i) kept[i % kept.size()] = std::string(16 + (i * 7919) % 20000, 'x');
      };
      // Three detached threads and the child's own thread churn at the same time.
      for (int i = 0; i < 3; ++i) std::thread(churn).detach();
      (void)!::write(ready[1], "r", 1);
      // This never returns, so the child can end only by a signal.
      churn();
    }
    ::close(ready[1]);
    char byte = 0;
    // This blocks until the child writes its byte.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 7));
    ::kill(child, SIGSEGV);

    int status = 0;
    bool ended = false;
    // The parent polls up to 500 times at 10 ms intervals, about five seconds, before treating the
    // child as hung.
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the process hung in its crash handler (attempt " << attempt << ")";
    }
    // The handler must end the process by the same signal rather than exit normally.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string report;
    for (const auto& entry : fs::directory_iterator(logs))
      if (entry.path().filename().string().starts_with("crash-")) report = read_file(entry.path());
    EXPECT_TRUE(report.starts_with("Quillmarsh 0.1.1 crashed at ")) << report;
    // Signal 11 is named together with SIGSEGV, and the backtrace section follows.
    EXPECT_NE(report.find("\nfatal signal 11 (SIGSEGV)\n\nbacktrace:\n"), std::string::npos) << report;
    // The log line names the signal and the report's path in this attempt's folder.
    EXPECT_NE(read_file(logs / "quillmarsh.log").find(": fatal signal 11 (SIGSEGV) (report: " + logs.string() + "/crash-"),
              std::string::npos);
  }
}

TEST(Crash, GuardReportsFailureAndKeepsTheCallerAlive) {
  // run_guarded returns true when the body returns and false when it throws anything, even an int,
  // and the exception does not reach the caller.
  EXPECT_TRUE(run_guarded([] {}));
  EXPECT_FALSE(run_guarded([] { throw 42; }));
}

}  // namespace
}  // namespace qm
