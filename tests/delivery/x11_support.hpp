#pragma once
// Helpers for tests on an X11 desktop: the GTK text window, another program
// that owns the clipboard, processes and their output.
#include <gtest/gtest.h>

#include "delivery.hpp"
#include "hotkey.hpp"
// After these: Xlib's macros (None, Bool, ClientMessage) would break them.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "selection_helpers.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qm::test {

using namespace std::chrono_literals;
using platform::Desktop;
using platform::x11::X11Clipboard;

// The GTK text window, focused, with its text mirrored into a file; with a
// key delay, a program that takes that long over each key press; without
// pings, one that does not take the window manager's ping.
enum class Pings { taken, not_taken };

class TextWindow {
 public:
  explicit TextWindow(Desktop& desktop, const std::string& title = "Notes", std::chrono::milliseconds key_delay = {},
                      Pings pings = Pings::taken)
      : TextWindow(desktop, gtk_command(title, key_delay, pings)) {}
  ~TextWindow() { stop(pid_); }

#ifdef QM_PING_WINDOW
  // A bare Xlib window that answers each ping as it comes to it; with
  // options "stop" or "end" and a number of characters, one that stops
  // reading its events or ends when a key comes after that many; with
  // "im", one that reads its keys through the input method that XMODIFIERS
  // names, and with "im" and "no-ping" one that takes no pings either.
  static std::unique_ptr<TextWindow> bare(Desktop& desktop, const std::vector<std::string>& options = {}) {
    std::vector<std::string> command{QM_PING_WINDOW, kOutput};
    command.insert(command.end(), options.begin(), options.end());
    return std::unique_ptr<TextWindow>(new TextWindow(desktop, std::move(command)));
  }
#endif

  bool focused() const { return focused_; }
  pid_t pid() const { return pid_; }
  std::string text() const { return test::read_file(dir_ / "text"); }
  bool shows(const std::string& expected, std::chrono::milliseconds limit = 5000ms) const {
    return eventually([&] { return text() == expected; }, limit);
  }

 private:
  static constexpr const char* kOutput = "{output}";

  static std::vector<std::string> gtk_command(const std::string& title, std::chrono::milliseconds key_delay,
                                              Pings pings) {
    std::vector<std::string> command{QM_TEXT_WINDOW, title, kOutput, std::to_string(key_delay.count())};
    if (pings == Pings::not_taken) command.push_back("no-ping");
    return command;
  }

  TextWindow(Desktop& desktop, std::vector<std::string> command) {
    for (std::string& part : command)
      if (part == kOutput) part = (dir_ / "text").string();
    pid_ = spawn(command);
    focused_ = eventually([&] {
      const auto window = desktop.foreground_window();
      return window != 0 && desktop.window_process(window) == static_cast<std::uint32_t>(pid_) &&
             desktop.focused_control(window) != 0;
    }, 15s);  // a GTK program can take seconds to start on a loaded machine
    std::this_thread::sleep_for(200ms);  // the text view takes the focus once mapped
  }

  test::TempDir dir_;
  pid_t pid_ = -1;
  bool focused_ = false;
};

// Pastes `text` into the focused window as finishing does, and returns the
// job that a style rewrite of it is given.
inline ImproveJob paste_for_rewrite(std::shared_ptr<DeliveryContext> context, const std::string& text) {
  Desktop& desktop = context->desktop;
  ImproveJob job;
  job.context = std::move(context);
  job.app = read_focused_app(desktop);
  job.dictation_id = 1;
  job.style = Style::formal;
  std::lock_guard lock(delivery_lock());
  job.inserted_at = desktop.now();
  EXPECT_EQ(deliver_text(desktop, text, false), InsertOutcome{});
  job.input_activity = input_activity_counter.load();
  return job;
}

// Another program that owns the clipboard, with `content` as its formats.
inline std::unique_ptr<X11Clipboard> other_program_copies(const std::vector<std::pair<std::string, std::string>>& content) {
  auto other = X11Clipboard::start();
  EXPECT_TRUE(other);
  if (!other) return nullptr;
  EXPECT_TRUE((*other)->open());
  EXPECT_TRUE((*other)->clear());
  for (const auto& [format, data] : content) EXPECT_TRUE((*other)->write(format, data));
  EXPECT_TRUE((*other)->publish());
  (*other)->close();
  return std::move(*other);
}

// A clipboard manager. One that saves takes the clipboard's content over
// when its owner hands it over on leaving (SAVE_TARGETS on
// CLIPBOARD_MANAGER), and serves it from then on: it owns the clipboard
// before it answers (`saves`), or claims it at once after its answer, with
// the time of the request, as gnome-settings-daemon's does
// (`answers_then_claims`), or with the server's time then
// (`answers_then_claims_now`). One that polls, as parcellite does, knows no
// such thing: every half second it reads the clipboard's text, or puts the
// last text it read back when nobody owns the clipboard.
enum class ManagerKind { saves, answers_then_claims, answers_then_claims_now, polls };

class ClipboardManager {
 public:
  explicit ClipboardManager(ManagerKind kind = ManagerKind::saves) : kind_(kind), display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    if (kind_ != ManagerKind::polls) XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    XSync(display_, False);
    if (kind_ == ManagerKind::polls) {
      auto kept = X11Clipboard::start();
      EXPECT_TRUE(kept);
      if (kept) kept_ = std::move(*kept);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManager() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;

  // The last text one that polls has read.
  std::optional<std::string> last_text() {
    std::lock_guard lock(mutex_);
    return last_text_;
  }

 private:
  void serve() {
    auto next_poll = std::chrono::steady_clock::now() + kPollInterval;
    while (!stop_) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest && event.xselectionrequest.selection == manager_)
          take_over(event.xselectionrequest);
        else if (event.type == SelectionRequest && event.xselectionrequest.selection == clipboard_)
          serve_copy(event.xselectionrequest);
      }
      if (kind_ == ManagerKind::polls && std::chrono::steady_clock::now() >= next_poll) {
        poll_clipboard();
        next_poll += kPollInterval;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  }
  void poll_clipboard() {
    if (!kept_ || !kept_->open()) return;
    const std::optional<std::string> last = last_text();
    if (XGetSelectionOwner(display_, clipboard_) == None) {
      if (last && kept_->clear() && kept_->write_text(*last)) (void)kept_->publish();
    } else if (auto read = kept_->read("UTF8_STRING", 1 << 20); read.data) {
      std::lock_guard lock(mutex_);
      last_text_ = std::move(read.data);
    }
    kept_->close();
  }
  void take_over(const XSelectionRequestEvent& request) {
    const bool claims_after = kind_ != ManagerKind::saves;
    auto copy = X11Clipboard::start();
    if (copy && (*copy)->open()) {
      std::vector<std::pair<std::string, std::string>> content;
      for (const std::string& format : (*copy)->formats())
        if (auto read = (*copy)->read(format, 1 << 20); read.data) content.emplace_back(format, *read.data);
      if (claims_after) {
        copied_ = std::move(content);
      } else {
        (void)(*copy)->clear();
        for (auto& [format, data] : content) (void)(*copy)->write(format, data);
        (void)(*copy)->publish();
      }
      (*copy)->close();
      if (!claims_after) kept_ = std::move(*copy);
    }
    answer_request(display_, request, request.property);
    // The claim goes out with the answer: the server has it before the
    // owner hears the answer.
    if (claims_after)
      XSetSelectionOwner(display_, clipboard_, window_,
                         kind_ == ManagerKind::answers_then_claims ? request.time : CurrentTime);
    XFlush(display_);
  }
  // Serves the copy it claimed the clipboard with.
  void serve_copy(const XSelectionRequestEvent& request) {
    const Atom targets = XInternAtom(display_, "TARGETS", False);
    const Atom property = request.property == None ? request.target : request.property;
    std::vector<long> offered{static_cast<long>(targets)};
    Atom answer = None;
    for (const auto& [format, data] : copied_) {
      const Atom atom = XInternAtom(display_, format.c_str(), False);
      offered.push_back(static_cast<long>(atom));
      if (request.target != atom) continue;
      XChangeProperty(display_, request.requestor, property, atom, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      answer = property;
    }
    if (request.target == targets) {
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      answer = property;
    }
    answer_request(display_, request, answer);
    XFlush(display_);
  }

  static constexpr auto kPollInterval = 500ms;
  ManagerKind kind_;
  Display* display_;
  Window window_ = 0;
  Atom manager_ = 0, clipboard_ = 0;
  std::atomic<bool> stop_{false};
  std::unique_ptr<X11Clipboard> kept_;
  std::vector<std::pair<std::string, std::string>> copied_;  // what one that claims after its answer serves
  std::mutex mutex_;
  std::optional<std::string> last_text_;
  std::thread thread_;
};

// The keyboard layout set as the user sets it (`setxkbmap ir`), and put
// back afterwards.
class LayoutChange {
 public:
  explicit LayoutChange(const std::string& arguments) {
    const std::string query = run_output("setxkbmap -query");
    const std::size_t layout = query.find("layout:");
    if (layout != std::string::npos) {
      const std::size_t start = query.find_first_not_of(' ', layout + 7);
      saved_ = query.substr(start, query.find('\n', start) - start);
    }
    (void)run_output("setxkbmap " + arguments);
  }
  ~LayoutChange() { (void)run_output("setxkbmap -layout " + saved_); }
  LayoutChange(const LayoutChange&) = delete;
  LayoutChange& operator=(const LayoutChange&) = delete;

 private:
  std::string saved_ = "us";
};

// An input method as a GNOME session on X11 runs one: ibus, also serving
// the programs that read their keys through XIM, with settings of its own.
// Programs started while it runs read their keys through it (XMODIFIERS).
class InputMethod {
 public:
  InputMethod() : display_(XOpenDisplay(nullptr)) {
    daemon_ = spawn({"env", "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
                     "ibus-daemon", "--xim", "--panel=disable", "--emoji-extension=disable"});
    server_ = XInternAtom(display_, "@server=ibus", False);
    running_ = eventually([&] { return XGetSelectionOwner(display_, server_) != None; }, 20s);
    ::setenv("XMODIFIERS", "@im=ibus", 1);
  }
  ~InputMethod() {
    ::unsetenv("XMODIFIERS");
    stop(daemon_);
    // Its XIM server leaves with it.
    eventually([&] { return XGetSelectionOwner(display_, server_) == None; }, 10s);
    XCloseDisplay(display_);
  }
  InputMethod(const InputMethod&) = delete;
  InputMethod& operator=(const InputMethod&) = delete;

  bool running() const { return running_; }

 private:
  TempDir dir_;
  Display* display_;
  pid_t daemon_ = -1;
  Atom server_ = None;
  bool running_ = false;
};

// Rows of the keyboard map changed for a test and put back afterwards, as
// the user's own map would differ.
class KeymapChange {
 public:
  KeymapChange() : display_(XOpenDisplay(nullptr)) { XDisplayKeycodes(display_, &min_, &max_); }
  ~KeymapChange() {
    for (const auto& [code, saved] : saved_)
      if (row(code) != saved) set_row(code, saved);
    XkbLockGroup(display_, XkbUseCoreKbd, 0);
    if (locked_) XkbLockModifiers(display_, XkbUseCoreKbd, locked_, 0);
    XSync(display_, False);
    XCloseDisplay(display_);
  }
  KeymapChange(const KeymapChange&) = delete;
  KeymapChange& operator=(const KeymapChange&) = delete;

  // The keysyms of one keycode's row; empty for none.
  std::vector<KeySym> row(int code) {
    int per_code = 0;
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(code), 1, &per_code);
    std::vector<KeySym> out(symbols, symbols + per_code);
    XFree(symbols);
    while (!out.empty() && out.back() == NoSymbol) out.pop_back();
    return out;
  }
  void change_row(int code, std::vector<KeySym> symbols) {
    saved_.try_emplace(code, row(code));
    set_row(code, std::move(symbols));
  }
  // Every keycode that gives `symbol` gives `instead` in its place.
  void replace(KeySym symbol, KeySym instead) {
    for (int code = min_; code <= max_; ++code) {
      std::vector<KeySym> symbols = row(code);
      if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end()) continue;
      std::replace(symbols.begin(), symbols.end(), symbol, instead);
      change_row(code, symbols);
    }
  }
  // Leaves no keycode empty.
  void fill_empty(KeySym symbol) {
    for (int code : empty_keycodes()) change_row(code, {symbol});
  }
  void lock_group(int group) {
    XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
    XSync(display_, False);
  }
  // Turns on the lock that `lock_key` toggles (Caps Lock, Num Lock), as
  // pressing it would.
  void lock_modifier(KeySym lock_key) {
    const unsigned mask = XkbKeysymToModifiers(display_, lock_key);
    locked_ |= mask;
    XkbLockModifiers(display_, XkbUseCoreKbd, mask, mask);
    XSync(display_, False);
  }
  unsigned locked_modifiers() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.locked_mods;
  }
  // Keys that the server has down now.
  int keys_down() {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    int down = 0;
    for (char byte : keys) down += __builtin_popcount(static_cast<unsigned char>(byte));
    return down;
  }
  // Lets go of every key down, as a program killed while it held keys
  // could not.
  void let_go_of_every_key() {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (int code = min_; code <= max_; ++code)
      if ((keys[code / 8] >> (code % 8)) & 1) XTestFakeKeyEvent(display_, static_cast<unsigned>(code), False, CurrentTime);
    XSync(display_, False);
  }
  // Whether a program's press of the key (from the test device) takes it
  // down; let go of again.
  bool a_programs_press_counts(KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XSync(display_, False);
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
    return (keys[code / 8] >> (code % 8)) & 1;
  }
  // The first keycode that gives `symbol`, as the map is now; 0 for none.
  int keycode(KeySym symbol) {
    for (int code = min_; code <= max_; ++code) {
      const std::vector<KeySym> symbols = row(code);
      if (std::find(symbols.begin(), symbols.end(), symbol) != symbols.end()) return code;
    }
    return 0;
  }
  // How many of the characters of `text` outside Latin-1 a keycode is bound
  // to, as typing binds them.
  int bound_characters(const std::u16string& text) {
    std::set<KeySym> symbols;
    for (int code = min_; code <= max_; ++code)
      for (KeySym symbol : row(code)) symbols.insert(symbol);
    std::set<char16_t> bound;
    for (char16_t unit : text)
      if (unit >= 0x100 && symbols.contains(0x01000000 | unit)) bound.insert(unit);
    return static_cast<int>(bound.size());
  }
  std::vector<int> empty_keycodes() {
    std::vector<int> empty;
    for (int code = min_; code <= max_; ++code)
      if (row(code).empty()) empty.push_back(code);
    return empty;
  }
  // Every row goes back to what it is now, whoever changes it meanwhile.
  void save_every_row() {
    for (int code = min_; code <= max_; ++code) saved_.try_emplace(code, row(code));
  }
  int locked_group() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.locked_group;
  }

 private:
  void set_row(int code, std::vector<KeySym> symbols) {
    if (symbols.empty()) symbols.push_back(NoSymbol);
    XChangeKeyboardMapping(display_, code, static_cast<int>(symbols.size()), symbols.data(), 1);
    XSync(display_, False);
  }

  Display* display_;
  int min_ = 0, max_ = 0;
  std::map<int, std::vector<KeySym>> saved_;
  unsigned locked_ = 0;
};

// Keys that the user holds, pressed on the desktop's own keyboard (not the
// test extension's, as a program's would be), and let go of at the end.
class UsersKeyboard {
 public:
  UsersKeyboard() : display_(XOpenDisplay(nullptr)) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count && !device_; ++i)
      if (devices[i].use == XISlaveKeyboard && !std::strstr(devices[i].name, " XTEST "))
        device_ = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid));
    XIFreeDeviceInfo(devices);
  }
  ~UsersKeyboard() {
    for (KeyCode code : held_) key(code, false);
    if (device_) XCloseDevice(display_, device_);
    XCloseDisplay(display_);
  }
  UsersKeyboard(const UsersKeyboard&) = delete;
  UsersKeyboard& operator=(const UsersKeyboard&) = delete;

  void press(KeySym symbol) {
    held_.push_back(XKeysymToKeycode(display_, symbol));
    key(held_.back(), true);
  }
  void release(KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    std::erase(held_, code);
    key(code, false);
  }
  // Down as programs see it.
  bool down(KeySym symbol) {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

 private:
  void key(KeyCode code, bool press) {
    XTestFakeDeviceKeyEvent(display_, device_, code, press ? True : False, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }

  Display* display_;
  XDevice* device_ = nullptr;
  std::vector<KeyCode> held_;
};

}  // namespace qm::test
