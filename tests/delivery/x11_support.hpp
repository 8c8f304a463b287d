#pragma once
// Helpers for tests on an X11 desktop: the GTK text window, another program
// that owns the clipboard, processes and their output.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qm::test {

using namespace std::chrono_literals;
using platform::Desktop;
using platform::x11::X11Clipboard;

template <class Predicate>
inline bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

inline pid_t spawn(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

inline std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
    ::pclose(p);
  }
  return out;
}

// The GTK text window, focused, with its text mirrored into a file.
class TextWindow {
 public:
  explicit TextWindow(Desktop& desktop, const std::string& title = "Notes") {
    pid_ = spawn({QM_TEXT_WINDOW, title, (dir_ / "text").string()});
    focused_ = eventually([&] {
      const auto window = desktop.foreground_window();
      return window != 0 && desktop.window_process(window) == static_cast<std::uint32_t>(pid_) &&
             desktop.focused_control(window) != 0;
    });
    std::this_thread::sleep_for(200ms);  // the text view takes the focus once mapped
  }
  ~TextWindow() { stop(pid_); }

  bool focused() const { return focused_; }
  pid_t pid() const { return pid_; }
  std::string text() const { return test::read_file(dir_ / "text"); }
  bool shows(const std::string& expected) const {
    return eventually([&] { return text() == expected; });
  }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  bool focused_ = false;
};

// Another program that owns the clipboard, with `content` as its formats.
inline std::unique_ptr<X11Clipboard> other_program_copies(const std::vector<std::pair<std::string, std::string>>& content) {
  auto other = X11Clipboard::start();
  EXPECT_TRUE(other);
  if (!other) return nullptr;
  EXPECT_TRUE((*other)->open());
  EXPECT_TRUE((*other)->clear());
  for (const auto& [format, data] : content) EXPECT_TRUE((*other)->write(format, data));
  (*other)->close();
  return std::move(*other);
}

}  // namespace qm::test
