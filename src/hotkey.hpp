#pragma once
// The dictation key: the session-wide keyboard and mouse hooks that turn the
// chosen key into key events, the two threads that run them, and the
// key-session state machine that gives the events their meaning (hold to
// talk, a tap cancels, a double tap goes hands-free).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "channel.hpp"
#include "events.hpp"
#include "grab_watch.hpp"
#include "platform/input.hpp"
#include "settings.hpp"

namespace qm {

// ---- key events -----------------------------------------------------------

struct KeyEvent {
  KeyEventKind kind = KeyEventKind::pressed;
  std::uint64_t at_ms = 0;  // since the key threads started
  bool operator==(const KeyEvent&) const = default;
};

// What the hooks report besides key events: a screen locker that tells
// nobody has taken the whole keyboard.
struct KeyboardTaken {
  bool operator==(const KeyboardTaken&) const = default;
};
using HookReport = std::variant<KeyEvent, KeyboardTaken>;

// {"kind":"pressed","at_ms":48213}: the payload of "hotkey".
std::string key_event_json(const KeyEvent& event);
// "Pressed", "Released", "Cancelled", "Escape".
std::string_view log_name(KeyEventKind kind);

// ---- process-wide state read by the hooks ---------------------------------

// The DictationKey the keyboard hook watches, as its byte value; any value
// other than those of DictationKey counts as right_ctrl. Change it with
// set_dictation_key so that the desktop follows (caps lock swallowing).
extern std::atomic<std::uint8_t> active_dictation_key;
// True while the key session is hands-free; the hook reports Escape only then.
extern std::atomic<bool> hands_free_flag;
// True while the session is locked (a lock screen or screen saver holds the
// desktop): the dictation key starts nothing and nothing is inserted.
// Written by the dictation controller as the session's lock watch reports.
extern std::atomic<bool> session_locked_flag;
// The user's real key presses (other than the dictation key) and mouse-button
// presses; never reset. A difference between two readings means the user
// typed or clicked in between.
extern std::atomic<std::uint64_t> input_activity_counter;

DictationKey watched_dictation_key();
// Stores the key; the next keystroke is judged by it.
void set_dictation_key(DictationKey key);

// ---- the hooks ------------------------------------------------------------

platform::HookVerdict keyboard_hook_proc(const platform::KeyRecord& record);
void mouse_hook_proc(const platform::MouseRecord& record);

// The timer procedure of the hook thread while it watches for screen
// lockers: looks at another program's keyboard grab and, once the grab
// watch counts it as a locker's, reports KeyboardTaken (the key's hold, if
// any, is over).
void grab_probe_timer_proc(platform::InputHooks& hooks, std::chrono::steady_clock::time_point now);
// One look at another program's hold on the keyboard, as the grab watch
// takes it: the dictation key held down is not the user working with it,
// and a menu of ours is never a locker's.
GrabSight grab_sight(const platform::KeyboardHold& hold, DictationKey key);

// Why a press of the dictation key must start nothing now: the session is
// locked, or another program holds the whole keyboard (a screen locker, a
// menu) and would receive what is dictated. None when the key may act. Asks
// the hooks of the hook thread; on that thread only.
std::optional<std::string_view> input_held_elsewhere();
// A screen locker has the keyboard: the session is locked, or the grab
// under way was found to be a locker's. Any thread.
bool screen_locked();
// The one log line of a press that started nothing for that reason.
void log_ignored_press(std::string_view reason);

// Stamps at_ms and queues one key event for the event thread; never blocks.
// Does nothing before start_hotkey_threads.
void send_key_event(KeyEventKind kind);

// Why the keyboard hook could not be installed; none when it was, or before
// it was tried. The command hotkey_status replies with it.
std::optional<std::string> hook_failure_message();

// What the event thread does with each key event: the key-session machine.
using KeyEventHandler = std::function<void(KeyEventKind kind, std::uint64_t at_ms)>;
// And with KeyboardTaken: the controller ends the dictation as at a lock.
using KeyboardTakenHandler = std::function<void()>;

// Starts "hotkey-events" (runs `handler` for every key event, then emits
// "hotkey" and logs it; runs `keyboard_taken` for every KeyboardTaken) and
// "hotkey-hook" (installs the hooks on `hooks` and runs its message loop).
// Called once; a thread that cannot be started is fatal.
void start_hotkey_threads(std::shared_ptr<EventSink> events, KeyEventHandler handler,
                          std::shared_ptr<platform::InputHooks> hooks, KeyboardTakenHandler keyboard_taken = {});

// The bodies of the two threads.
void run_hook_thread(platform::InputHooks& hooks);
void run_hotkey_event_thread(Channel<HookReport>& channel, EventSink& events, const KeyEventHandler& handler,
                             const KeyboardTakenHandler& keyboard_taken);

// Gives back what the hooks changed on the desktop (the caps-lock remap);
// for the quit path, which ends the process without running destructors.
void restore_hotkey_desktop();

// ---- the key-session state machine -----------------------------------------

enum class KeyMode : std::uint8_t { idle, held, hands_free };

struct KeySession {
  std::optional<std::uint64_t> last_tap_at;  // release of a lone short tap
  std::uint64_t press_at = 0;
  KeyMode mode = KeyMode::idle;
  // The dictation the latest start began; set by the controller, not by the
  // transitions.
  std::uint64_t dictation = 0;
  bool operator==(const KeySession&) const = default;
};

enum class KeyDecision : std::uint8_t { nothing, start, end, cancel, hands_free };

// Releases at most this long after their press are taps.
inline constexpr std::uint64_t kLongestTapMs = 259;
// A second tap released sooner than this after the first turns hands-free on.
inline constexpr std::uint64_t kDoubleTapWindowMs = 500;

// Applies one key event to the session and returns what it means.
KeyDecision apply_key_transition(KeySession& session, KeyEventKind kind, std::uint64_t at_ms);

// Tells the hooks the key session's mode after a change: hands_free_flag
// follows it, and the hook thread watches for a screen locker while a
// dictation runs (held or hands-free).
void follow_key_session(KeyMode mode);
// The microphone opened or closed: while it is open the hook thread watches
// for a screen locker, at which it is closed.
void follow_microphone(bool open);
// Keeps the hook thread watching for a screen locker while it lives: a
// text waits for another program to give the keyboard back.
class LockerWatch {
 public:
  LockerWatch();
  ~LockerWatch();
  LockerWatch(const LockerWatch&) = delete;
  LockerWatch& operator=(const LockerWatch&) = delete;
};

// The payload of "key-action" for end, cancel and hands_free: "\"end\"" etc.
std::string key_action_json(KeyDecision decision);

}  // namespace qm
