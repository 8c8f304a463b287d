#include "platform/linux/x11_delivery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/input.hpp"
#include "platform/linux/x11_clients.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_errors.hpp"
#include "platform/linux/x11_ping.hpp"
#include "threads.hpp"

namespace qm::platform::x11 {
namespace {

// Bindings of spare keycodes are undone once typing has paused this long.
constexpr std::chrono::milliseconds kRestoreAfterIdle{1000};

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
    if (auto thread = start_thread("keymap-restore", [this] { restore_when_idle(); })) restorer_ = std::move(*thread);
  }
  ~X11Desktop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      restore_at_ = std::chrono::steady_clock::now();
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
    if (focus == None || focus == PointerRoot) return 0;
    // Only a focus inside the foreground window counts.
    for (Window w = focus; w != None && w != root_; w = parent(w))
      if (w == window) return focus;
    return 0;
  }

  std::optional<std::string> process_image(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    return process_program_path(pid);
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

  Elevation own_elevation() override { return Elevation::no; }

  std::optional<Elevation> process_elevation(std::uint32_t pid) override {
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid == ::geteuid() ? Elevation::no : Elevation::yes;
  }

  std::size_t send_input(std::span<const KeyInput> records) override {
    std::lock_guard lock(mutex_);
    std::vector<char32_t> text;
    std::size_t untyped = 0;  // records of `text`
    std::size_t accepted = 0;
    const auto type_text = [&] {
      if (!type_characters(text)) return false;
      accepted += std::exchange(untyped, 0);
      text.clear();
      return true;
    };
    std::vector<KeyCode> held;
    std::optional<int> users_group;  // while a key of another group is pressed
    bool failed = false;
    for (const KeyInput& r : records) {
      const bool up = (r.flags & kKeyUp) != 0;
      if (r.flags & kKeyUnicode) {
        // Characters are typed on their key-down; a surrogate pair may be
        // split across calls.
        if (!up) {
          const char16_t unit = r.scan;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            pending_high_ = unit;
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (pending_high_) text.push_back(0x10000 + ((pending_high_ - 0xD800) << 10) + (unit - 0xDC00));
            pending_high_ = 0;
          } else {
            text.push_back(unit);
            pending_high_ = 0;
          }
        }
        ++untyped;
        continue;
      }
      const std::optional<Press> press = !type_text()                ? std::nullopt
                                         : (r.flags & kKeyScanCode) ? key_at_position(r.scan)
                                                                     : key_for(keysym_for_vk(r.vk));
      if (!press) {
        failed = true;
        break;
      }
      // Programs tell a shortcut by the key's symbol in the event's group:
      // Ctrl on the v key in the Persian group of "us,ir" is Ctrl+ر to
      // Chromium, so the keys go in the group that has the symbol.
      if (press->group) {
        if (!users_group) users_group = active_group();
        XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(*press->group));
      }
      if (!up) ++own_key_presses_pending;
      XTestFakeKeyEvent(display_, press->code, up ? False : True, CurrentTime);
      if (up) std::erase(held, press->code);
      else held.push_back(press->code);
      typed_since_catch_up_ = true;
      ++accepted;
    }
    // A key left down (Ctrl above all) would change every key the user types next.
    if (failed || !type_text())
      for (auto code = held.rbegin(); code != held.rend(); ++code) XTestFakeKeyEvent(display_, *code, False, CurrentTime);
    if (users_group) XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(*users_group));
    XSync(display_, False);
    restore_at_ = std::chrono::steady_clock::now() + kRestoreAfterIdle;
    idle_.notify_all();
    return accepted;
  }

  bool keyboard_has_key(std::uint16_t vk) override {
    std::lock_guard lock(mutex_);
    return mapped_key(keysym_for_vk(vk)).has_value();
  }

  bool keyboard_held_elsewhere() override {
    std::lock_guard lock(mutex_);
    if (probe_window_ == None) probe_window_ = gtk::create_grab_probe_window(display_);
    return gtk::keyboard_held_by_another_client(display_, probe_window_);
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
    std::chrono::steady_clock::time_point pressed;
  };

  // Keycodes that the keyboard map leaves empty, to bind characters to: two
  // to each, the second on the Shift level.
  void find_spare_keycodes() {
    if (spare_searched_) return;
    spare_searched_ = true;
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!map) return;
    for (int code = max_code; code >= min_code; --code) {
      const KeySym* row = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
      if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; }))
        for (int level : {0, 1}) spare_.push_back({static_cast<KeyCode>(code), level, NoSymbol, {}});
    }
    XFree(map);
  }

  // The key type that spare keycodes are bound with, and the levels of it
  // that give their first character plainly and their second with Shift.
  struct SpareLayout {
    int type = XkbTwoLevelIndex;
    int plain = 0;
    int shifted = 1;
    bool operator==(const SpareLayout&) const = default;
  };

  // The level that a key of `type` gives with `mods` in effect, and whether
  // the key takes Lock as its own then (else programs change the case of
  // its Latin letters while Caps Lock is on).
  static std::pair<int, bool> level_of(const XkbKeyTypeRec& type, unsigned mods) {
    const unsigned relevant = mods & type.mods.mask;
    for (int i = 0; i < type.map_count; ++i) {
      if (!type.map[i].active || type.map[i].mods.mask != relevant) continue;
      const unsigned preserved = type.preserve ? type.preserve[i].mask : 0;
      return {type.map[i].level, (type.mods.mask & ~preserved & LockMask) != 0};
    }
    return {0, (type.mods.mask & LockMask) != 0};
  }

  // The two-level type, which ignores the locks; while Caps Lock is on, the
  // alphabetic type, which takes Lock as its own and gives its second level
  // plainly and its first with Shift.
  SpareLayout spare_layout() {
    XkbStateRec state{};
    const unsigned lock = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.mods & LockMask : 0;
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask, XkbUseCoreKbd);
    if (!xkb) return {};
    SpareLayout found;
    for (int type : {XkbTwoLevelIndex, XkbAlphabeticIndex}) {
      if (type >= xkb->map->num_types) break;
      const auto [plain, plain_takes_lock] = level_of(xkb->map->types[type], lock);
      const auto [shifted, shifted_takes_lock] = level_of(xkb->map->types[type], lock | ShiftMask);
      if (plain != shifted && (!lock || (plain_takes_lock && shifted_takes_lock))) {
        found = {type, plain, shifted};
        break;
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return found;
  }

  // Writes the keycodes' rows as their slots hold them in one keyboard-map
  // change, made through XKB so that every program hears of it at once: no
  // symbol leaves a keycode empty; one on the first level only makes it a
  // one-level key (with the two-level layout); else it gets the layout's
  // type.
  void bind(std::vector<KeyCode> codes) {
    if (codes.empty()) return;
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return;
    XkbMapChangesRec changes{};
    int first = 255, last = 0;
    for (KeyCode code : codes) {
      std::array<KeySym, 2> chars{NoSymbol, NoSymbol};
      for (const SpareSlot& slot : spare_)
        if (slot.code == code) chars[static_cast<std::size_t>(slot.level)] = slot.symbol;
      const bool one_level = chars[1] == NoSymbol && layout_.type == XkbTwoLevelIndex;
      int types[XkbNumKbdGroups] = {one_level ? XkbOneLevelIndex : layout_.type};
      // Emptied first: changing the width of a key that has symbols makes
      // Xlib copy its actions, which a map read without them lacks.
      XkbChangeTypesOfKey(xkb, code, 0, XkbGroup1Mask, types, &changes);
      if (chars[0] != NoSymbol || chars[1] != NoSymbol) {
        XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, types, &changes);
        const int width = xkb->map->types[types[0]].num_levels;
        KeySym* syms = XkbResizeKeySyms(xkb, code, width);
        if (syms && layout_.plain < width) syms[layout_.plain] = chars[0];
        if (syms && !one_level && layout_.shifted < width)
          syms[layout_.shifted] = chars[1] != NoSymbol ? chars[1] : chars[0];
      }
      first = std::min<int>(first, code);
      last = std::max<int>(last, code);
    }
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(first);
    changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
    XkbChangeMap(display_, xkb, &changes);
    XkbFreeKeyboard(xkb, 0, True);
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

  // The characters that keys of the map give without any modifier, in the
  // group in effect, whatever the state of Caps Lock and Num Lock (the
  // space bar; with the Persian group of "us,ir" in use, the Persian
  // letters): typing presses those keys as the user would.
  std::map<KeySym, KeyCode> plain_keys() {
    std::map<KeySym, KeyCode> keys;
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return keys;
    const int active = active_group();
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const int groups = XkbKeyNumGroups(xkb, code);
      if (groups == 0 || is_spare(static_cast<KeyCode>(code))) continue;
      const int group = active % groups;
      if ((XkbKeyKeyType(xkb, code, group)->mods.mask & ~ShiftMask) != 0) continue;
      const KeySym symbol = XkbKeySymEntry(xkb, code, 0, group);
      if (symbol != NoSymbol) keys.try_emplace(symbol, static_cast<KeyCode>(code));
    }
    XkbFreeKeyboard(xkb, 0, True);
    return keys;
  }

  // A keycode that the map gives Shift on, to reach the second level of
  // spare keycodes with; none when the map has no Shift key.
  std::optional<KeyCode> shift_key() {
    XModifierKeymap* modifiers = XGetModifierMapping(display_);
    if (!modifiers) return std::nullopt;
    std::optional<KeyCode> found;
    for (int i = 0; i < modifiers->max_keypermod && !found; ++i) {
      const KeyCode code = modifiers->modifiermap[ShiftMapIndex * modifiers->max_keypermod + i];
      if (code == 0) continue;
      int per_code = 0;
      KeySym* row = XGetKeyboardMapping(display_, code, 1, &per_code);
      if (row && per_code > 0 && (row[0] == XK_Shift_L || row[0] == XK_Shift_R)) found = code;
      if (row) XFree(row);
    }
    XFreeModifiermap(modifiers);
    return found;
  }

  bool is_spare(KeyCode code) const {
    return std::any_of(spare_.begin(), spare_.end(), [&](const SpareSlot& s) { return s.code == code; });
  }

  // The slot of `levels` levels that holds `symbol`; it must be bound.
  SpareSlot& slot_of(KeySym symbol, int levels) {
    return *std::find_if(spare_.begin(), spare_.end(),
                         [&](const SpareSlot& s) { return s.level < levels && s.symbol == symbol; });
  }

  // A spare keycode bound to `symbol` on its first level, as typing binds
  // characters.
  std::optional<KeyCode> spare_keycode_for(KeySym symbol) {
    find_spare_keycodes();
    if (spare_.empty()) return std::nullopt;
    bind_for_round({symbol}, 1);
    SpareSlot& slot = slot_of(symbol, 1);
    slot.pressed = std::chrono::steady_clock::now();
    return slot.code;
  }

  // Presses and releases a key, as one of our own presses.
  void tap(KeyCode code) {
    ++own_key_presses_pending;
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
  }

  // Types the characters through spare keycodes bound to their keysyms;
  // false when the map has no spare keycode, and nothing was typed.
  //
  // Programs look a key up in the keyboard map as it is when they get to
  // the event, not as it was when the key was pressed. So the text goes in
  // rounds: each binds the keycodes for as long a stretch of text as they
  // can type, keeping bindings that the stretch uses, and rebinds a keycode
  // only once the focused program has handled its earlier presses. With a
  // Shift key in the map each keycode holds two characters, so that most
  // texts need a single round.
  bool type_characters(const std::vector<char32_t>& text) {
    if (text.empty()) return true;
    find_spare_keycodes();
    const std::map<KeySym, KeyCode> direct = plain_keys();
    const std::optional<KeyCode> shift = shift_key();
    const int levels = shift ? 2 : 1;
    const auto slots = static_cast<std::size_t>(
        std::count_if(spare_.begin(), spare_.end(), [&](const SpareSlot& s) { return s.level < levels; }));
    std::vector<KeySym> symbols;
    for (char32_t c : text) {
      symbols.push_back(keysym_for(c));
      if (spare_.empty() && !direct.contains(symbols.back())) return false;
    }
    for (std::size_t from = 0; from < symbols.size();) {
      // The longest stretch that needs no more characters than the keycodes hold.
      std::vector<KeySym> needed;
      std::size_t to = from;
      for (; to < symbols.size(); ++to) {
        if (direct.contains(symbols[to]) || std::find(needed.begin(), needed.end(), symbols[to]) != needed.end()) continue;
        if (needed.size() == slots) break;
        needed.push_back(symbols[to]);
      }
      bind_for_round(needed, levels);
      // Shift stays down over a run of second-level characters, and is up
      // for every other key.
      bool shifted = false;
      const auto hold_shift = [&](bool down) {
        if (shifted == down) return;
        if (down) ++own_key_presses_pending;
        XTestFakeKeyEvent(display_, *shift, down ? True : False, CurrentTime);
        shifted = down;
      };
      for (std::size_t i = from; i < to; ++i) {
        if (const auto key = direct.find(symbols[i]); key != direct.end()) {
          hold_shift(false);
          tap(key->second);
          continue;
        }
        SpareSlot& slot = slot_of(symbols[i], levels);
        hold_shift(slot.level == 1);
        tap(slot.code);
        slot.pressed = std::chrono::steady_clock::now();
      }
      hold_shift(false);
      typed_since_catch_up_ = true;
      XSync(display_, False);
      from = to;
    }
    return true;
  }

  // Binds each of `needed` (no more than the slots of `levels` levels) to a
  // slot of a spare keycode, taking slots whose characters are not needed:
  // unbound ones, those pressed longest ago and first levels first. The
  // slots hold distinct characters, so there are always enough.
  void bind_for_round(const std::vector<KeySym>& needed, int levels) {
    const auto is_needed = [&](KeySym s) { return std::find(needed.begin(), needed.end(), s) != needed.end(); };
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < spare_.size(); ++i)
      if (spare_[i].level < levels && !is_needed(spare_[i].symbol)) free.push_back(i);
    std::sort(free.begin(), free.end(), [&](std::size_t a, std::size_t b) {
      return std::tuple(spare_[a].symbol != NoSymbol, spare_[a].pressed, spare_[a].level) <
             std::tuple(spare_[b].symbol != NoSymbol, spare_[b].pressed, spare_[b].level);
    });
    std::vector<KeyCode> rebound;
    std::chrono::steady_clock::time_point last_press{};
    // Caps Lock changed since the keycodes were bound: each is bound anew.
    if (const SpareLayout layout = spare_layout(); layout != layout_) {
      layout_ = layout;
      for (const SpareSlot& slot : spare_) {
        if (slot.symbol == NoSymbol) continue;
        rebound.push_back(slot.code);
        last_press = std::max(last_press, slot.pressed);
      }
    }
    auto next = free.begin();
    for (KeySym symbol : needed) {
      if (std::any_of(spare_.begin(), spare_.end(),
                      [&](const SpareSlot& s) { return s.level < levels && s.symbol == symbol; }))
        continue;
      // A character on a level out of reach (a shortcut's key must not need
      // Shift) moves: no character is bound twice.
      for (SpareSlot& held : spare_) {
        if (held.symbol != symbol) continue;
        held.symbol = NoSymbol;
        rebound.push_back(held.code);
        last_press = std::max(last_press, held.pressed);
      }
      SpareSlot& slot = spare_[*next++];
      last_press = std::max(last_press, slot.pressed);
      slot.symbol = symbol;
      rebound.push_back(slot.code);
    }
    if (rebound.empty()) return;
    // A program that does not answer pings gets the time it would need.
    if (!let_focused_program_catch_up()) std::this_thread::sleep_until(last_press + options_.key_reuse_delay);
    bind(rebound);
    XSync(display_, False);
    std::this_thread::sleep_for(options_.mapping_settle);
  }

  // Before the keyboard map changes again, the focused program handles the
  // keys already typed. A program still busy with them when the change
  // comes can miss the bindings that its keys need: Xlib forgets a change
  // noticed while it is reloading the map for an earlier one. True when it
  // has handled every key typed so far.
  bool let_focused_program_catch_up() {
    if (typed_since_catch_up_) {
      typed_since_catch_up_ = false;
      caught_up_ = ping_ && ping_->caught_up(active_window(), options_.catch_up_limit);
    }
    return caught_up_;
  }

  // Puts the spare keycodes back once typing has paused.
  void restore_when_idle() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (restore_at_ && std::chrono::steady_clock::now() >= *restore_at_) {
        std::vector<KeyCode> unbind;
        for (SpareSlot& slot : spare_) {
          if (slot.symbol == NoSymbol) continue;
          unbind.push_back(slot.code);
          slot.symbol = NoSymbol;
        }
        if (!unbind.empty()) let_focused_program_catch_up();
        bind(unbind);
        XSync(display_, False);
        restore_at_.reset();
      }
      if (stopping_) return;
      if (restore_at_) idle_.wait_until(lock, *restore_at_);
      else idle_.wait(lock);
    }
  }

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
  bool typed_since_catch_up_ = false;
  bool caught_up_ = true;  // the focused program handled every key typed before the last ping
  bool spare_searched_ = false;
  std::vector<SpareSlot> spare_;
  SpareLayout layout_;  // of the bound keycodes
  char16_t pending_high_ = 0;
  std::optional<std::chrono::steady_clock::time_point> restore_at_;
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
