#pragma once
// A keyboard and mouse that tests play: each scripted event, and each run of
// the timer, goes through the installed procedures on the calling thread, and
// the keystrokes that the hooks pass on are what "the applications" received.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input.hpp"

namespace qm::platform::sim {

struct SimKey {
  std::uint32_t virtual_key;
  std::uint32_t scan_code;
  bool extended;
};

namespace keys {
inline constexpr SimKey right_ctrl{0xA3, 0x1D, true};
inline constexpr SimKey left_ctrl{0xA2, 0x1D, false};
inline constexpr SimKey right_shift{0xA1, 0x36, false};
inline constexpr SimKey left_shift{0xA0, 0x2A, false};
inline constexpr SimKey caps_lock{0x14, 0x3A, false};
inline constexpr SimKey escape{0x1B, 0x01, false};
inline constexpr SimKey left_alt{0xA4, 0x38, false};
inline constexpr SimKey left_win{0x5B, 0x5B, true};
inline constexpr SimKey letter_a{0x41, 0x1E, false};
}  // namespace keys

inline KeyRecord key_record(SimKey key, KeyMessage message, bool injected = false) {
  return KeyRecord{message, key.virtual_key, key.scan_code, key.extended, injected};
}

class SimInputHooks final : public InputHooks {
 public:
  // Scripting the desktop's refusals.
  void refuse_keyboard_hook(std::string description) { keyboard_refusal_ = std::move(description); }
  void refuse_mouse_hook(std::string description) { mouse_refusal_ = std::move(description); }

  std::expected<void, std::string> install_keyboard_hook(KeyboardHookProc proc) override {
    if (keyboard_refusal_) return std::unexpected(*keyboard_refusal_);
    std::lock_guard lock(mutex_);
    keyboard_ = std::move(proc);
    changed_.notify_all();
    return {};
  }
  std::expected<void, std::string> install_mouse_hook(MouseHookProc proc) override {
    if (mouse_refusal_) return std::unexpected(*mouse_refusal_);
    std::lock_guard lock(mutex_);
    mouse_ = std::move(proc);
    return {};
  }
  void install_timer_proc(TimerProc proc) override {
    std::lock_guard lock(mutex_);
    timer_ = std::move(proc);
  }
  void run_message_loop() override {
    std::unique_lock lock(mutex_);
    running_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopped_; });
  }
  void set_timer(std::optional<std::chrono::milliseconds> interval) override {
    std::lock_guard lock(mutex_);
    timer_interval_ = interval;
    changed_.notify_all();
  }
  void set_caps_lock_swallowed(bool on) override {
    std::lock_guard lock(mutex_);
    caps_lock_swallowed_ = on;
    changed_.notify_all();
  }
  void restore_desktop() override { set_caps_lock_swallowed(false); }
  bool keyboard_held_elsewhere() override {
    std::lock_guard lock(mutex_);
    return hold_.held;
  }
  KeyboardHold look_at_keyboard_hold() override {
    std::lock_guard lock(mutex_);
    return hold_;
  }

  // Another program takes the whole keyboard showing nothing (as xtrlock
  // does) or gives it back.
  void hold_keyboard_elsewhere(bool held) { set_keyboard_hold({.held = held}); }
  // Another program's hold on the keyboard, with what shows and what is down.
  void set_keyboard_hold(KeyboardHold hold) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
  }

  // The timer's interval as last set; none while it is stopped.
  std::optional<std::chrono::milliseconds> timer_interval() const {
    std::lock_guard lock(mutex_);
    return timer_interval_;
  }
  // Waits (bounded) until the timer is running (or stopped).
  template <class Duration>
  bool wait_for_timer(bool running, Duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return timer_interval_.has_value() == running; });
  }
  // The timer comes due at `now`: its procedure runs on the calling thread,
  // if the timer is running. False when it is not.
  bool fire_timer(std::chrono::steady_clock::time_point now) {
    TimerProc proc;
    {
      std::lock_guard lock(mutex_);
      if (!timer_interval_) return false;
      proc = timer_;
    }
    if (proc) proc(now);
    return true;
  }

  // Waits (bounded) until the hook thread pumps messages.
  template <class Duration>
  bool wait_until_running(Duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return running_; });
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  // One keystroke through the hooks; returns the hooks' verdict.
  HookVerdict key(const KeyRecord& record) {
    KeyboardHookProc proc;
    {
      std::lock_guard lock(mutex_);
      proc = keyboard_;
    }
    const HookVerdict verdict = proc ? proc(record) : HookVerdict::pass_on;
    std::lock_guard lock(mutex_);
    if (verdict == HookVerdict::pass_on) delivered_.push_back(record);
    return verdict;
  }
  void press(SimKey k, bool injected = false) { key(key_record(k, KeyMessage::key_down, injected)); }
  void release(SimKey k, bool injected = false) { key(key_record(k, KeyMessage::key_up, injected)); }
  void tap(SimKey k, bool injected = false) {
    press(k, injected);
    release(k, injected);
  }

  void mouse(const MouseRecord& record) {
    MouseHookProc proc;
    {
      std::lock_guard lock(mutex_);
      proc = mouse_;
    }
    if (proc) proc(record);
  }

  // The keystrokes the applications received.
  std::vector<KeyRecord> delivered_keys() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  bool caps_lock_swallowed() const {
    std::lock_guard lock(mutex_);
    return caps_lock_swallowed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> keyboard_refusal_;
  std::optional<std::string> mouse_refusal_;
  KeyboardHookProc keyboard_;
  MouseHookProc mouse_;
  TimerProc timer_;
  std::optional<std::chrono::milliseconds> timer_interval_;
  std::vector<KeyRecord> delivered_;
  bool running_ = false;
  bool stopped_ = false;
  bool caps_lock_swallowed_ = false;
  KeyboardHold hold_;
};

}  // namespace qm::platform::sim
