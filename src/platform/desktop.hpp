#pragma once
// The desktop as text delivery sees it: which window has the focus and whose
// process it belongs to, synthetic keyboard input, the clipboard, and the
// waits between steps. The core speaks in the terms of its records (window
// handles, virtual-key codes, keyboard input records); each backend
// translates: X11 in platform/linux, an in-memory desktop in platform/sim.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// A top-level window or a control inside one; 0 means none.
using WindowId = std::uint64_t;

enum class Elevation { no, yes, unknown };

// Why typing stopped short: send_input took fewer records than it was
// given, or the program that got them did not handle them all.
enum class TypingStop {
  refused,        // a key could not be pressed (no keycode to bind a character to)
  fell_behind,    // the focused program fell too far behind the keys
  focus_moved,    // the keyboard focus left the window that typing began in
  window_closed,  // the window that typing began in is gone
  no_window,      // no window had the keyboard focus for the keys to go to
  map_changed,    // another program replaced the keyboard map while we typed
  ending,         // the program is ending (stop_typing)
};

// How a typing ended (end_typing).
struct TypingEnd {
  // None when every record was taken and, as far as can be told, handled
  // by the program that got them.
  std::optional<TypingStop> stop;
  // How many of the records taken since begin_typing that program has been
  // seen to handle, in their order (a character counts once its key went
  // down); none where its progress cannot be told.
  std::optional<std::size_t> handled;
  bool operator==(const TypingEnd&) const = default;
};

// A program launcher the desktop lists (an installed desktop entry), as far
// as naming a program goes.
struct Launcher {
  std::string id;            // "org.gnome.gedit" (without ".desktop")
  std::string program;       // the file name of the program it starts ("gedit")
  std::string window_class;  // the class its windows have, where it says so
  std::string name;          // what the desktop shows, in the user's language
  bool shown = true;         // listed in menus
  bool operator==(const Launcher&) const = default;
};

// One keyboard input record. Either a virtual key (vk with its scan code) or,
// with kKeyUnicode, one UTF-16 code unit carried in `scan`. With
// kKeyScanCode the key pressed is the one at the position that `scan` names
// on a US keyboard, whatever the keyboard map gives there.
struct KeyInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  bool operator==(const KeyInput&) const = default;
};
inline constexpr std::uint32_t kKeyUp = 0x2;
inline constexpr std::uint32_t kKeyUnicode = 0x4;
inline constexpr std::uint32_t kKeyScanCode = 0x8;

inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkInsert = 0x2D;
inline constexpr std::uint16_t kVkV = 0x56;
inline constexpr std::uint16_t kVkZ = 0x5A;

// What one read of a clipboard format gave.
struct ClipboardRead {
  std::optional<std::string> data;  // none: the format gave nothing
  bool too_large = false;           // more than the caller's limit; data is none
};

// A time on the clock by which programs stamp their requests for the
// clipboard (the X server's, in milliseconds, wrapping around).
using RequestTime = std::uint32_t;

// Who has read what we placed on a clipboard: requests answered with its
// data (not those for the list of its formats, or for a format it lacks) by
// one program.
struct ReadReceipt {
  std::size_t data_reads = 0;
  // The process's last request of any kind; none before its first.
  std::optional<std::chrono::steady_clock::time_point> last_request;
};

// The system clipboard, used in the open / read or write / close pattern.
// Only the thread that opened it uses it until close().
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // One attempt to take the clipboard; false while another program holds it.
  virtual bool open() = 0;
  virtual void close() = 0;
  // While open: the formats of the current content that carry data, in the
  // owner's order.
  virtual std::vector<std::string> formats() = 0;
  virtual ClipboardRead read(std::string_view format, std::size_t limit) = 0;
  // While open: starts a new, empty content of this program's. Other
  // programs go on seeing the current one until publish().
  virtual std::expected<void, std::string> clear() = 0;
  // While open and after clear(): adds one format to the new content.
  virtual std::expected<void, std::string> write(std::string_view format, std::string bytes) = 0;
  // While open and after clear(): adds plain text (line breaks as LF) in
  // every form that this platform's programs paste from.
  virtual std::expected<void, std::string> write_text(std::string_view utf8) = 0;
  // While open: puts the new content on the clipboard whole, so that its
  // first reader already finds every format; returns the clipboard's
  // sequence number with it in place. A content that close() finds
  // unpublished is dropped.
  virtual std::expected<std::uint64_t, std::string> publish() = 0;
  // The same, only while the clipboard still has `sequence`, asked just
  // before the content is put there; fails otherwise.
  virtual std::expected<std::uint64_t, std::string> publish_unless_changed(std::uint64_t sequence) = 0;
  // Changes whenever the clipboard's owner or content is replaced.
  virtual std::uint64_t sequence_number() = 0;
  // Where this program serves its own content (X11), what the program that
  // made `window` has requested of the content placed by the last publish():
  // through its X client or, where the server names processes, another client
  // of its process; none where the platform cannot tell. Nobody's reads count for window 0.
  virtual std::optional<ReadReceipt> reads_by(WindowId window) {
    (void)window;
    return std::nullopt;
  }
  // From now until the next publish(), requests that come stamped with an
  // earlier time are left out of reads_by(): they answer something that came
  // before (those stamped "now", CurrentTime, still count). Nothing where
  // requests carry no time.
  virtual void leave_out_requests_stamped_before_now() {}
  // Whether the program that made `window` has other connections to the
  // clipboard than the window's own, whose reads reads_by() counts too: a
  // clipboard watcher on one reads every new content at once, pasting or
  // not. False where the platform cannot tell.
  virtual bool has_other_connections(WindowId window) {
    (void)window;
    return false;
  }
  // When the program ends: where the clipboard's data lives in the program
  // that placed it, hand what we placed to a clipboard manager if one runs.
  virtual void hand_over_on_exit() {}
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // ---- windows and processes
  virtual WindowId foreground_window() = 0;
  // The process that owns the window; 0 when unknown.
  virtual std::uint32_t window_process(WindowId window) = 0;
  // The control with the keyboard focus inside the foreground window; 0 when
  // there is none or it cannot be read.
  virtual WindowId focused_control(WindowId window) = 0;
  // The full path of the process's program, as UTF-8; none when the process
  // cannot be opened or queried.
  virtual std::optional<std::string> process_image(std::uint32_t pid) = 0;
  // Whether the process has a file of this name (a library, a resource
  // pack) mapped into its memory; false when that cannot be read.
  virtual bool process_maps_file(std::uint32_t pid, std::string_view file_name) {
    (void)pid;
    (void)file_name;
    return false;
  }
  // The window's title; none when it is empty or cannot be read.
  virtual std::optional<std::string> window_title(WindowId window) = 0;
  // The window's class as the window system names it (X11's WM_CLASS, both
  // parts joined by a space); none where there is no such thing.
  virtual std::optional<std::string> window_class(WindowId window) {
    (void)window;
    return std::nullopt;
  }
  // The installed launchers, in the order of their ids; none where the
  // desktop has no such list.
  virtual std::vector<Launcher> launchers() { return {}; }
  virtual Elevation own_elevation() = 0;
  // None when the process cannot be opened at all.
  virtual std::optional<Elevation> process_elevation(std::uint32_t pid) = 0;

  // ---- input: returns how many records were accepted. The keys go out as
  // if the user held no key and had no lock on that changes what keys give
  // (Shift, Ctrl or Alt still held, Caps Lock, Shift Lock); each is as the
  // user has it again afterwards.
  virtual std::size_t send_input(std::span<const KeyInput> records) = 0;
  // Typing: the records of the whole text come first, then go to
  // send_input in batches, then end_typing. A backend that binds keys to
  // characters binds them for the whole text where it can. Keys go only to
  // the window that had the keyboard focus at begin_typing: once the focus
  // has left it, send_input takes no more.
  virtual void begin_typing(std::span<const KeyInput> records) { (void)records; }
  // Waits, within the limit it gives a program to catch up, until the
  // program has handled the keys taken since begin_typing, and tells how
  // far it got and why typing stopped short, if it did.
  virtual TypingEnd end_typing() { return {}; }
  // The program is ending: a typing under way, and any later one, takes no
  // more keys; the wait of end_typing ends by `deadline`. Any thread.
  virtual void stop_typing(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  // The program is ending and no insertion runs: undoes what typing changed
  // on the keyboard for the moment (keys bound to characters), once the
  // program that got the keys has read them, or at `deadline`.
  virtual void give_back_keyboard(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  // Whether a key of the keyboard map gives the virtual key's character (in
  // any of its groups). Where none does, send_input presses a key bound to
  // it for the moment.
  virtual bool keyboard_has_key(std::uint16_t vk) = 0;
  // Another program holds the whole keyboard (a screen locker, an open
  // menu): whatever is typed or pasted now goes to it, not to the focused
  // window. False where the desktop cannot tell.
  virtual bool keyboard_held_elsewhere() { return false; }

  // ---- the user's input around keys that must follow one another (the
  // undo and the paste of a replacement). From watch_user_input() until
  // let_user_input_go(), the presses of keys and mouse buttons that the
  // user makes (not those that programs send) are noted. hold_user_input()
  // then holds other input: keys sent from then on reach the focused
  // program with none of other programs' between them, theirs come after
  // (X11: a grab of the server; the user's own keyboard cannot be held
  // there, and a key of it still reaches the program at once). Returns
  // whether the user has pressed a key or button since the watch began,
  // up to the hold. While holding, nothing may wait for another
  // connection to the desktop (the clipboard's).
  virtual void watch_user_input() {}
  virtual bool hold_user_input() { return false; }
  virtual void let_user_input_go() {}

  virtual Clipboard& clipboard() = 0;
  // A second selection that some programs paste from (X11's PRIMARY, which
  // terminals insert on Shift+Insert); none where the platform has one only.
  virtual Clipboard* primary_selection() { return nullptr; }

  // ---- time, so that tests run the fixed waits without waiting
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

}  // namespace qm::platform
