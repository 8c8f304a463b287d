#pragma once
// Helpers for tests on the private desktop of tests/env/with-display: the
// program as a child process, X11 window queries and a wait that keeps the
// test's own GLib main loop turning.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace qm::test {

// Polls `condition` (turning the default GLib main context meanwhile) until
// it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The program under test: its test build, build/quillmarsh-test, which
// alone honours the test switches (QUILLMARSH_TEST_XTEST_IS_REAL=1 and
// --automation). Every test that starts the real program names it here.
inline std::filesystem::path program_path() { return QM_TEST_PROGRAM; }
// The program users run (and `cmake --install` installs): only for checking
// that it honours no test switch.
inline std::filesystem::path users_program_path() { return std::filesystem::path(QM_BUILD_DIR) / "quillmarsh"; }

// A home for one run of the program: data, runtime, config and the
// desktop's own data and cache folders.
struct ProgramHome {
  TempDir root;
  ProgramHome() {
    for (const char* folder : {"data", "config", "runtime", "xdg-data", "xdg-cache"})
      std::filesystem::create_directories(root / folder);
    ::chmod((root / "runtime").c_str(), 0700);
  }
  std::filesystem::path data() const { return root / "data"; }
  std::filesystem::path log() const { return root / "data/logs/quillmarsh.log"; }
  std::filesystem::path runtime() const { return root / "runtime"; }
  std::filesystem::path xdg_data() const { return root / "xdg-data"; }
  std::filesystem::path xdg_cache() const { return root / "xdg-cache"; }
};

// One process of the program (by default its test build); killed when the
// test ends. `extra_env` adds "NAME=value" entries to its environment, in
// place of the home's own, and a bare "NAME" removes that variable; its
// standard error goes to `error_file` when one is named.
class Program {
 public:
  Program(const ProgramHome& home, std::vector<std::string> args, std::vector<std::string> extra_env = {},
          const std::filesystem::path& program = program_path(), const std::filesystem::path& error_file = {})
      : Program(command(program, std::move(args)), environment(home, extra_env), error_file) {}
  // `args` (the program first) in exactly the environment `env`.
  Program(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& error_file = {}) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!error_file.empty())
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    started_ = std::chrono::steady_clock::now();
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // The exit code once the process has ended (by itself) within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    wait_until(
        [&] {
          if (exit_code_) return true;
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return exit_code_.has_value();
        },
        limit);
    return exit_code_;
  }
  bool running() {
    if (exit_code_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }

 private:
  static std::vector<std::string> command(const std::filesystem::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return args;
  }
  static std::vector<std::string> environment(const ProgramHome& home, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("QUILLMARSH_DATA_DIR=") || entry.starts_with("XDG_RUNTIME_DIR=") ||
          entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
          entry.starts_with("XDG_CACHE_HOME="))
        continue;
      env.push_back(entry);
    }
    env.push_back("QUILLMARSH_DATA_DIR=" + home.data().string());
    env.push_back("XDG_RUNTIME_DIR=" + home.runtime().string());
    env.push_back("XDG_CONFIG_HOME=" + (home.root / "config").string());
    env.push_back("XDG_DATA_HOME=" + home.xdg_data().string());
    env.push_back("XDG_CACHE_HOME=" + home.xdg_cache().string());
    for (const std::string& entry : extra_env) {
      const bool removed = entry.find('=') == std::string::npos;
      const std::string name = removed ? entry + "=" : entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      if (!removed) env.push_back(entry);
    }
    return env;
  }

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::chrono::steady_clock::time_point started_;
};

// A connection to the test display with the queries the tests need.
class XQuery {
 public:
  XQuery() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go
  }
  ~XQuery() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  std::vector<long> property(Window window, const char* name, Atom type) const {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False, type, &actual, &format,
                           &count, &rest, &data) == Success &&
        data) {
      if (format == 32) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
      XFree(data);
    }
    return values;
  }

  std::string utf8_property(Window window, const char* name) const {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &actual, &format, &count, &rest, &data) ==
            Success &&
        data) {
      text.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return text;
  }

  // The managed window of process `pid` titled `title`, if any.
  std::optional<Window> client(pid_t pid, const std::string& title) const {
    XSync(display_, False);
    for (long w : property(root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
      const auto window = static_cast<Window>(w);
      const auto owner = property(window, "_NET_WM_PID", XA_CARDINAL);
      if (!owner.empty() && owner[0] == pid && utf8_property(window, "_NET_WM_NAME") == title) return window;
    }
    return std::nullopt;
  }

  // A top-level window titled `title`, managed or not (the pill is not).
  std::optional<Window> top_level(const std::string& title) const {
    Window root_return = None, parent = None, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (XQueryTree(display_, root(), &root_return, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i)
        if (utf8_property(children[i], "_NET_WM_NAME") == title) found = children[i];
      XFree(children);
    }
    return found;
  }

  bool viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

  struct Geometry {
    int x, y, width, height;
  };
  Geometry geometry(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
  }

  std::optional<Window> active_window() const {
    const auto active = property(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    return static_cast<Window>(active[0]);
  }

  // What the window manager sends when the user clicks the close button.
  void request_close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_;
};

// The embedded tray icon of an XEmbed tray: a window carrying _XEMBED_INFO
// that the tray has taken in (its parent is no longer the root).
inline std::optional<Window> embedded_tray_icon(XQuery& x, Window window) {
  Window root = None, parent = None, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x.display(), window, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, rest = 0;
    unsigned char* data = nullptr;
    const Atom info = XInternAtom(x.display(), "_XEMBED_INFO", False);
    if (window != x.root() && XGetWindowProperty(x.display(), children[i], info, 0, 2, False, AnyPropertyType, &type,
                                                 &format, &items, &rest, &data) == Success && data) {
      XFree(data);
      found = children[i];
    } else {
      found = embedded_tray_icon(x, children[i]);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace qm::test
