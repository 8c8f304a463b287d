#pragma once
// Dedicated threads and task bodies, and what happens when one of them fails.
//
// Every thread body and every task runs inside run_guarded: an exception that
// escapes is a crash of that thread alone, reported with the place and the
// stack where it was thrown. It writes a crash report
// "crash-<unix seconds>.txt" into the logs folder and the log line
// "CRASH on thread <name>: <description> (report: <path>)", and the thread
// ends. std::terminate and fatal signals write the same report before the
// process ends.
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.hpp"

namespace qm {

// The name of the calling thread as the program knows it ("unnamed" when it
// has none). Linux cuts kernel thread names at 15 bytes; this one is whole.
std::string current_thread_name();
void set_current_thread_name(std::string name);

// Runs `body` on the calling thread; an escaping exception becomes a crash
// report. Returns false when the body failed.
bool run_guarded(const std::function<void()>& body);

// Starts a named, detached thread whose body runs guarded. The error is a
// sentence when the thread could not be started.
std::expected<void, std::string> start_detached_thread(std::string name, std::function<void()> body);
// The same, joinable, for owners that wait for their thread.
std::expected<std::thread, std::string> start_thread(std::string name, std::function<void()> body);

// Installs the crash handlers (terminate handler, fatal signals) writing
// reports into `logs_folder` as it is now (none when a link stands there),
// dated and named by `clock`. Called by init_log.
void install_crash_handlers(const std::filesystem::path& logs_folder,
                            const platform::Clock& clock = platform::system_clock());

// Writes one crash report for the calling thread and logs the CRASH line;
// returns the report's path. `description` says what failed and where;
// `frames` is the stack at the failure, taken here when none is given.
std::filesystem::path write_crash_report(std::string_view description, std::span<void* const> frames = {});

// "exception std::runtime_error: what" for the exception in flight.
std::string describe_exception(const std::exception_ptr& error);

}  // namespace qm
