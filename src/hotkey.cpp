#include "hotkey.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>

#include "log.hpp"
#include "threads.hpp"

namespace qm {

std::atomic<std::uint8_t> active_dictation_key{static_cast<std::uint8_t>(DictationKey::right_ctrl)};
std::atomic<bool> hands_free_flag{false};
std::atomic<bool> session_locked_flag{false};
std::atomic<std::uint64_t> input_activity_counter{0};

namespace {

using platform::HookVerdict;
using platform::KeyMessage;
using platform::KeyRecord;
using platform::MouseMessage;
using platform::MouseRecord;

// Private to the keyboard hook: the key is physically down (filters
// auto-repeat); a Pressed was reported and no Released or Cancelled yet.
std::atomic<bool> key_down_flag{false};
std::atomic<bool> key_armed_flag{false};

// Set once by start_hotkey_threads; read by the hook without locking.
std::once_flag key_clock_once;
std::atomic<bool> key_clock_set{false};
std::chrono::steady_clock::time_point key_clock_start;
std::once_flag key_sender_once;
std::atomic<Channel<HookReport>*> key_event_sender{nullptr};

// The hooks that the hook thread runs, asked whether another program holds
// the keyboard and told when to probe for it; they live as long as the
// process.
std::atomic<platform::InputHooks*> hook_thread_hooks{nullptr};

// Why the hooks watch for a screen locker, and what the probes found. The
// mutex also keeps the hook thread's timer in step with the watch.
std::mutex grab_watch_mutex;
GrabWatch grab_watch;
bool probing = false;
int texts_waiting = 0;  // insertions waiting for the keyboard
// The watch's verdict, for readers that must not wait for the mutex.
std::atomic<bool> locker_grab_flag{false};

std::mutex hook_failure_mutex;
std::optional<std::string> hook_failure_text;

// The hooks in use, so that a change of key reaches the desktop at once.
// swallow_mutex makes "read the key, tell the desktop" one step, so the
// desktop always ends up following the newest key.
std::mutex swallow_mutex;
std::shared_ptr<platform::InputHooks> installed_hooks;

constexpr std::uint32_t vk_shift = 0x10, vk_control = 0x11, vk_menu = 0x12, vk_capital = 0x14, vk_escape = 0x1B,
                        vk_lwin = 0x5B, vk_rwin = 0x5C, vk_lshift = 0xA0, vk_rshift = 0xA1, vk_rcontrol = 0xA3,
                        vk_rmenu = 0xA5;

struct KeyIdentity {
  std::uint32_t virtual_key;
  std::uint32_t scan_code;
  bool extended;
};

KeyIdentity identity_of(DictationKey key) {
  switch (key) {
    case DictationKey::right_shift: return {vk_rshift, 0x36, false};
    case DictationKey::caps_lock: return {vk_capital, 0x3A, false};
    case DictationKey::right_ctrl: break;
  }
  return {vk_rcontrol, 0x1D, true};
}

bool is_dictation_key(const KeyRecord& record, DictationKey key) {
  const KeyIdentity id = identity_of(key);
  if (record.virtual_key == id.virtual_key) return true;
  return record.scan_code == id.scan_code && record.extended == id.extended;
}

bool is_modifier(std::uint32_t vk) {
  return vk == vk_shift || vk == vk_control || vk == vk_menu || (vk >= vk_lshift && vk <= vk_rmenu) || vk == vk_lwin ||
         vk == vk_rwin;
}

bool is_down(KeyMessage message) { return message == KeyMessage::key_down || message == KeyMessage::sys_key_down; }

// Runs the probes exactly while the watch wants them; the probes cost a
// round trip each. Needs grab_watch_mutex.
void follow_grab_watch() {
  locker_grab_flag.store(grab_watch.locked());
  platform::InputHooks* hooks = hook_thread_hooks.load();
  if (!hooks || grab_watch.watching() == probing) return;
  probing = grab_watch.watching();
  hooks->set_timer(probing ? std::optional(kGrabProbeInterval) : std::nullopt);
}

void watch_for_lockers(WatchReason reason, bool on) {
  std::lock_guard lock(grab_watch_mutex);
  grab_watch.set_reason(reason, on);
  follow_grab_watch();
}

// A press found nobody else holding the keyboard: a locker's grab seen
// before is over, though the next probe may be a quarter second away.
void keyboard_seen_free() {
  std::lock_guard lock(grab_watch_mutex);
  grab_watch.on_probe(GrabSight{}, std::chrono::steady_clock::now());
  follow_grab_watch();
}

std::uint64_t saturating_ms(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// Tells the desktop whether to keep caps lock to ourselves, from the newest key.
void follow_dictation_key() {
  std::lock_guard lock(swallow_mutex);
  if (installed_hooks) installed_hooks->set_caps_lock_swallowed(watched_dictation_key() == DictationKey::caps_lock);
}

}  // namespace

std::string_view log_name(KeyEventKind kind) {
  switch (kind) {
    case KeyEventKind::pressed: return "Pressed";
    case KeyEventKind::released: return "Released";
    case KeyEventKind::cancelled: return "Cancelled";
    case KeyEventKind::escape: return "Escape";
  }
  return "Pressed";
}

std::string key_event_json(const KeyEvent& event) {
  return fmt::format(R"({{"kind":"{}","at_ms":{}}})", to_name(event.kind), event.at_ms);
}

DictationKey watched_dictation_key() {
  const std::uint8_t value = active_dictation_key.load();
  return value <= static_cast<std::uint8_t>(DictationKey::caps_lock) ? static_cast<DictationKey>(value)
                                                                      : DictationKey::right_ctrl;
}

void set_dictation_key(DictationKey key) {
  active_dictation_key.store(static_cast<std::uint8_t>(key));
  follow_dictation_key();
}

HookVerdict keyboard_hook_proc(const KeyRecord& record) {
  // Programs' input (our own typing and pasting included) never counts,
  // never cancels and never starts a dictation.
  if (record.injected) return HookVerdict::pass_on;

  const DictationKey key = watched_dictation_key();
  if (is_dictation_key(record, key)) {
    if (is_down(record.message)) {
      if (!key_down_flag.exchange(true)) {
        const auto reason = input_held_elsewhere();
        if (!reason) keyboard_seen_free();
        // A hands-free dictation goes on through another program's menu or
        // window switcher, and the tap that ends it counts there; at a
        // locker it is ended without its text. Unarmed, the press reports
        // nothing, nor does its release.
        if (reason && (screen_locked() || !hands_free_flag.load())) {
          log_ignored_press(*reason);
          if (hands_free_flag.load()) send_key_event(KeyEventKind::escape);
        } else {
          key_armed_flag.store(true);
          send_key_event(KeyEventKind::pressed);
        }
      }
    } else {
      key_down_flag.store(false);
      // A locker that took the keyboard during the hold must not receive the
      // dictation: it is cancelled instead of ended. Any other program's
      // hold (a menu) only delays the insertion.
      if (key_armed_flag.exchange(false))
        send_key_event(screen_locked() ? KeyEventKind::cancelled : KeyEventKind::released);
    }
    // Caps lock must not toggle while it is the dictation key; the two
    // modifiers keep working as modifiers everywhere.
    return key == DictationKey::caps_lock ? HookVerdict::swallow : HookVerdict::pass_on;
  }

  if (!is_down(record.message)) return HookVerdict::pass_on;
  input_activity_counter.fetch_add(1);
  // Modifiers may accompany the dictation key; any other key cancels a held
  // key, and Escape ends a hands-free dictation with the key up.
  if (!is_modifier(record.virtual_key)) {
    if (key_armed_flag.exchange(false))
      send_key_event(KeyEventKind::cancelled);
    else if (record.virtual_key == vk_escape && hands_free_flag.load())
      send_key_event(KeyEventKind::escape);
  }
  return HookVerdict::pass_on;
}

void mouse_hook_proc(const MouseRecord& record) {
  if (record.injected) return;
  switch (record.message) {
    case MouseMessage::left_down:
    case MouseMessage::right_down:
    case MouseMessage::middle_down:
    case MouseMessage::x_down: input_activity_counter.fetch_add(1); break;
    default: break;
  }
}

std::optional<std::string_view> input_held_elsewhere() {
  if (session_locked_flag.load()) return "the session is locked";
  platform::InputHooks* hooks = hook_thread_hooks.load();
  if (hooks && hooks->keyboard_held_elsewhere()) return "another program holds the keyboard";
  return std::nullopt;
}

bool screen_locked() { return session_locked_flag.load() || locker_grab_flag.load(); }

void log_ignored_press(std::string_view reason) {
  log_message(fmt::format("[key] dictation key ignored: {}", reason));
}

void send_hook_report(HookReport report) {
  Channel<HookReport>* sender = key_event_sender.load(std::memory_order_acquire);
  if (sender == nullptr) return;
  sender->send(std::move(report));  // a gone receiver is not our concern
}

GrabSight grab_sight(const platform::KeyboardHold& hold, DictationKey key) {
  // Our own menu: whatever else shows, no locker has the keyboard.
  if (hold.ours) return {.held = hold.held, .busy = true};
  const bool other_key_down =
      std::ranges::any_of(hold.keys_down, [key](const KeyRecord& down) { return !is_dictation_key(down, key); });
  return {hold.held, hold.covered, hold.popup || hold.button_down || other_key_down};
}

void grab_probe_timer_proc(platform::InputHooks& hooks, std::chrono::steady_clock::time_point now) {
  const GrabSight sight = grab_sight(hooks.look_at_keyboard_hold(), watched_dictation_key());
  {
    std::lock_guard lock(grab_watch_mutex);
    const bool taken = grab_watch.on_probe(sight, now);
    follow_grab_watch();
    if (!taken) return;
  }
  // The hold ends here: its release, typed at the locker, reports nothing.
  key_armed_flag.store(false);
  send_hook_report(KeyboardTaken{});
}

void send_key_event(KeyEventKind kind) {
  std::uint64_t at_ms = 0;
  if (key_clock_set.load(std::memory_order_acquire)) {
    at_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - key_clock_start)
            .count());
  }
  send_hook_report(KeyEvent{kind, at_ms});
}

std::optional<std::string> hook_failure_message() {
  std::lock_guard lock(hook_failure_mutex);
  return hook_failure_text;
}

void run_hook_thread(platform::InputHooks& hooks) {
  hook_thread_hooks.store(&hooks);
  if (auto installed = hooks.install_keyboard_hook(keyboard_hook_proc); !installed) {
    log_message(fmt::format("[key] The desktop refused access to the keyboard: {}", installed.error()));
    std::lock_guard lock(hook_failure_mutex);
    hook_failure_text = fmt::format("The desktop refused access to the keyboard: {}", installed.error());
    return;
  }
  log_message(fmt::format("[key] keyboard hook installed (watching {})", log_name(watched_dictation_key())));
  if (auto installed = hooks.install_mouse_hook(mouse_hook_proc); !installed)
    log_message(fmt::format("[key] The desktop refused access to the mouse: {}", installed.error()));
  hooks.install_timer_proc([&hooks](std::chrono::steady_clock::time_point now) { grab_probe_timer_proc(hooks, now); });
  {
    std::lock_guard lock(grab_watch_mutex);
    follow_grab_watch();
  }
  follow_dictation_key();
  hooks.run_message_loop();
}

void run_hotkey_event_thread(Channel<HookReport>& channel, EventSink& events, const KeyEventHandler& handler,
                             const KeyboardTakenHandler& keyboard_taken) {
  while (auto report = channel.receive()) {
    const auto* event = std::get_if<KeyEvent>(&*report);
    if (!event) {
      if (keyboard_taken) keyboard_taken();
      continue;
    }
    handler(event->kind, event->at_ms);
    events.emit("hotkey", key_event_json(*event));
    log_message(fmt::format("[key] {}", log_name(event->kind)));
  }
}

void start_hotkey_threads(std::shared_ptr<EventSink> events, KeyEventHandler handler,
                          std::shared_ptr<platform::InputHooks> hooks, KeyboardTakenHandler keyboard_taken) {
  // Both cells are set once and live as long as the process; so does the
  // channel, which nobody ever closes.
  auto channel = std::make_shared<Channel<HookReport>>();
  std::call_once(key_sender_once, [&] { key_event_sender.store(channel.get()); });
  std::call_once(key_clock_once, [] {
    key_clock_start = std::chrono::steady_clock::now();
    key_clock_set.store(true, std::memory_order_release);
  });
  {
    std::lock_guard lock(swallow_mutex);
    installed_hooks = hooks;
  }
  // A remapped caps lock must not outlive the program; a run that ends
  // without exit handlers is repaired by the next start.
  static std::once_flag restore_at_exit;
  std::call_once(restore_at_exit, [] { std::atexit(restore_hotkey_desktop); });

  if (auto started = start_detached_thread("hotkey-events",
                                           [channel, events, handler = std::move(handler),
                                            keyboard_taken = std::move(keyboard_taken)] {
                                             run_hotkey_event_thread(*channel, *events, handler, keyboard_taken);
                                           });
      !started) {
    throw std::runtime_error("could not start the hotkey event thread: " + started.error());
  }
  if (auto started = start_detached_thread("hotkey-hook", [hooks] { run_hook_thread(*hooks); }); !started)
    throw std::runtime_error("could not start the hotkey thread: " + started.error());
}

void restore_hotkey_desktop() {
  std::lock_guard lock(swallow_mutex);
  if (installed_hooks) installed_hooks->restore_desktop();
}

// ---- the key-session state machine -----------------------------------------

KeyDecision apply_key_transition(KeySession& session, KeyEventKind kind, std::uint64_t at_ms) {
  switch (kind) {
    case KeyEventKind::pressed:
      if (session.mode == KeyMode::idle) {
        session.press_at = at_ms;
        session.mode = KeyMode::held;
        return KeyDecision::start;
      }
      // A press during hands-free is timed so that its release can end it.
      if (session.mode == KeyMode::hands_free) session.press_at = at_ms;
      return KeyDecision::nothing;

    case KeyEventKind::released: {
      const std::uint64_t held_ms = saturating_ms(at_ms, session.press_at);
      if (session.mode == KeyMode::held) {
        if (held_ms > kLongestTapMs) {
          session.mode = KeyMode::idle;
          return KeyDecision::end;
        }
        if (session.last_tap_at && saturating_ms(at_ms, *session.last_tap_at) < kDoubleTapWindowMs) {
          session.last_tap_at.reset();
          session.mode = KeyMode::hands_free;
          return KeyDecision::hands_free;
        }
        session.last_tap_at = at_ms;
        session.mode = KeyMode::idle;
        return KeyDecision::cancel;
      }
      if (session.mode == KeyMode::hands_free && held_ms <= kLongestTapMs) {
        session.mode = KeyMode::idle;
        return KeyDecision::end;
      }
      return KeyDecision::nothing;
    }

    case KeyEventKind::cancelled:
      if (session.mode != KeyMode::held) return KeyDecision::nothing;
      session.mode = KeyMode::idle;
      return KeyDecision::cancel;

    case KeyEventKind::escape:
      if (session.mode == KeyMode::idle) return KeyDecision::nothing;
      session.mode = KeyMode::idle;
      session.last_tap_at.reset();
      return KeyDecision::cancel;
  }
  return KeyDecision::nothing;
}

void follow_key_session(KeyMode mode) {
  hands_free_flag.store(mode == KeyMode::hands_free);
  watch_for_lockers(WatchReason::dictation, mode != KeyMode::idle);
}

void follow_microphone(bool open) { watch_for_lockers(WatchReason::microphone, open); }

LockerWatch::LockerWatch() {
  std::lock_guard lock(grab_watch_mutex);
  grab_watch.set_reason(WatchReason::insertion, ++texts_waiting > 0);
  follow_grab_watch();
}

LockerWatch::~LockerWatch() {
  std::lock_guard lock(grab_watch_mutex);
  grab_watch.set_reason(WatchReason::insertion, --texts_waiting > 0);
  follow_grab_watch();
}

std::string key_action_json(KeyDecision decision) {
  switch (decision) {
    case KeyDecision::end: return "\"end\"";
    case KeyDecision::cancel: return "\"cancel\"";
    case KeyDecision::hands_free: return "\"hands_free\"";
    case KeyDecision::nothing:
    case KeyDecision::start: break;
  }
  throw std::logic_error("no key action for this decision");
}

}  // namespace qm
