#include "platform/linux/x11_delivery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <set>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/desktop_entry.hpp"
#include "platform/input.hpp"
#include "platform/linux/x11_clients.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_errors.hpp"
#include "platform/linux/x11_input_method.hpp"
#include "platform/linux/x11_ping.hpp"
#include "platform/linux/x11_quiet.hpp"
#include "log.hpp"
#include "threads.hpp"

namespace qm::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Bindings of spare keycodes are undone once typing has paused this long,
// and the program that got the keys has read them (asked again this often).
constexpr std::chrono::milliseconds kRestoreAfterIdle{1000};
constexpr std::chrono::milliseconds kRestoreRetry{100};
// How often a program that takes no pings is looked at while it catches up.
constexpr std::chrono::milliseconds kQuietPoll{1};
// How often keys pressed back for the user are looked at until the user
// lets go of them.
constexpr std::chrono::milliseconds kLetGoPoll{5};
// How often a wait for a program's answer looks whether the program is
// ending.
constexpr std::chrono::milliseconds kStopPoll{20};
// What the other steps of the program's end keep of its last moments.
constexpr std::chrono::milliseconds kGiveBackMargin{200};
// At the program's end, typing waits for the program that got its keys
// until this long before the end, leaving the rest to the clipboard's
// hand-over and the keyboard's.
constexpr std::chrono::milliseconds kTypingEndMargin{1500};
// A modifier pressed while we type (Alt+Shift that switches the layout) is
// let act for this long before our keys go on without it.
constexpr std::chrono::milliseconds kModifierLetGoWait{1000};

// Our bindings of spare keycodes are noted on the root window while they are
// in the map (keycode and the two symbols, for each), so that the next start
// undoes those a run that could not clean up left behind.
constexpr const char* kBindingsProperty = "_QUILLMARSH_TYPING_KEYS";
constexpr unsigned long kMapNotices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;

// An event that tells of a change of the keyboard map; `arg` points to the
// XKB extension's event number.
Bool is_map_notice(Display*, XEvent* event, XPointer arg) {
  if (event->type == MappingNotify) return True;
  const int xkb_event = *reinterpret_cast<const int*>(arg);
  if (xkb_event < 0 || event->type != xkb_event) return False;
  const int kind = reinterpret_cast<const XkbAnyEvent*>(event)->xkb_type;
  return kind == XkbNewKeyboardNotify || kind == XkbMapNotify;
}

// A raw key release of XInput 2; `arg` points to the extension's opcode.
Bool is_raw_release(Display*, XEvent* event, XPointer arg) {
  return event->type == GenericEvent && event->xcookie.extension == *reinterpret_cast<const int*>(arg) &&
         event->xcookie.evtype == XI_RawKeyRelease;
}

// A raw press of a key or a mouse button, the same way.
Bool is_raw_press(Display*, XEvent* event, XPointer arg) {
  return event->type == GenericEvent && event->xcookie.extension == *reinterpret_cast<const int*>(arg) &&
         (event->xcookie.evtype == XI_RawKeyPress || event->xcookie.evtype == XI_RawButtonPress);
}

constexpr bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Joins the halves of surrogate pairs, which may come in separate calls.
class SurrogateJoiner {
 public:
  // The character that `unit` is or completes; none for a high surrogate,
  // or a low one without it.
  std::optional<char32_t> join(char16_t unit) {
    if (is_high_surrogate(unit)) {
      high_ = unit;
      return std::nullopt;
    }
    const char16_t high = std::exchange(high_, 0);
    if (!is_low_surrogate(unit)) return unit;
    if (!high) return std::nullopt;
    return 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00);
  }

 private:
  char16_t high_ = 0;
};

KeySym keysym_for(char32_t c) {
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

KeySym keysym_for_vk(std::uint16_t vk) {
  if (vk == kVkControl) return XK_Control_L;
  if (vk == kVkShift) return XK_Shift_L;
  if (vk == kVkReturn) return XK_Return;
  if (vk == kVkInsert) return XK_Insert;
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  return NoSymbol;
}

// XKB's names of the keys pressed by their position (the letters of the
// shortcuts), by set-1 scan code.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 2> kKeyNames{{{0x2F, "AB04"}, {0x2C, "AB01"}}};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class X11Desktop final : public Desktop {
 public:
  X11Desktop(Display* display, std::unique_ptr<X11Clipboard> clipboard, std::unique_ptr<X11Clipboard> primary,
             X11DeliveryOptions options)
      : display_(display),
        clipboard_(std::move(clipboard)),
        primary_(std::move(primary)),
        options_(std::move(options)),
        ping_(X11Ping::open(options_.display_name)) {
    root_ = DefaultRootWindow(display_);
    wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    int event_base = 0, error_base = 0;
    has_xres_ = XResQueryExtension(display_, &event_base, &error_base);
    quiet_ = X11Quiet::open(display_);
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor))
      XkbSelectEvents(display_, XkbUseCoreKbd, kMapNotices, kMapNotices);
    if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event_base, &error_base)) xi_opcode_ = -1;
    undo_bindings_left_behind();
    if (auto thread = start_thread("keymap-restore", [this] { restore_when_idle(); })) restorer_ = std::move(*thread);
  }
  ~X11Desktop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      restore_at_ = Clock::now();
    }
    idle_.notify_all();
    if (restorer_.joinable()) restorer_.join();
    clipboard_.reset();
    primary_.reset();
    XCloseDisplay(display_);
  }

  WindowId foreground_window() override {
    std::lock_guard lock(mutex_);
    return active_window();
  }

  std::uint32_t window_process(WindowId window) override {
    if (window == 0 || !has_xres_) return 0;
    std::lock_guard lock(mutex_);
    X11ErrorTrap trap(display_);
    return client_process(display_, window);
  }

  WindowId focused_control(WindowId window) override {
    if (window == 0) return 0;
    std::lock_guard lock(mutex_);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // Only a focus inside the foreground window counts.
    return within(focus, window) ? focus : 0;
  }

  std::optional<std::string> process_image(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    return process_program_path(pid);
  }

  bool process_maps_file(std::uint32_t pid, std::string_view file_name) override {
    return pid != 0 && process_has_mapped(pid, file_name);
  }

  std::optional<std::string> window_title(WindowId window) override {
    std::lock_guard lock(mutex_);
    X11ErrorTrap trap(display_);
    if (auto name = string_property(window, wm_name_, utf8_); name && !name->empty()) return name;
    XTextProperty text{};
    if (!XGetWMName(display_, window, &text) || !text.value) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(text.value), text.nitems);
    XFree(text.value);
    if (text.encoding == XA_STRING) name = latin1_to_utf8(name);
    if (name.empty()) return std::nullopt;
    return name;
  }

  std::optional<std::string> window_class(WindowId window) override {
    if (window == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    X11ErrorTrap trap(display_);
    XClassHint hint{};
    if (!XGetClassHint(display_, static_cast<Window>(window), &hint)) return std::nullopt;
    std::string joined = hint.res_name ? hint.res_name : "";
    if (hint.res_class) joined += std::string(joined.empty() ? "" : " ") + hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (joined.empty()) return std::nullopt;
    return joined;
  }

  std::vector<Launcher> launchers() override { return installed_launchers(); }

  Elevation own_elevation() override { return Elevation::no; }

  std::optional<Elevation> process_elevation(std::uint32_t pid) override {
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid == ::geteuid() ? Elevation::no : Elevation::yes;
  }

  std::size_t send_input(std::span<const KeyInput> records) override {
    std::lock_guard lock(mutex_);
    if (!typing_) {
      typed_into_ = active_window();
      (void)take_map_notices();  // only typing needs them: they must not pile up
    }
    find_spare_keycodes();
    hold_keyboard_plain();
    std::vector<char32_t> text;
    std::vector<std::size_t> text_starts;  // for each character of `text`, the records before its first
    std::optional<std::size_t> high_start;
    std::size_t untyped = 0;  // records of `text`
    std::size_t accepted = 0;
    const auto type_text = [&] {
      // Where each character's records end, counted from begin_typing.
      std::vector<std::size_t> ends(text.size());
      for (std::size_t k = 0; k < text.size(); ++k)
        ends[k] = typing_taken_ + accepted + (k + 1 < text.size() ? text_starts[k + 1] : untyped);
      const std::size_t typed = type_characters(text, ends);
      if (typed < text.size()) {
        accepted += text_starts[typed];
        return false;
      }
      accepted += std::exchange(untyped, 0);
      text.clear();
      text_starts.clear();
      return true;
    };
    std::vector<KeyCode> held;
    std::optional<int> users_group;  // while a key of another group is pressed
    int our_group = 0;
    bool failed = false;
    for (const KeyInput& r : records) {
      const bool up = (r.flags & kKeyUp) != 0;
      if (r.flags & kKeyUnicode) {
        // Characters are typed on their key-down; a surrogate pair may be
        // split across calls.
        if (!up) {
          if (const auto c = surrogates_.join(r.scan)) {
            text_starts.push_back(is_low_surrogate(r.scan) ? high_start.value_or(0) : untyped);
            text.push_back(*c);
          } else if (is_high_surrogate(r.scan)) {
            high_start = untyped;
          }
        }
        ++untyped;
        continue;
      }
      std::optional<Press> press;
      if (type_text()) press = (r.flags & kKeyScanCode) ? key_at_position(r.scan) : key_for(keysym_for_vk(r.vk));
      if (!press || !start_run()) {
        failed = true;
        break;
      }
      // Programs tell a shortcut by the key's symbol in the event's group:
      // Ctrl on the v key in the Persian group of "us,ir" is Ctrl+ر to
      // Chromium, so the keys go in the group that has the symbol.
      if (press->group) {
        if (!users_group) users_group = active_group();
        our_group = *press->group;
        XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(our_group));
      }
      fake_key(press->code, !up);
      if (up) std::erase(held, press->code);
      else held.push_back(press->code);
      // A typed key (Return) counts with its release once it went down.
      if (typing_ && !up) key_sent(typing_taken_ + accepted + 2);
      ++accepted;
    }
    // A key left down (Ctrl above all) would change every key the user types next.
    if (failed || !type_text())
      for (auto code = held.rbegin(); code != held.rend(); ++code) fake_key(*code, false);
    end_run();
    // The user's group comes back, unless someone has switched it meanwhile.
    if (users_group && active_group() == our_group)
      XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(*users_group));
    let_keyboard_back();
    XSync(display_, False);
    if (typing_) typing_taken_ += accepted;
    restore_at_ = Clock::now() + kRestoreAfterIdle;
    idle_.notify_all();
    return accepted;
  }

  void begin_typing(std::span<const KeyInput> records) override {
    std::lock_guard lock(mutex_);
    hold_keyboard_plain();
    typing_ = true;
    stop_.reset();
    typed_into_ = active_window();
    typing_taken_ = typing_sent_ = typing_read_ = read_before_change_ = 0;
    const bool takes_pings = ping_ && ping_->prepare(typed_into_);
    key_pings_sent_.clear();
    residual_mods_ = plain_state().base_mods;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // The keys go where the focus is: a foreground window that does not
    // hold it (one closed a moment ago, the window manager not told yet) is
    // no window to type into.
    if (!within(focus, typed_into_)) typed_into_ = None;
    input_method_ = input_method_of(typed_into_);
    input_method_window_ = typed_into_;
    // A program that takes pings answers one sent after each character's
    // key: how far it got is known to the character. Not so where it hands
    // its keys to an input method.
    key_pings_ = takes_pings && input_method_.empty();
    progress_known_ = key_pings_;
    typing_focus_ = focus;
    typing_top_ = focus == None || focus == PointerRoot ? focus : top_level(focus);
    XSync(display_, False);
    (void)take_map_notices();
    typing_map_ = map_rows();
    map_replaced_ = false;
    SurrogateJoiner surrogates;
    announced_.clear();
    announced_at_ = 0;
    for (const KeyInput& r : records)
      if ((r.flags & kKeyUnicode) && !(r.flags & kKeyUp))
        if (const auto c = surrogates.join(r.scan)) announced_.push_back(keysym_for(*c));
  }

  void stop_typing(std::chrono::steady_clock::time_point deadline) override {
    ending_by_ = (deadline - kTypingEndMargin).time_since_epoch().count();
    stop_requested_ = true;
  }

  void give_back_keyboard(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    // A typing that is stopping presses the keys it let go of back as it
    // ends: they are given back with the rest.
    idle_.wait_until(lock, deadline - kGiveBackMargin, [&] { return !typing_; });
    // A program reads a key with the map it has when it gets to it.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - kGiveBackMargin - Clock::now());
    if (last_sent_ > read_through_ && limit.count() > 0) (void)has_read_all(typed_into_, limit);
    unbind_spare_keycodes(true);
    // A key pressed back for the user is let go of on our side once the
    // user has let go of it.
    while (!pressed_back_.empty() && Clock::now() < deadline - kGiveBackMargin) {
      forget_keys_let_go_of();
      lock.unlock();
      std::this_thread::sleep_for(kLetGoPoll);
      lock.lock();
    }
    // Nothing of ours stays down on the test device once we are gone: the
    // next press of that key by a program would be dropped as a repeat.
    // The user's own keyboard still holds it.
    for (KeyCode code : std::exchange(pressed_back_, {})) xtest_key(code, false);
    XSync(display_, False);
  }

  TypingEnd end_typing() override {
    std::lock_guard lock(mutex_);
    catch_up_at_end();
    TypingEnd end{std::exchange(stop_, std::nullopt), std::nullopt};
    if (progress_known_) {
      // At a replaced map, a key handled after the replacement may have come
      // out as another letter.
      const std::size_t seen = end.stop == TypingStop::map_changed ? read_before_change_ : typing_read_;
      end.handled = std::min(seen, typing_taken_);
    }
    typing_ = false;
    idle_.notify_all();
    announced_.clear();
    key_pings_sent_.clear();
    let_keyboard_back();
    XSync(display_, False);
    return end;
  }

  bool keyboard_has_key(std::uint16_t vk) override {
    std::lock_guard lock(mutex_);
    find_spare_keycodes();  // our own bindings as the map is now do not count
    return mapped_key(keysym_for_vk(vk)).has_value();
  }

  bool keyboard_held_elsewhere() override {
    std::lock_guard lock(mutex_);
    if (probe_window_ == None) probe_window_ = gtk::create_grab_probe_window(display_);
    return gtk::keyboard_held_by_another_client(display_, probe_window_);
  }

  // The user's presses are watched as raw events on this connection: they
  // come in the order in which the server takes keys, ours included, and a
  // round trip brings every one it took before. The hold is a grab of the
  // server, which takes no other program's request meanwhile (xdotool's
  // keys, an on-screen keyboard's); the keyboards of the server's own
  // devices still reach programs.
  void watch_user_input() override {
    std::lock_guard lock(mutex_);
    if (xi_opcode_ < 0) return;
    test_devices_ = test_device_ids();
    presses_ = {};
    watching_presses_ = true;
    select_raw_events();
    XSync(display_, False);
  }

  bool hold_user_input() override {
    std::lock_guard lock(mutex_);
    holding_ = true;
    held_since_ = Clock::now();
    XGrabServer(display_);
    XSync(display_, False);
    if (!watching_presses_) return false;
    take_raw_presses();
    // Programs' input counts as the user's only where the tests say so
    // (as for the input hooks); ours never does.
    return presses_.users > 0 || (programs_input_is_users_ && presses_.programs > presses_.own);
  }

  void let_user_input_go() override {
    std::lock_guard lock(mutex_);
    if (std::exchange(holding_, false)) XUngrabServer(display_);
    if (std::exchange(watching_presses_, false)) {
      select_raw_events();
      XSync(display_, False);
      take_raw_presses();  // the last ones, dropped
    }
    XFlush(display_);
  }

  Clipboard& clipboard() override { return *clipboard_; }
  Clipboard* primary_selection() override { return primary_.get(); }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  // The window with the focus, as the window manager sees it. Needs the lock.
  Window active_window() {
    bool wm_running = false;
    {
      X11ErrorTrap trap(display_);
      wm_running = gtk::window_manager_running(display_, root_) && trap.ok();
    }
    if (wm_running) return window_property(root_, "_NET_ACTIVE_WINDOW");
    // Without a window manager the active-window property may be stale.
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    return top_level(focus);
  }

  // A window named by a property of type WINDOW; None when absent or gone.
  Window window_property(Window window, const char* name) {
    X11ErrorTrap trap(display_);
    const auto values = gtk::cardinal_property(display_, window, name, XA_WINDOW);
    return trap.ok() && !values.empty() ? static_cast<Window>(values[0]) : None;
  }

  std::optional<std::string> string_property(Window window, Atom property, Atom type_wanted) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> result;
    if (XGetWindowProperty(display_, window, property, 0, 4096, False, type_wanted, &type, &format, &count, &after,
                           &data) == Success &&
        data && type == type_wanted && format == 8)
      result = std::string(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return result;
  }

  Window parent(Window window) {
    X11ErrorTrap trap(display_);
    Window root = None, parent_window = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root, &parent_window, &children, &count)) parent_window = None;
    if (children) XFree(children);
    return parent_window;
  }

  // Whether `window` is `ancestor` or lies inside it.
  bool within(Window window, Window ancestor) {
    if (window == None || window == PointerRoot || ancestor == None) return false;
    for (Window w = window; w != None && w != root_; w = parent(w))
      if (w == ancestor) return true;
    return false;
  }

  Window top_level(Window window) {
    for (Window up = parent(window); up != None && up != root_; up = parent(window)) window = up;
    return window;
  }

  static std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  // One level of a spare keycode: the first is typed plainly, the second
  // with Shift.
  struct SpareSlot {
    KeyCode code;
    int level;
    KeySym symbol;
    Clock::time_point pressed;
  };

  // The characters that our slots of a keycode hold, by level.
  std::array<KeySym, 2> chars_of(KeyCode code) const {
    std::array<KeySym, 2> chars{NoSymbol, NoSymbol};
    for (const SpareSlot& slot : spare_)
      if (slot.code == code) chars[static_cast<std::size_t>(slot.level)] = slot.symbol;
    return chars;
  }

  // The key type of a spare keycode: one level for a single character, else
  // two, the second with Shift. Neither takes Lock, which typing holds off.
  static int type_for(const std::array<KeySym, 2>& chars) {
    return chars[1] == NoSymbol ? XkbOneLevelIndex : XkbTwoLevelIndex;
  }

  static bool is_empty(XkbDescPtr xkb, KeyCode code) {
    const KeySym* syms = XkbKeySymsPtr(xkb, code);
    return std::all_of(syms, syms + XkbKeyNumSyms(xkb, code), [](KeySym s) { return s == NoSymbol; });
  }

  // Whether the map's row of `code` is still what we bound there.
  static bool holds(XkbDescPtr xkb, KeyCode code, const std::array<KeySym, 2>& chars) {
    if (chars[0] == NoSymbol && chars[1] == NoSymbol) return false;
    if (XkbKeyNumGroups(xkb, code) != 1 || XkbKeyKeyTypeIndex(xkb, code, 0) != type_for(chars)) return false;
    for (int level = 0; level < XkbKeyGroupWidth(xkb, code, 0); ++level)
      if (XkbKeySymEntry(xkb, code, level, 0) != chars[static_cast<std::size_t>(level)]) return false;
    return true;
  }

  // The keycodes to bind characters to, as the map is now: those it leaves
  // empty and those that still hold what we bound there. One that another
  // program has bound since is its own, and left alone. Two slots to each,
  // the second on the Shift level; what a slot holds and when it was last
  // pressed carry over.
  void find_spare_keycodes() {
    std::vector<SpareSlot> found;
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    for (int code = xkb ? xkb->max_key_code : 0; xkb && code >= xkb->min_key_code; --code) {
      const auto key = static_cast<KeyCode>(code);
      std::array<SpareSlot, 2> slots{SpareSlot{key, 0, NoSymbol, {}}, SpareSlot{key, 1, NoSymbol, {}}};
      for (const SpareSlot& known : spare_)
        if (known.code == key) slots[static_cast<std::size_t>(known.level)] = known;
      if (!holds(xkb, key, chars_of(key))) {
        if (!is_empty(xkb, key)) continue;
        for (SpareSlot& slot : slots) slot.symbol = NoSymbol;
      }
      found.insert(found.end(), slots.begin(), slots.end());
    }
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    spare_ = std::move(found);
    note_bindings(false);  // a binding of ours that another program replaced is no longer ours
  }

  // The level that a key of `type` gives with `mods` in effect.
  static int level_of(const XkbKeyTypeRec& type, unsigned mods) {
    const unsigned relevant = mods & type.mods.mask;
    for (int i = 0; i < type.map_count; ++i)
      if (type.map[i].active && type.map[i].mods.mask == relevant) return type.map[i].level;
    return 0;
  }

  // Our keys go out as if the user held no key and had no lock on, as a
  // typing person has it, and the keyboard is the user's again afterwards.
  // Programs read a key with the modifiers of its event, each by its own
  // rules (GTK capitalizes a key whose levels give the same small letter
  // under Caps Lock; a locked or held Shift gives every key its second
  // level; a held Ctrl makes a shortcut of it), and an event carries the
  // state it was pressed in: so none of them reads our keys with the
  // user's, however late it gets to them. Calls nest.
  void hold_keyboard_plain() {
    if (plain_holds_++ > 0) return;
    forget_keys_let_go_of();
    keep_keyboard_plain();
  }
  void let_keyboard_back() {
    if (plain_holds_ == 0 || --plain_holds_ > 0) return;
    // A modifier key let go of alone unlocks its modifier (Shift unlocks
    // Shift Lock). The user's was not alone (the dictation key's release
    // came after it), nor is the one pressed back once a Shift key that
    // is up has been tapped: Shift alone does nothing in programs.
    if (press_keys_back() && users_locks_) {
      std::array<char, 32> down{};
      XQueryKeymap(display_, down.data());
      const std::vector<KeyCode> shifts = shift_keys();
      const auto up = std::find_if(shifts.begin(), shifts.end(), [&](KeyCode code) { return !is_down(down, code); });
      if (up != shifts.end()) tap(*up);
    }
    if (users_locks_) XkbLockModifiers(display_, XkbUseCoreKbd, users_locks_, users_locks_);
    if (users_latches_) XkbLatchModifiers(display_, XkbUseCoreKbd, users_latches_, users_latches_);
    users_locks_ = users_latches_ = 0;
  }

  // Presses back the modifier keys let go of that are still held: the
  // user's while the user holds them, a program's (an on-screen keyboard's
  // Shift) while it has not let go of it. Whether it pressed any.
  bool press_keys_back() {
    if (released_.empty()) return false;
    // No other program's switch of group comes between the looks below and
    // is taken for ours.
    XGrabServer(display_);
    const std::bitset<256> users = keys_held_by_user();
    const std::bitset<256> let_go = keys_let_go_by_programs();
    const int group = active_group();
    bool pressed = false;
    for (const Released& key : std::exchange(released_, {})) {
      if (key.users ? !users[key.code] : let_go[key.code]) continue;
      ++own_key_presses_pending;
      xtest_key(key.code, true);
      if (key.users) pressed_back_.push_back(key.code);
      pressed = true;
    }
    stop_watching_releases();
    let_go_check_at_ = Clock::now() + kLetGoPoll;
    idle_.notify_all();
    // Pressed in another order than the user's, they may switch the
    // group (Alt+Shift where that switches layouts).
    if (active_group() != group) XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
    ungrab_server();
    return pressed;
  }

  // Presses or releases a key on the test device.
  void xtest_key(KeyCode code, bool down) {
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    if (!down && watching_releases_) --releases_by_programs_[code];
    if (down && watching_presses_) ++presses_.own;
  }

  // Ends a grab of the server, unless the user's input is held: that grab
  // lasts until let_user_input_go.
  void ungrab_server() {
    if (!holding_) XUngrabServer(display_);
  }

  // A program's key that we let go of is watched from then on: whether the
  // program lets go of it meanwhile shows only in the raw release that the
  // test device reports for it (the key is up already).
  void watch_releases_of(KeyCode code) {
    if (xi_opcode_ < 0) return;
    if (!watching_releases_) {
      xtest_keyboard_ = xtest_keyboard_id();
      watching_releases_ = true;
      select_raw_events();
    }
    releases_by_programs_[code] = 0;
  }

  // The watched keys that a program has let go of since we did.
  std::bitset<256> keys_let_go_by_programs() {
    std::bitset<256> let_go;
    if (!watching_releases_) return let_go;
    XSync(display_, False);
    take_raw_releases();
    for (std::size_t code = 0; code < let_go.size(); ++code)
      if (releases_by_programs_[code] > 0) let_go.set(code);
    return let_go;
  }

  void stop_watching_releases() {
    if (!watching_releases_) return;
    watching_releases_ = false;
    select_raw_events();
    XSync(display_, False);
    take_raw_releases();
  }

  // Raw events on our connection: key releases while programs' keys are
  // watched, presses of keys and buttons while the user's input is.
  void select_raw_events() {
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    if (watching_releases_) XISetMask(bits.data(), XI_RawKeyRelease);
    if (watching_presses_) {
      XISetMask(bits.data(), XI_RawKeyPress);
      XISetMask(bits.data(), XI_RawButtonPress);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(display_, root_, &mask, 1);
  }

  // Counts the raw presses that have come, by the kind of device they come
  // from; the wheel's steps (buttons 4 to 7) are no presses.
  void take_raw_presses() {
    XEvent event;
    while (XCheckIfEvent(display_, &event, is_raw_press, reinterpret_cast<XPointer>(&xi_opcode_))) {
      if (!XGetEventData(display_, &event.xcookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      const bool wheel = event.xcookie.evtype == XI_RawButtonPress && raw->detail >= 4 && raw->detail <= 7;
      const bool programs = std::find(test_devices_.begin(), test_devices_.end(), raw->sourceid) != test_devices_.end();
      if (!wheel) ++(programs ? presses_.programs : presses_.users);
      XFreeEventData(display_, &event.xcookie);
    }
  }

  // Counts the raw releases from the test device that have come, each
  // against one of ours.
  void take_raw_releases() {
    XEvent event;
    while (XCheckIfEvent(display_, &event, is_raw_release, reinterpret_cast<XPointer>(&xi_opcode_))) {
      if (!XGetEventData(display_, &event.xcookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      if (raw->sourceid == xtest_keyboard_ && raw->detail >= 0 && raw->detail < 256) ++releases_by_programs_[raw->detail];
      XFreeEventData(display_, &event.xcookie);
    }
  }

  // The keyboards and pointers of the X test extension: programs' input.
  std::vector<int> test_device_ids() {
    std::vector<int> ids;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; devices && i < count; ++i)
      if (devices[i].name && std::strstr(devices[i].name, " XTEST ")) ids.push_back(devices[i].deviceid);
    if (devices) XIFreeDeviceInfo(devices);
    return ids;
  }

  // The keyboard of the X test extension that our keys come from.
  int xtest_keyboard_id() {
    int count = 0, id = -1;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; devices && i < count && id < 0; ++i)
      if (devices[i].use == XISlaveKeyboard && devices[i].name && std::strstr(devices[i].name, " XTEST ")) id = devices[i].deviceid;
    if (devices) XIFreeDeviceInfo(devices);
    return id;
  }

  // Lifts the locks and latches that change what keys give (Caps Lock,
  // Shift Lock, a level-three lock; Num Lock changes only the keypad, which
  // we never press) and lets go of the modifier keys held down, noting
  // each to give back. Again before each run of typed keys: a modifier the
  // user presses while we type is let go of as well.
  void keep_keyboard_plain() {
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) (void)keep_keyboard_plain(state);
  }
  // The same from `state`, read just before; whether it let go of keys.
  bool keep_keyboard_plain(const XkbStateRec& state) {
    if (const unsigned locks = state.locked_mods & ~XkbKeysymToModifiers(display_, XK_Num_Lock)) {
      XkbLockModifiers(display_, XkbUseCoreKbd, locks, 0);
      users_locks_ |= locks;
    }
    if (state.latched_mods) {
      XkbLatchModifiers(display_, XkbUseCoreKbd, state.latched_mods, 0);
      users_latches_ |= state.latched_mods;
    }
    if (!state.base_mods && !state.base_group) return false;
    release_held_modifiers();
    return true;
  }

  // Lets go of the keys held down, other than ours, that set modifiers or
  // the group while held (Shift, Ctrl, Alt, Super, AltGr...), as
  // `xdotool --clearmodifiers` does: a release from the test device takes
  // the key up for programs whichever device holds it.
  void release_held_modifiers() {
    std::array<char, 32> down{};
    XQueryKeymap(display_, down.data());
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd);
    if (!xkb) return;
    const std::bitset<256> users = keys_held_by_user();
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const auto key = static_cast<KeyCode>(code);
      if (!is_down(down, key) || own_down_[key] || !sets_modifiers_while_held(xkb, key)) continue;
      if (!users[key]) watch_releases_of(key);
      xtest_key(key, false);
      released_.push_back({key, users[key]});
      std::erase(pressed_back_, key);  // up on the test device too now
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  static bool is_down(const std::array<char, 32>& keys, KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }

  static bool sets_modifiers_while_held(XkbDescPtr xkb, KeyCode code) {
    if (!XkbKeyHasActions(xkb, code)) return false;
    const XkbAction* actions = XkbKeyActionsPtr(xkb, code);
    return std::any_of(actions, actions + XkbKeyNumActions(xkb, code), [](const XkbAction& a) {
      return a.type == XkbSA_SetMods || a.type == XkbSA_LatchMods || a.type == XkbSA_SetGroup ||
             a.type == XkbSA_LatchGroup;
    });
  }

  // A key pressed back for the user and let go of by the user since stays
  // down on the test device while it is up for programs: the server would
  // take the next press of it from that device (ours, xdotool's, an
  // on-screen keyboard's) for a repeat and drop it. Its release from the
  // test device changes nothing that programs see.
  void forget_keys_let_go_of() {
    if (pressed_back_.empty()) return;
    std::array<char, 32> down{};
    XQueryKeymap(display_, down.data());
    std::erase_if(pressed_back_, [&](KeyCode code) {
      if (is_down(down, code)) return false;
      xtest_key(code, false);
      return true;
    });
    XFlush(display_);
  }

  // The keys that the keyboards of the user hold down (those of the X test
  // extension's devices are programs' keys).
  std::bitset<256> keys_held_by_user() {
    std::bitset<256> down;
    X11ErrorTrap trap(display_);  // a device may go away meanwhile
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; devices && i < count; ++i) {
      if (devices[i].use != XISlaveKeyboard ||
          (devices[i].name != nullptr && std::strstr(devices[i].name, " XTEST ") != nullptr))
        continue;
      XDevice* device = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid));
      if (!device) continue;
      if (XDeviceState* state = XQueryDeviceState(display_, device)) {
        XInputClass* item = state->data;
        for (int c = 0; c < state->num_classes; ++c) {
          if (item->c_class == KeyClass) {
            const auto* keys = reinterpret_cast<const XKeyState*>(item);
            for (int code = 0; code < std::min<int>(keys->num_keys, 256); ++code)
              if ((keys->keys[code / 8] >> (code % 8)) & 1) down.set(static_cast<std::size_t>(code));
          }
          item = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(item) + item->length);
        }
        XFreeDeviceState(state);
      }
      XCloseDevice(display_, device);
    }
    if (devices) XIFreeDeviceInfo(devices);
    return down;
  }

  // Typed keys go out in runs, each after a look at the modifiers (one
  // that the user has pressed since is let go of) and, under a server
  // grab, at the focus: no program can move the focus between the look and
  // the keys (the window manager takes a click in once the grab is over),
  // so none of our keys reaches a window that the user has clicked into
  // meanwhile. A run ends before every wait for the program. False,
  // sending nothing, once the focus has left the window typing began in.
  bool start_run() {
    if (!typing_ || run_open_) return true;
    if (stop_requested_) {
      stop_ = TypingStop::ending;
      return false;
    }
    // An answer that has come was sent before the looks below.
    note_key_answers();
    if (key_pings_) run_trap_.emplace(display_);  // a ping to a window gone meanwhile fails
    const XkbStateRec before = grab_once_new_modifiers_let_go();
    run_open_ = true;
    const bool let_go = keep_keyboard_plain(before);
    // These look after a round trip under the grab: every change made
    // before it has been told. Keys with no window of the focus to go to
    // would be lost.
    if (typed_into_ == None) {
      stop_ = TypingStop::no_window;
    } else if (!focus_in_typing_window()) {
      stop_ = window_gone() ? TypingStop::window_closed : TypingStop::focus_moved;
    } else if (map_replaced()) {
      stop_ = TypingStop::map_changed;
    } else {
      read_before_change_ = typing_read_;
      const XkbStateRec state = let_go ? plain_state() : before;
      residual_mods_ = state.base_mods;
      // The group may have been switched since the last run: keys of the
      // map give what they give in the group now, which no other program
      // can switch until the run ends.
      find_direct_keys(state);
      return true;
    }
    end_run();
    return false;
  }

  XkbStateRec plain_state() {
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) state = XkbStateRec{};
    return state;
  }

  // Grabs the server for a run. A modifier that someone has pressed since
  // the last run (Alt+Shift that switches the layout, a program's Shift)
  // acts as pressed: the run waits a moment for it to be let go of, and
  // goes on in the group it leaves. One held longer is let go of for our
  // keys (keep_keyboard_plain), as are those held when typing began. No
  // program's key comes between the last look and the grab.
  // Returns the keyboard's state as the grab found it.
  XkbStateRec grab_once_new_modifiers_let_go() {
    const auto until = Clock::now() + kModifierLetGoWait;
    for (;;) {
      XGrabServer(display_);
      const XkbStateRec state = plain_state();
      const bool pressed = (state.base_mods & ~residual_mods_) != 0 || state.base_group != 0;
      if (!pressed || own_down_.any() || stop_requested_ || Clock::now() >= until) return state;
      ungrab_server();
      XFlush(display_);
      std::this_thread::sleep_for(kLetGoPoll);
    }
  }

  // Whether another program has replaced the keyboard map since typing
  // began (a switch of layout loads a new map). Its keys then give other
  // characters, and our bindings may be gone. A notice alone does not
  // tell: the server also sends one whenever keys come from another device
  // than the last ones (ours after the user's), with the same map.
  bool map_replaced() {
    if (take_map_notices() && map_rows() != typing_map_) map_replaced_ = true;
    return map_replaced_;
  }

  // Takes the notices of keyboard-map changes that have arrived; whether
  // there were any.
  bool take_map_notices() {
    XEvent event;
    bool any = false;
    while (XCheckIfEvent(display_, &event, is_map_notice, reinterpret_cast<XPointer>(&xkb_event_))) any = true;
    return any;
  }

  // The rows of the map: for each keycode its groups, their key types and
  // its symbols.
  std::vector<KeySym> map_rows() {
    std::vector<KeySym> rows;
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return rows;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const int groups = XkbKeyNumGroups(xkb, code);
      rows.push_back(static_cast<KeySym>(groups));
      for (int group = 0; group < groups; ++group) rows.push_back(XkbKeyKeyTypeIndex(xkb, code, group));
      const KeySym* syms = XkbKeySymsPtr(xkb, code);
      rows.insert(rows.end(), syms, syms + XkbKeyNumSyms(xkb, code));
    }
    XkbFreeKeyboard(xkb, 0, True);
    return rows;
  }
  void end_run() {
    if (!run_open_) return;
    run_open_ = false;
    ungrab_server();
    run_trap_.reset();
  }

  // Whether the focus is in the window it was in at begin_typing (in the
  // same top-level window: a program may move it between its own).
  bool focus_in_typing_window() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == typing_focus_) return true;
    if (focus == None || focus == PointerRoot || typing_top_ == None || typing_top_ == PointerRoot ||
        top_level(focus) != typing_top_)
      return false;
    typing_focus_ = focus;
    return true;
  }

  // Writes the keycodes' rows as their slots hold them in one keyboard-map
  // change, made through XKB so that every program hears of it at once: no
  // symbol leaves a keycode empty. The map is read just before, so that
  // other keys in the range of the change keep what they have.
  //
  // Under a grab of the server, so that the notices of the change that
  // arrive are those of ours alone, and another program's change before it
  // is told apart.
  void bind(std::vector<KeyCode> codes) {
    if (codes.empty()) return;
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    const bool grabbed = run_open_;
    if (!grabbed) XGrabServer(display_);
    XSync(display_, False);
    if (typing_) (void)map_replaced();
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) {
      if (!grabbed) ungrab_server();
      return;
    }
    XkbMapChangesRec changes{};
    int first = 255, last = 0;
    for (KeyCode code : codes) {
      const std::array<KeySym, 2> chars = chars_of(code);
      int types[XkbNumKbdGroups] = {type_for(chars)};
      // Emptied first: changing the width of a key that has symbols makes
      // Xlib copy its actions, which a map read without them lacks.
      XkbChangeTypesOfKey(xkb, code, 0, XkbGroup1Mask, types, &changes);
      if (chars[0] != NoSymbol || chars[1] != NoSymbol) {
        XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, types, &changes);
        const int width = xkb->map->types[types[0]].num_levels;
        KeySym* syms = XkbResizeKeySyms(xkb, code, width);
        for (int level = 0; syms && level < width; ++level) syms[level] = chars[static_cast<std::size_t>(level)];
      }
      first = std::min<int>(first, code);
      last = std::max<int>(last, code);
    }
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(first);
    changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
    // Noted before they are in the map, and forgotten once they are gone.
    note_bindings(true);
    XkbChangeMap(display_, xkb, &changes);
    XkbFreeKeyboard(xkb, 0, True);
    XSync(display_, False);
    (void)take_map_notices();
    if (typing_) typing_map_ = map_rows();
    if (!grabbed) ungrab_server();
    note_bindings(false);
    XSync(display_, False);
    last_sent_ = Clock::now();
  }

  using Binding = std::tuple<KeyCode, KeySym, KeySym>;

  // Writes the bindings of our slots to the root window; with `with_noted`,
  // those noted before as well (a keycode about to change holds either).
  void note_bindings(bool with_noted) {
    std::set<Binding> bindings = with_noted ? noted_ : std::set<Binding>{};
    for (const SpareSlot& slot : spare_) {
      const std::array<KeySym, 2> chars = chars_of(slot.code);
      if (chars[0] != NoSymbol || chars[1] != NoSymbol) bindings.emplace(slot.code, chars[0], chars[1]);
    }
    if (bindings == noted_) return;
    const Atom property = XInternAtom(display_, kBindingsProperty, False);
    if (bindings.empty()) {
      XDeleteProperty(display_, root_, property);
    } else {
      std::vector<long> record;
      for (const auto& [code, first, second] : bindings)
        record.insert(record.end(), {static_cast<long>(code), static_cast<long>(first), static_cast<long>(second)});
      XChangeProperty(display_, root_, property, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(record.data()), static_cast<int>(record.size()));
    }
    noted_ = std::move(bindings);
  }

  // Empties the keycodes that an earlier run bound and left behind (it was
  // killed, or the machine lost power), where they still hold its
  // characters: a keycode bound since by another program is its own.
  void undo_bindings_left_behind() {
    std::lock_guard lock(mutex_);
    const std::vector<long> record = gtk::cardinal_property(display_, root_, kBindingsProperty, XA_CARDINAL);
    for (std::size_t i = 0; i + 2 < record.size(); i += 3)
      noted_.emplace(static_cast<KeyCode>(record[i]), static_cast<KeySym>(record[i + 1]),
                     static_cast<KeySym>(record[i + 2]));
    if (noted_.empty()) return;
    std::vector<KeyCode> left;
    if (XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
      for (const auto& [code, first, second] : noted_)
        if (code >= xkb->min_key_code && code <= xkb->max_key_code && holds(xkb, code, {first, second}))
          left.push_back(code);
      XkbFreeKeyboard(xkb, 0, True);
    }
    bind(left);  // no slot of ours holds a character yet: they are emptied
    note_bindings(false);
    XSync(display_, False);
    if (!left.empty())
      log_message(fmt::format("[insert] undid {} key bindings that an earlier run left in the keyboard map", left.size()));
  }

  // A key to press and the keyboard group to press it in, when that is not
  // the group in effect.
  struct Press {
    KeyCode code = 0;
    std::optional<int> group;
  };

  // The keycode that gives `symbol` on the first level of a group, the
  // group in effect first; where the map has none, a spare keycode bound to
  // it on its first level (Shift would change the shortcut: Ctrl+Shift+V is
  // not Ctrl+V to a terminal). None when there is neither, or for a modifier
  // missing from the map (a binding would not make it act as one).
  std::optional<Press> key_for(KeySym symbol) {
    if (symbol == NoSymbol) return std::nullopt;
    if (auto press = mapped_key(symbol)) return press;
    if (IsModifierKey(symbol)) return std::nullopt;
    if (auto code = spare_keycode_for(symbol)) return Press{*code, std::nullopt};
    return std::nullopt;
  }

  // The key at the position of a set-1 scan code on a US keyboard, found by
  // its XKB name, in the group in effect.
  std::optional<Press> key_at_position(std::uint16_t scan) {
    const auto named = std::find_if(kKeyNames.begin(), kKeyNames.end(), [&](const auto& k) { return k.first == scan; });
    if (named == kKeyNames.end()) return std::nullopt;
    XkbDescPtr xkb = XkbGetMap(display_, 0, XkbUseCoreKbd);
    if (!xkb) return std::nullopt;
    std::optional<Press> found;
    if (XkbGetNames(display_, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
      for (int code = xkb->min_key_code; code <= xkb->max_key_code && !found; ++code) {
        const char* name = xkb->names->keys[code].name;
        if (std::string_view(name, strnlen(name, XkbKeyNameLength)) == named->second)
          found = Press{static_cast<KeyCode>(code), std::nullopt};
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return found;
  }

  std::optional<Press> mapped_key(KeySym symbol) {
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return std::nullopt;
    const int active = active_group();
    std::optional<Press> found;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      // Bindings of our own are found where their time of use is kept.
      if (is_spare(static_cast<KeyCode>(code))) continue;
      // A key with fewer groups wraps the group in effect into its own.
      const int groups = XkbKeyNumGroups(xkb, code);
      for (int group = 0; group < groups; ++group) {
        if (XkbKeySymEntry(xkb, code, 0, group) != symbol) continue;
        if (group == active % groups) {
          found = Press{static_cast<KeyCode>(code), std::nullopt};
          break;
        }
        if (!found) found = Press{static_cast<KeyCode>(code), group};
      }
      if (found && !found->group) break;
    }
    XkbFreeKeyboard(xkb, 0, True);
    return found;
  }

  int active_group() {
    XkbStateRec state{};
    return XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.locked_group : 0;
  }

  // The characters that keys of the map `xkb` give without Shift in the
  // group of `state` and with its locks (as typing leaves them: Num Lock at
  // most): the space bar, the letters of the group in use. Typing presses
  // those keys as the user would.
  std::map<KeySym, KeyCode> plain_keys(XkbDescPtr xkb, const XkbStateRec& state) {
    std::map<KeySym, KeyCode> keys;
    if (!xkb) return keys;
    const unsigned locks = state.locked_mods;
    const int active = state.locked_group;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const int groups = XkbKeyNumGroups(xkb, code);
      if (groups == 0 || is_spare(static_cast<KeyCode>(code))) continue;
      const int group = active % groups;
      if (level_of(*XkbKeyKeyType(xkb, code, group), locks) != 0) continue;
      const KeySym symbol = XkbKeySymEntry(xkb, code, 0, group);
      if (symbol != NoSymbol) keys.try_emplace(symbol, static_cast<KeyCode>(code));
    }
    return keys;
  }

  // A keycode that the map gives Shift on, to reach the second level of
  // spare keycodes with; none when the map has no Shift key.
  std::optional<KeyCode> shift_key() {
    const std::vector<KeyCode> keys = shift_keys();
    if (keys.empty()) return std::nullopt;
    return keys.front();
  }
  std::vector<KeyCode> shift_keys() {
    std::vector<KeyCode> found;
    XModifierKeymap* modifiers = XGetModifierMapping(display_);
    if (!modifiers) return found;
    for (int i = 0; i < modifiers->max_keypermod; ++i) {
      const KeyCode code = modifiers->modifiermap[ShiftMapIndex * modifiers->max_keypermod + i];
      if (code == 0) continue;
      int per_code = 0;
      KeySym* row = XGetKeyboardMapping(display_, code, 1, &per_code);
      if (row && per_code > 0 && (row[0] == XK_Shift_L || row[0] == XK_Shift_R)) found.push_back(code);
      if (row) XFree(row);
    }
    XFreeModifiermap(modifiers);
    return found;
  }

  bool is_spare(KeyCode code) const {
    return std::any_of(spare_.begin(), spare_.end(), [&](const SpareSlot& s) { return s.code == code; });
  }

  // The slot of `levels` levels that holds `symbol`, if one does.
  SpareSlot* bound_slot(KeySym symbol, int levels) {
    const auto slot = std::find_if(spare_.begin(), spare_.end(),
                                   [&](const SpareSlot& s) { return s.level < levels && s.symbol == symbol; });
    return slot == spare_.end() ? nullptr : &*slot;
  }

  // A spare keycode bound to `symbol` on its first level, as typing binds
  // characters.
  std::optional<KeyCode> spare_keycode_for(KeySym symbol) {
    if (!bind_for_round({symbol}, 1)) return std::nullopt;
    SpareSlot* slot = bound_slot(symbol, 1);
    if (!slot) return std::nullopt;
    slot->pressed = Clock::now();
    return slot->code;
  }

  // Presses or releases a key, as one of our own presses.
  void fake_key(KeyCode code, bool down) {
    if (down) ++own_key_presses_pending;
    xtest_key(code, down);
    own_down_.set(code, down);
    last_sent_ = Clock::now();
  }

  void tap(KeyCode code) {
    fake_key(code, true);
    fake_key(code, false);
  }

  // Types a character by its key (`mark`: where its records end).
  void press_character(KeyCode code, std::size_t mark) {
    fake_key(code, true);
    key_sent(mark);
    fake_key(code, false);
  }

  // The keys of the map that type characters as they are, for the group of
  // `state` and its locks as typing leaves them. The group is read once,
  // for the keys found with it: a switch between two reads would give the
  // keys of one group for the other. While typing, under the grab of the
  // run that presses them; the map itself is read before (a map replaced
  // meanwhile stops typing).
  void find_direct_keys(XkbStateRec state) {
    state.locked_mods &= XkbKeysymToModifiers(display_, XK_Num_Lock);
    direct_ = plain_keys(direct_map_.get(), state);
  }

  // Types the characters: those that a key of the map gives without Shift
  // by that key, the others through spare keycodes bound to their keysyms.
  // Returns how many it typed: fewer than all when no spare keycode is left
  // for one, or when the focused program fell behind our keys (see
  // bind_for_round).
  //
  // Programs look a key up in the keyboard map as it is when they get to
  // the event, not as it was when the key was pressed. So the keycodes are
  // bound for as long a stretch of the text as they can type (the whole
  // text that begin_typing announced, where they hold its characters),
  // keeping the bindings that the stretch uses. With a Shift key in the map
  // each keycode holds two characters, so that most texts need a single
  // binding.
  std::size_t type_characters(const std::vector<char32_t>& text, const std::vector<std::size_t>& ends) {
    if (text.empty()) return 0;
    direct_map_.reset(XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    // Typing finds the keys as each run begins (start_run).
    if (!typing_ || run_open_) find_direct_keys(plain_state());
    const std::map<KeySym, KeyCode>& direct = direct_;
    const std::optional<KeyCode> shift = shift_key();
    const int levels = shift ? 2 : 1;
    // These characters, and those announced to follow them.
    std::vector<KeySym> symbols;
    for (char32_t c : text) symbols.push_back(keysym_for(c));
    const bool announced = announced_at_ + symbols.size() <= announced_.size() &&
                           std::equal(symbols.begin(), symbols.end(), announced_.begin() + announced_at_);
    if (announced) symbols.assign(announced_.begin() + announced_at_, announced_.end());
    // Shift stays down over a run of second-level characters, and is up
    // for every other key.
    bool shifted = false;
    const auto hold_shift = [&](bool down) {
      if (shifted == down) return;
      fake_key(*shift, down);
      shifted = down;
    };
    std::size_t typed = 0;
    for (; typed < text.size(); ++typed) {
      if (!start_run()) break;
      if (const auto key = direct.find(symbols[typed]); key != direct.end()) {
        hold_shift(false);
        press_character(key->second, ends[typed]);
        continue;
      }
      SpareSlot* slot = bound_slot(symbols[typed], levels);
      if (!slot) {
        hold_shift(false);
        if (!bind_for_round(stretch_needs(symbols, typed, direct, levels), levels)) {
          stop_ = not_caught_up();
          break;
        }
        if (!start_run()) break;
        slot = bound_slot(symbols[typed], levels);
        if (!slot) break;
      }
      hold_shift(slot->level == 1);
      press_character(slot->code, ends[typed]);
      slot->pressed = Clock::now();
    }
    hold_shift(false);
    if (announced) announced_at_ += typed;
    XSync(display_, False);
    return typed;
  }

  // The characters of the longest stretch of `symbols` from `from` on that
  // the slots of `levels` levels can hold, those of keys of the map aside.
  std::vector<KeySym> stretch_needs(const std::vector<KeySym>& symbols, std::size_t from,
                                    const std::map<KeySym, KeyCode>& direct, int levels) const {
    const auto slots = static_cast<std::size_t>(
        std::count_if(spare_.begin(), spare_.end(), [&](const SpareSlot& s) { return s.level < levels; }));
    std::vector<KeySym> needed;
    for (std::size_t i = from; i < symbols.size(); ++i) {
      if (direct.contains(symbols[i]) || std::find(needed.begin(), needed.end(), symbols[i]) != needed.end()) continue;
      if (needed.size() == slots) break;
      needed.push_back(symbols[i]);
    }
    return needed;
  }

  // Binds each of `needed` (as many as the slots of `levels` levels hold)
  // to a slot of a spare keycode, taking slots whose characters are not
  // needed: unbound ones, those pressed longest ago and first levels first.
  //
  // The map changes only once the focused program has read every key typed
  // so far: it would read a key typed before the change with the changed
  // map, and Xlib forgets a change noticed while it is reloading the map
  // for an earlier one. The first key that needs the change is typed once
  // the program has read the change. False, when the program does not get
  // there within the limit: nothing more may be typed.
  bool bind_for_round(const std::vector<KeySym>& needed, int levels) {
    for (;;) {
      find_spare_keycodes();
      const auto is_needed = [&](KeySym s) { return std::find(needed.begin(), needed.end(), s) != needed.end(); };
      std::vector<std::size_t> free;
      for (std::size_t i = 0; i < spare_.size(); ++i)
        if (spare_[i].level < levels && !is_needed(spare_[i].symbol)) free.push_back(i);
      std::sort(free.begin(), free.end(), [&](std::size_t a, std::size_t b) {
        return std::tuple(spare_[a].symbol != NoSymbol, spare_[a].pressed, spare_[a].level) <
               std::tuple(spare_[b].symbol != NoSymbol, spare_[b].pressed, spare_[b].level);
      });
      std::vector<std::pair<std::size_t, KeySym>> changes;
      auto next = free.begin();
      for (KeySym symbol : needed) {
        if (bound_slot(symbol, levels) || next == free.end()) continue;
        // A character on a level out of reach (a shortcut's key must not
        // need Shift) moves: no character is bound twice.
        for (std::size_t i = 0; i < spare_.size(); ++i)
          if (spare_[i].symbol == symbol) changes.emplace_back(i, NoSymbol);
        changes.emplace_back(*next++, symbol);
      }
      if (changes.empty()) return true;
      if (last_sent_ > read_through_) {
        Clock::time_point last_press{};
        for (const auto& [slot, symbol] : changes) last_press = std::max(last_press, spare_[slot].pressed);
        if (!keys_read(last_press)) return false;
        continue;  // the map may have changed meanwhile
      }
      std::vector<KeyCode> rebound;
      for (const auto& [slot, symbol] : changes) {
        spare_[slot].symbol = symbol;
        rebound.push_back(spare_[slot].code);
      }
      bind(rebound);
      return map_read();
    }
  }

  enum class Read { yes, unknown, no };

  // Whether the program of `window` has handled everything we sent it so far
  // (keys, keyboard-map changes), waiting up to `limit` for it: as its answer
  // to a ping tells, or for a program that takes no pings, its being quiet
  // (X11Quiet), and for one that hands its keys to an input method, its
  // being quiet together with the input method; unknown when neither can
  // tell.
  Read has_read_all(Window window, std::chrono::milliseconds limit) {
    end_run();  // the program cannot answer while the server is grabbed
    // Nor while the user's input is held; it reads what we send in its
    // order all the same.
    if (window == None || holding_) return Read::unknown;
    XSync(display_, False);  // our keys are out before the ping
    // The window that typing goes to was found at its start to take no pings.
    const bool no_pings = typing_ && window == typed_into_ && !key_pings_;
    const std::span<const std::uint32_t> helpers =
        window == input_method_window_ ? std::span<const std::uint32_t>(input_method_) : std::span<const std::uint32_t>();
    Read read = no_pings || !helpers.empty() ? Read::unknown : ping_answered(window, limit);
    if (read == Read::unknown) read = quiet_after(window, limit, helpers);
    if (read != Read::unknown && typing_) progress_known_ = true;
    return read;
  }

  // The processes of the input method that the program of `window` hands
  // its keys to; none where it reads them itself.
  std::vector<std::uint32_t> input_method_of(Window window) {
    if (window == None || !quiet_ || !has_xres_) return {};
    X11ErrorTrap trap(display_);
    const Window server = input_method_server(display_, client_process(display_, window));
    const std::uint32_t pid = server == None ? 0 : client_process(display_, server);
    if (pid == 0) return {};
    return quiet_->input_method_processes(pid);
  }

  // One that let a ping go unanswered for a whole limit is not waited for
  // again for as long, while that ping stays unanswered; then it is asked
  // again.
  Read ping_answered(Window window, std::chrono::milliseconds limit) {
    if (!ping_) return Read::unknown;
    // A ping to a window that is gone tells nothing of the window that has
    // its id now.
    if (silent_ && silent_->ping.window == window && ping_->went_away(window, silent_->ping.number)) silent_.reset();
    if (pending_ && pending_->window == window && ping_->went_away(window, pending_->number)) pending_.reset();
    if (silent_ && silent_->ping.window == window) {
      if (!ping_->answered(window, silent_->ping.number, std::chrono::milliseconds{0}) && Clock::now() < silent_->until)
        return Read::no;
      silent_.reset();
    }
    // A ping sent after the last thing we sent still tells.
    if (!pending_ || pending_->window != window || pending_->sent < last_sent_) {
      const auto sent = Clock::now();
      const auto number = ping_->send(window);
      if (!number) return Read::unknown;
      pending_ = Ping{window, *number, sent, typing_sent_};
    }
    if (!answered_in_time(window, pending_->number, limit)) {
      if (limit.count() > 0 && !stopping_typing()) silent_ = Unanswered{*pending_, Clock::now() + limit};
      return Read::no;
    }
    note_read(pending_->sent, pending_->mark);
    return Read::yes;
  }

  // Whether the ping was answered within `limit` (see wait_end); false at
  // once when the window is gone.
  bool answered_in_time(Window window, long number, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    for (;;) {
      const auto end = wait_end(start, limit);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (ping_->answered(window, number, std::clamp(left, std::chrono::milliseconds{0}, kStopPoll))) return true;
      if (Clock::now() >= wait_end(start, limit) || ping_->went_away(window, number)) return false;
    }
  }

  // The program is ending while we type.
  bool stopping_typing() const { return typing_ && stop_requested_; }

  // When a wait for the program begun at `start` ends: after `limit`; once
  // the program is ending, at once, but for the wait at the end of typing,
  // which may take until shortly before the end.
  Clock::time_point wait_end(Clock::time_point start, std::chrono::milliseconds limit) const {
    if (!stopping_typing()) return start + limit;
    if (!catching_up_at_end_) return start;
    return std::min(start + limit, Clock::time_point(Clock::duration(ending_by_.load())));
  }

  // One that stayed busy for a whole limit is not waited for again for as
  // long, unless it has been quiet since. With `helpers`, the processes of
  // an input method that it hands its keys to: what came back to it from
  // them is read once they are quiet too.
  Read quiet_after(Window window, std::chrono::milliseconds limit, std::span<const std::uint32_t> helpers) {
    std::uint32_t pid = 0;
    if (quiet_ && has_xres_) {
      X11ErrorTrap trap(display_);
      pid = client_process(display_, window);
    }
    if (pid == 0) return Read::unknown;
    const auto sent = Clock::now();
    const std::size_t mark = typing_sent_;
    if (busy_ && busy_->pid == pid && sent < busy_->until) limit = std::chrono::milliseconds{0};
    for (;;) {
      const auto quiet = quiet_->quiet(pid, helpers);
      if (!quiet) return Read::unknown;
      if (*quiet) break;
      if (Clock::now() >= wait_end(sent, limit)) {
        if (limit.count() > 0 && !stopping_typing()) busy_ = Busy{pid, Clock::now() + limit};
        return Read::no;
      }
      std::this_thread::sleep_for(kQuietPoll);
    }
    busy_.reset();
    note_read(sent, mark);
    return Read::yes;
  }

  // The program that got our keys has handled what we sent until `sent`:
  // the records of this typing until `mark`.
  void note_read(Clock::time_point sent, std::size_t mark) {
    read_through_ = std::max(read_through_, sent);
    if (typing_) typing_read_ = std::max(typing_read_, mark);
  }

  // Takes in the answers to the pings sent after characters' keys that
  // have come.
  void note_key_answers() {
    if (key_pings_sent_.empty()) return;
    const long answered = ping_->last_answered(key_pings_sent_.front().window);
    while (!key_pings_sent_.empty() && key_pings_sent_.front().number <= answered) {
      note_read(key_pings_sent_.front().sent, key_pings_sent_.front().mark);
      key_pings_sent_.pop_front();
    }
  }

  // A character's key went down (`mark`: where its records end): it is
  // handled once the program has answered the ping sent right after it.
  void key_sent(std::size_t mark) {
    typing_sent_ = std::max(typing_sent_, mark);
    if (key_pings_ && run_open_)
      key_pings_sent_.push_back({typed_into_, ping_->send_through(display_, typed_into_), Clock::now(), mark});
  }

  // The end of typing: it went through only once the program has handled
  // every key that went out, waited for within the catch-up limit.
  void catch_up_at_end() {
    note_key_answers();
    if (stop_ == TypingStop::map_changed || typing_sent_ == 0 || (progress_known_ && typing_read_ >= typing_sent_))
      return;
    catching_up_at_end_ = true;
    const Read read = has_read_all(typed_into_, options_.catch_up_limit);
    catching_up_at_end_ = false;
    note_key_answers();
    if (read == Read::no || window_gone()) stop_ = stop_.value_or(not_caught_up());
  }

  // Why the program that got our keys did not catch up with them.
  TypingStop not_caught_up() {
    if (stopping_typing()) return TypingStop::ending;
    if (window_gone()) return TypingStop::window_closed;
    return TypingStop::fell_behind;
  }

  // Whether the window that typing went into has been destroyed.
  bool window_gone() {
    if (typed_into_ == None) return false;
    X11ErrorTrap trap(display_);
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, typed_into_, &attributes) == 0 || !trap.ok();
  }

  // Waits until the program that got our keys has read them; one whose
  // progress cannot be told gets the time it would need after
  // `last_press`, the last press of a key about to change. False when it
  // has not within the limit.
  bool keys_read(Clock::time_point last_press) {
    // While the user's input is held the program reads nothing that needs
    // the server (the map a key changed): a key pressed since the hold
    // began keeps its character until the hold ends.
    if (holding_ && last_press >= held_since_) return false;
    switch (has_read_all(typed_into_, options_.catch_up_limit)) {
      case Read::yes: return true;
      case Read::no: return false;
      case Read::unknown: break;
    }
    std::this_thread::sleep_until(last_press + options_.key_reuse_delay);
    read_through_ = std::max(read_through_, last_sent_);
    return true;
  }

  // Waits until the focused program has read the map as just changed.
  bool map_read() {
    switch (has_read_all(typed_into_, options_.catch_up_limit)) {
      case Read::yes: return true;
      case Read::no: return false;
      case Read::unknown: break;
    }
    std::this_thread::sleep_for(options_.mapping_settle);
    return true;
  }

  // Empties the keycodes that hold characters of ours; false, changing
  // nothing, while the program that got our keys has not read them all
  // (unless we are closing, or `now`).
  bool unbind_spare_keycodes(bool now = false) {
    find_spare_keycodes();
    std::vector<KeyCode> unbind;
    for (const SpareSlot& slot : spare_)
      if (slot.symbol != NoSymbol) unbind.push_back(slot.code);
    if (unbind.empty()) return true;
    if (!now && !stopping_ && last_sent_ > read_through_ &&
        has_read_all(typed_into_, std::chrono::milliseconds{0}) == Read::no)
      return false;
    for (SpareSlot& slot : spare_) slot.symbol = NoSymbol;
    bind(unbind);
    return true;
  }

  // Puts the spare keycodes back once typing has paused, and forgets the
  // keys pressed back for the user once the user has let go of them.
  void restore_when_idle() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (restore_at_ && Clock::now() >= *restore_at_) {
        restore_at_.reset();
        if (!unbind_spare_keycodes()) restore_at_ = Clock::now() + kRestoreRetry;
      }
      if (!pressed_back_.empty() && Clock::now() >= let_go_check_at_) {
        forget_keys_let_go_of();
        let_go_check_at_ = Clock::now() + kLetGoPoll;
      }
      if (stopping_) return;
      std::optional<Clock::time_point> wake = restore_at_;
      if (!pressed_back_.empty()) wake = std::min(wake.value_or(let_go_check_at_), let_go_check_at_);
      if (wake) idle_.wait_until(lock, *wake);
      else idle_.wait(lock);
    }
  }

  struct Ping {
    Window window;
    long number;
    Clock::time_point sent;
    std::size_t mark;  // the records of the typing sent before it
  };
  struct Unanswered {
    Ping ping;
    Clock::time_point until;  // not waited for again before
  };
  struct Busy {
    std::uint32_t pid;
    Clock::time_point until;  // not waited for again before
  };

  Display* display_;
  std::unique_ptr<X11Clipboard> clipboard_;
  std::unique_ptr<X11Clipboard> primary_;
  X11DeliveryOptions options_;
  std::mutex mutex_;
  Window root_ = None;
  Window probe_window_ = None;  // never mapped: asks whether the keyboard is held
  Atom wm_name_ = None, utf8_ = None;
  bool has_xres_ = false;
  std::unique_ptr<X11Ping> ping_;
  std::optional<Ping> pending_;        // the last ping sent
  std::optional<Unanswered> silent_;  // a ping left unanswered for a whole limit
  std::unique_ptr<X11Quiet> quiet_;
  std::optional<Busy> busy_;  // a process that was not quiet for a whole limit
  Clock::time_point last_sent_{};     // of our last key or keyboard-map change
  Clock::time_point read_through_{};  // the program that got our keys has read what we sent until then
  Window typed_into_ = None;
  // Typing: the window with the focus at its start, and its top-level window.
  bool typing_ = false;
  Window typing_focus_ = None, typing_top_ = None;
  bool run_open_ = false;  // the server is grabbed for a run of keys
  std::optional<X11ErrorTrap> run_trap_;
  std::optional<TypingStop> stop_;
  std::atomic<bool> stop_requested_ = false;  // the program is ending
  std::atomic<Clock::rep> ending_by_{0};      // then typing waits until this
  // How far typing got, in records since begin_typing: taken by earlier
  // send_input calls, sent (the last character's key down), seen handled
  // by the program, and seen handled at the last look at the map.
  std::size_t typing_taken_ = 0, typing_sent_ = 0, typing_read_ = 0, read_before_change_ = 0;
  bool progress_known_ = false;  // pings or quiet can tell how far the program got
  bool key_pings_ = false;       // the window takes pings: one follows each character's key
  // The processes of the input method that the program of the window typed
  // into last hands its keys to; empty where it reads them itself.
  std::vector<std::uint32_t> input_method_;
  Window input_method_window_ = None;
  std::deque<Ping> key_pings_sent_;
  bool catching_up_at_end_ = false;
  unsigned residual_mods_ = 0;  // of held keys, after we let go of what we could
  // The keys of the map that type characters as they are, in the group of
  // the run under way, and the map they were found in.
  std::map<KeySym, KeyCode> direct_;
  struct FreeKeyboard {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
  };
  std::unique_ptr<XkbDescRec, FreeKeyboard> direct_map_;
  // Programs' keys that we let go of: raw releases from the test device,
  // less ours, for each.
  int xi_opcode_ = -1, xtest_keyboard_ = -1;
  bool watching_releases_ = false;
  std::array<int, 256> releases_by_programs_{};
  // The user's input: its presses watched (those of the user's devices,
  // of programs' test devices, and ours among those), and held.
  struct Presses {
    int users = 0, programs = 0, own = 0;
  };
  bool watching_presses_ = false;
  bool holding_ = false;
  Clock::time_point held_since_{};
  Presses presses_;
  std::vector<int> test_devices_;
  const bool programs_input_is_users_ = input_hook_options_from_environment().injected_counts_as_real;
  // The keyboard map as our keys rely on it while typing (map_rows), and
  // whether another program has replaced it since.
  int xkb_event_ = -1;
  std::vector<KeySym> typing_map_;
  bool map_replaced_ = false;
  std::set<Binding> noted_;  // on the root window
  // The user's keyboard while we press keys: the locks and latches lifted,
  // the modifier keys let go of (and whether a keyboard of the user's held
  // them), and the keys of our own that are down.
  struct Released {
    KeyCode code;
    bool users;
  };
  int plain_holds_ = 0;
  unsigned users_locks_ = 0, users_latches_ = 0;
  std::vector<Released> released_;
  std::bitset<256> own_down_;
  // Keys pressed back for the user, until the user lets go of them.
  std::vector<KeyCode> pressed_back_;
  Clock::time_point let_go_check_at_{};
  std::vector<SpareSlot> spare_;
  std::vector<KeySym> announced_;  // the characters of the text being typed
  std::size_t announced_at_ = 0;   // how many of them are typed
  SurrogateJoiner surrogates_;
  std::optional<Clock::time_point> restore_at_;
  bool stopping_ = false;
  std::condition_variable idle_;
  std::thread restorer_;
};

bool is_interpreter(std::string_view name) {
  for (std::string_view prefix : {"python", "perl", "ruby", "node"})
    if (name.starts_with(prefix)) return true;
  return name == "sh" || name == "bash" || name == "dash";
}

}  // namespace

std::optional<std::string> process_program_path(std::uint32_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink(proc + "/exe", ec);
  if (ec) return std::nullopt;
  if (!is_interpreter(program.filename().string())) return program.string();
  // The first argument that is not an option names the script.
  const std::string cmdline = read_whole(proc + "/cmdline");
  std::size_t start = cmdline.find('\0');
  while (start != std::string::npos && start + 1 < cmdline.size()) {
    const std::size_t end = cmdline.find('\0', start + 1);
    const std::string argument = cmdline.substr(start + 1, end - start - 1);
    if (!argument.empty() && argument[0] != '-') return argument;
    start = end;
  }
  return program.string();
}

bool process_has_mapped(std::uint32_t pid, std::string_view file_name) {
  return process_has_mapped(pid, std::span(&file_name, 1));
}

bool process_has_mapped(std::uint32_t pid, std::span<const std::string_view> file_names) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path comes last; a file replaced since (the program was updated
    // while it runs) is marked after it.
    std::string_view path(line);
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos &&
        std::find(file_names.begin(), file_names.end(), path.substr(slash + 1)) != file_names.end())
      return true;
  }
  return false;
}

std::expected<std::unique_ptr<Desktop>, std::string> open_x11_delivery_desktop(X11DeliveryOptions options) {
  Display* display = XOpenDisplay(options.display_name.empty() ? nullptr : options.display_name.c_str());
  if (!display) return std::unexpected("Cannot open the X display.");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return std::unexpected("The X server has no XTEST extension, so text cannot be typed.");
  }
  auto clipboard = X11Clipboard::start(options.display_name, options.clipboard);
  auto primary = clipboard ? X11Clipboard::start(options.display_name, options.clipboard, "PRIMARY")
                           : std::unexpected(clipboard.error());
  if (!primary) {
    XCloseDisplay(display);
    return std::unexpected(primary.error());
  }
  return std::make_unique<X11Desktop>(display, std::move(*clipboard), std::move(*primary), std::move(options));
}

}  // namespace qm::platform::x11
