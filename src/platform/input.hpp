#pragma once
// The session-wide keyboard and mouse as the dictation key sees them: every
// key and button event of the desktop, from any application, delivered as a
// plain record to two hook procedures on one thread.
//
// The records carry the PC key vocabulary (virtual-key codes, scan codes,
// extended and injected flags) whatever the desktop; each backend translates
// its own events into it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

enum class KeyMessage : std::uint8_t { key_down, key_up, sys_key_down, sys_key_up };

struct KeyRecord {
  KeyMessage message = KeyMessage::key_down;
  std::uint32_t virtual_key = 0;
  std::uint32_t scan_code = 0;
  bool extended = false;
  bool injected = false;  // produced by a program, not by the user's hands
};

enum class MouseMessage : std::uint8_t {
  left_down, left_up, right_down, right_up, middle_down, middle_up, x_down, x_up, move, wheel
};

struct MouseRecord {
  MouseMessage message = MouseMessage::move;
  bool injected = false;
};

// What shows while another program holds the whole keyboard: enough to tell
// a screen locker from a menu, a window switcher or a drag.
struct KeyboardHold {
  // Another client holds the whole keyboard: another program, or a menu of
  // ours through our GUI connection.
  bool held = false;
  // It is our GUI connection that holds it: no locker can meanwhile.
  bool ours = false;
  // Of the windows above all the ordinary ones, other programs' only: one
  // covers every monitor (a locker's), or a smaller one shows (a menu, a
  // window switcher, a notification).
  bool covered = false;
  bool popup = false;
  bool button_down = false;          // a mouse button is down (a drag)
  std::vector<KeyRecord> keys_down;  // the keys that are down, as key-down records
};

// What a keyboard hook tells the desktop to do with the keystroke.
enum class HookVerdict : std::uint8_t { pass_on, swallow };

using KeyboardHookProc = std::function<HookVerdict(const KeyRecord&)>;
using MouseHookProc = std::function<void(const MouseRecord&)>;
// Called with the moment it runs (the machine's monotonic clock).
using TimerProc = std::function<void(std::chrono::steady_clock::time_point now)>;

// One hook thread's connection to the desktop's input. All members but those
// marked "any thread" are called on the hook thread.
class InputHooks {
 public:
  virtual ~InputHooks() = default;
  // The error is the system's description of why the hook was refused.
  virtual std::expected<void, std::string> install_keyboard_hook(KeyboardHookProc proc) = 0;
  virtual std::expected<void, std::string> install_mouse_hook(MouseHookProc proc) = 0;
  // The procedure that the timer runs, on the hook thread.
  virtual void install_timer_proc(TimerProc proc) = 0;
  // Calls the installed procedures for every event, and the timer's when it
  // is due, until the connection ends.
  virtual void run_message_loop() = 0;
  // Runs the timer procedure every `interval` from now on (none stops it),
  // between events; a timer set again starts counting afresh. Any thread.
  virtual void set_timer(std::optional<std::chrono::milliseconds> interval) = 0;
  // Keeps the caps-lock key from every other program, and its lock state from
  // changing, while on. A desktop that can drop single keystrokes honours the
  // hook's swallow verdict instead and may ignore this. Any thread.
  virtual void set_caps_lock_swallowed(bool on) = 0;
  // Gives back whatever the hooks changed on the desktop. Any thread.
  virtual void restore_desktop() = 0;
  // Whether another program holds the whole keyboard right now (a screen
  // locker, an open menu), so that what is typed goes to it alone; a hold of
  // this program's own never counts. A desktop whose hooks see no keys at
  // such times answers false. Asked on the hook thread, from a hook
  // procedure or the timer's: it may cost a round trip, and must never take
  // the keyboard from anyone, not even for a moment.
  virtual bool keyboard_held_elsewhere() { return false; }
  // The same, and when held, what shows and what is held down. Asked on the
  // hook thread, from the timer's procedure; costs no more than
  // keyboard_held_elsewhere while nobody else holds the keyboard.
  virtual KeyboardHold look_at_keyboard_hold() { return {.held = keyboard_held_elsewhere()}; }
};

struct InputHookOptions {
  // Counts input from the X test extension as the user's own, except the
  // keys that this process sends itself. Only for tests that hold keys on a
  // virtual display; release builds never turn it on.
  bool injected_counts_as_real = false;
};

// Key presses that this process has sent through the X test extension and
// that the hooks have not seen yet: never the user's.
inline std::atomic<int> own_key_presses_pending{0};

// The options the test build takes from QUILLMARSH_TEST_XTEST_IS_REAL=1; in
// the program users run always the defaults.
InputHookOptions input_hook_options_from_environment();

// The desktop's own keyboard and mouse (X11: XInput2 on a connection of the
// hook thread's own). Nothing is opened until the keyboard hook is installed.
std::shared_ptr<InputHooks> make_desktop_input_hooks(InputHookOptions options = input_hook_options_from_environment());

}  // namespace qm::platform
