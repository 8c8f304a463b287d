#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "grab_watch.hpp"
#include "hotkey.hpp"
#include <nlohmann/json.hpp>
#include "platform/sim/recording_events.hpp"
#include "platform/sim/sim_input.hpp"
#include "support/log_capture.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::HookVerdict;
using platform::KeyMessage;
using platform::MouseMessage;
using platform::MouseRecord;
using platform::sim::RecordingEventSink;
using platform::sim::SimInputHooks;
namespace keys = platform::sim::keys;

// The key threads are process-wide and start once: every test runs in its
// own process.
class Hooks : public ::testing::Test {
 protected:
  void start(DictationKey key = DictationKey::right_ctrl) {
    set_dictation_key(key);
    start_hotkey_threads(events, [](KeyEventKind, std::uint64_t) {}, sim);
    ASSERT_TRUE(sim->wait_until_running(5s));
  }

  // Checks the "hotkey" events since the last check. A marker sent through
  // the same channel after them proves that nothing else is on its way.
  void expect_reported(const std::vector<std::string>& expected) {
    send_key_event(KeyEventKind::escape);
    const std::size_t wanted = consumed + expected.size() + 1;
    events->wait_until(
        [&](const auto& all) {
          return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& e) {
                   return e.name == "hotkey";
                 })) >= wanted;
        },
        5s);
    std::vector<std::string> kinds;
    const auto payloads = events->payloads("hotkey");
    for (std::size_t i = consumed; i < payloads.size(); ++i)
      kinds.push_back(nlohmann::json::parse(payloads[i]).at("kind").get<std::string>());
    consumed = payloads.size();
    ASSERT_FALSE(kinds.empty()) << "the marker never arrived";
    kinds.pop_back();
    EXPECT_EQ(kinds, expected);
  }

  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<SimInputHooks> sim = std::make_shared<SimInputHooks>();
  std::size_t consumed = 0;
};

using KR = platform::KeyRecord;

TEST_F(Hooks, OnePressAndOneReleasePerHoldWhateverTheAutoRepeat) {
  start();
  for (int i = 0; i < 4; ++i) sim->press(keys::right_ctrl);
  sim->release(keys::right_ctrl);
  sim->release(keys::right_ctrl);
  expect_reported({"pressed", "released"});
  EXPECT_EQ(input_activity_counter.load(), 0u) << "the dictation key is not activity";
  EXPECT_EQ(sim->delivered_keys().size(), 6u) << "right Ctrl still reaches the applications";
}

TEST_F(Hooks, AnotherKeyWhileHeldCancelsButModifiersDoNot) {
  start();
  sim->press(keys::right_ctrl);
  for (auto modifier : {keys::left_ctrl, keys::left_shift, keys::right_shift, keys::left_alt, keys::left_win})
    sim->tap(modifier);
  sim->press(keys::letter_a);
  sim->press(keys::letter_a);  // the cancel is reported once
  sim->release(keys::right_ctrl);
  expect_reported({"pressed", "cancelled"});
  EXPECT_EQ(input_activity_counter.load(), 7u) << "every key-down but the dictation key counts";
}

TEST_F(Hooks, LeftCtrlWithTheSameScanCodeIsAnotherKey) {
  start();
  sim->key(KR{KeyMessage::key_down, 0, 0x1D, false, false});  // no virtual-key code: scan code alone decides
  sim->key(KR{KeyMessage::key_down, 0, 0x1D, true, false});   // extended: right Ctrl
  sim->key(KR{KeyMessage::key_up, 0, 0x1D, true, false});
  expect_reported({"pressed", "released"});
  EXPECT_EQ(input_activity_counter.load(), 1u);
}

TEST_F(Hooks, EscapeCancelsAHeldKeyEndsHandsFreeAndIsOtherwiseSilent) {
  start();
  sim->tap(keys::escape);  // no dictation: nothing
  expect_reported({});
  sim->press(keys::right_ctrl);
  sim->tap(keys::escape);  // held: Cancelled, not Escape
  sim->release(keys::right_ctrl);
  expect_reported({"pressed", "cancelled"});
  hands_free_flag = true;
  sim->tap(keys::escape);  // hands-free with the key up
  expect_reported({"escape"});
  sim->press(keys::right_ctrl);
  sim->tap(keys::escape);  // hands-free, key held: only the cancel
  sim->release(keys::right_ctrl);
  expect_reported({"pressed", "cancelled"});
  const auto delivered = sim->delivered_keys();
  EXPECT_EQ(std::count_if(delivered.begin(), delivered.end(),
                          [](const KR& r) { return r.virtual_key == keys::escape.virtual_key; }),
            8)
      << "every Escape reaches the application";
}

TEST_F(Hooks, InjectedInputChangesNothing) {
  start();
  sim->press(keys::right_ctrl, true);
  sim->press(keys::right_ctrl);
  sim->tap(keys::letter_a, true);
  sim->tap(keys::escape, true);
  sim->mouse(MouseRecord{MouseMessage::left_down, true});
  sim->release(keys::right_ctrl);
  sim->release(keys::right_ctrl, true);
  expect_reported({"pressed", "released"});
  EXPECT_EQ(input_activity_counter.load(), 0u);
}

TEST_F(Hooks, OnlyRealButtonPressesCountAsActivity) {
  start();
  for (auto message : {MouseMessage::left_up, MouseMessage::right_up, MouseMessage::middle_up, MouseMessage::x_up,
                       MouseMessage::move, MouseMessage::wheel})
    sim->mouse(MouseRecord{message, false});
  sim->release(keys::letter_a);
  EXPECT_EQ(input_activity_counter.load(), 0u);
  for (auto message : {MouseMessage::left_down, MouseMessage::right_down, MouseMessage::middle_down,
                       MouseMessage::x_down})
    sim->mouse(MouseRecord{message, false});
  EXPECT_EQ(input_activity_counter.load(), 4u);
}

TEST_F(Hooks, CapsLockAsTheKeyIsSwallowedAndAChangeActsOnTheNextKeystroke) {
  start(DictationKey::caps_lock);
  EXPECT_TRUE(sim->caps_lock_swallowed());
  EXPECT_EQ(sim->key(platform::sim::key_record(keys::caps_lock, KeyMessage::key_down)), HookVerdict::swallow);
  EXPECT_EQ(sim->key(platform::sim::key_record(keys::caps_lock, KeyMessage::key_up)), HookVerdict::swallow);
  sim->tap(keys::right_ctrl);  // just another modifier now
  expect_reported({"pressed", "released"});
  EXPECT_TRUE(sim->delivered_keys().size() == 2u) << "caps lock never reached an application";

  set_dictation_key(DictationKey::right_shift);
  EXPECT_FALSE(sim->caps_lock_swallowed());
  sim->tap(keys::caps_lock);  // a non-modifier key like any other
  sim->press(keys::right_shift);
  sim->tap(keys::caps_lock);
  expect_reported({"pressed", "cancelled"});
}

TEST_F(Hooks, AnUnknownKeyValueMeansRightCtrl) {
  start();
  active_dictation_key = 7;
  EXPECT_EQ(watched_dictation_key(), DictationKey::right_ctrl);
  sim->tap(keys::right_ctrl);
  expect_reported({"pressed", "released"});
}

TEST_F(Hooks, EventsReachTheHandlerFirstAndCarryNonDecreasingTimes) {
  std::vector<std::uint64_t> handled;
  std::mutex mutex;
  start_hotkey_threads(
      events,
      [&](KeyEventKind, std::uint64_t at_ms) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(events->payloads("hotkey").size(), handled.size()) << "handled before it is emitted";
        handled.push_back(at_ms);
      },
      sim);
  ASSERT_TRUE(sim->wait_until_running(5s));
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    sim->tap(keys::right_ctrl);
    expected.insert(expected.end(), {"pressed", "released"});
  }
  expect_reported(expected);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(std::is_sorted(handled.begin(), handled.end()));
}

TEST_F(Hooks, WhileAnotherProgramHoldsTheKeyboardThePressReportsNothing) {
  test::LogCapture log;
  start();
  sim->hold_keyboard_elsewhere(true);  // a screen locker grabs the keyboard
  for (int i = 0; i < 3; ++i) sim->press(keys::right_ctrl);
  sim->tap(keys::letter_a);
  sim->release(keys::right_ctrl);
  expect_reported({});
  EXPECT_TRUE(log.contains("[key] dictation key ignored: another program holds the keyboard"));
  EXPECT_EQ(sim->delivered_keys().size(), 6u) << "the keys still reach the program that holds them";

  sim->hold_keyboard_elsewhere(false);
  sim->tap(keys::right_ctrl);
  expect_reported({"pressed", "released"});
}

// Another program's hold that is not known to be a locker's (a menu, a
// window switcher) ends nothing: the release of a hold and the tap that ends
// hands-free count, and the insertion waits for the keyboard. At a locked
// session the release cancels and the tap ends hands-free without its text.
TEST_F(Hooks, AMenuOpenAtTheReleaseOrTheEndingTapEndsTheDictationAtALockItIsCancelled) {
  start();
  sim->press(keys::right_ctrl);
  sim->set_keyboard_hold({.held = true, .popup = true});
  sim->release(keys::right_ctrl);
  expect_reported({"pressed", "released"});

  hands_free_flag = true;
  sim->tap(keys::right_ctrl);
  expect_reported({"pressed", "released"});
  sim->hold_keyboard_elsewhere(false);

  session_locked_flag = true;
  sim->tap(keys::right_ctrl);
  expect_reported({"escape"});
  hands_free_flag = false;
  sim->tap(keys::right_ctrl);
  expect_reported({});
  session_locked_flag = false;
  sim->press(keys::right_ctrl);
  session_locked_flag = true;
  sim->release(keys::right_ctrl);
  expect_reported({"pressed", "cancelled"});
  session_locked_flag = false;
}

// While a dictation runs the hook thread's timer looks at another program's
// keyboard grab. A menu, a window switcher or a drag never counts as a lock;
// a grab that looks like a locker's does, once, and the hold it interrupted
// is over; the dictation key held down is not the user working with it.
TEST_F(Hooks, ALockerIsReportedOnceAndAMenuOrADragNever) {
  std::atomic<int> taken{0};
  start_hotkey_threads(events, [](KeyEventKind, std::uint64_t) {}, sim, [&] { ++taken; });
  ASSERT_TRUE(sim->wait_until_running(5s));
  const auto t0 = std::chrono::steady_clock::now();
  auto probe_for = [&, at = t0](std::chrono::milliseconds span) mutable {
    for (const auto until = at + span; at < until; at += kGrabProbeInterval) ASSERT_TRUE(sim->fire_timer(at));
  };
  EXPECT_FALSE(sim->fire_timer(t0)) << "no probing with nothing at stake";

  // Hands-free through a menu held open for 10 s: the tap still ends it.
  follow_key_session(KeyMode::hands_free);
  EXPECT_TRUE(hands_free_flag);
  EXPECT_EQ(sim->timer_interval(), kGrabProbeInterval);
  sim->set_keyboard_hold({.held = true, .popup = true});
  probe_for(10s);
  sim->tap(keys::right_ctrl);
  expect_reported({"pressed", "released"});

  // Held through a window drag (a button down), then Alt+Tab (a key down).
  follow_key_session(KeyMode::held);
  sim->set_keyboard_hold({});
  sim->press(keys::right_ctrl);
  sim->set_keyboard_hold({.held = true, .button_down = true});
  probe_for(3s);
  sim->set_keyboard_hold({.held = true, .keys_down = {platform::sim::key_record(keys::left_alt, KeyMessage::key_down)}});
  probe_for(2s);
  // A menu of our own holds it, with nothing else held down, also one that
  // shows over a window covering every monitor.
  sim->set_keyboard_hold({.held = true, .ours = true});
  probe_for(2s);
  sim->set_keyboard_hold({.held = true, .ours = true, .covered = true});
  probe_for(2s);
  EXPECT_EQ(taken.load(), 0);
  EXPECT_FALSE(screen_locked());

  // A locker that shows nothing takes the keyboard during the hold.
  sim->set_keyboard_hold(
      {.held = true, .keys_down = {platform::sim::key_record(keys::right_ctrl, KeyMessage::key_down)}});
  probe_for(1s);
  EXPECT_TRUE(screen_locked());
  sim->tap(keys::letter_a);  // typed at the locker
  sim->release(keys::right_ctrl);
  expect_reported({"pressed"});
  EXPECT_EQ(taken.load(), 1);
  // The next press starts nothing, and ends a hands-free dictation left
  // running without its text.
  hands_free_flag = true;
  sim->tap(keys::right_ctrl);
  expect_reported({"escape"});

  // With nothing else at stake the probing goes on until the locker lets go.
  follow_key_session(KeyMode::idle);
  EXPECT_FALSE(hands_free_flag);
  probe_for(5s);
  sim->set_keyboard_hold({});
  probe_for(250ms);
  EXPECT_FALSE(screen_locked());
  EXPECT_FALSE(sim->timer_interval());
}

// A double tap at once after the unlock, before the next probe: the press
// that finds the keyboard free is no longer at a locker, so the controller
// starts the dictation instead of ignoring it.
TEST_F(Hooks, APressRightAfterALockerLetGoFindsTheScreenUnlocked) {
  std::vector<bool> locked_at_press;
  std::mutex mutex;
  start_hotkey_threads(
      events,
      [&](KeyEventKind kind, std::uint64_t) {
        std::lock_guard lock(mutex);
        if (kind == KeyEventKind::pressed) locked_at_press.push_back(screen_locked());
      },
      sim);
  ASSERT_TRUE(sim->wait_until_running(5s));
  const auto t0 = std::chrono::steady_clock::now();
  follow_microphone(true);
  sim->set_keyboard_hold({.held = true, .covered = true});
  for (int probe = 0; probe < 3; ++probe) ASSERT_TRUE(sim->fire_timer(t0 + probe * kGrabProbeInterval));
  ASSERT_TRUE(screen_locked());

  sim->set_keyboard_hold({});
  sim->tap(keys::right_ctrl);
  sim->tap(keys::right_ctrl);
  expect_reported({"pressed", "released", "pressed", "released"});
  EXPECT_FALSE(screen_locked());
  std::lock_guard lock(mutex);
  EXPECT_EQ(locked_at_press, (std::vector<bool>{false, false}));
  follow_microphone(false);
}

// The microphone kept open after a dictation is watched as a dictation is,
// and so is a text waiting for the keyboard.
TEST_F(Hooks, AnOpenMicrophoneOrAWaitingTextKeepsTheWatch) {
  std::atomic<int> taken{0};
  start_hotkey_threads(events, [](KeyEventKind, std::uint64_t) {}, sim, [&] { ++taken; });
  ASSERT_TRUE(sim->wait_until_running(5s));
  const auto t0 = std::chrono::steady_clock::now();
  follow_microphone(true);
  EXPECT_EQ(sim->timer_interval(), kGrabProbeInterval);
  sim->set_keyboard_hold({.held = true, .covered = true});
  for (int probe = 0; probe < 3; ++probe) ASSERT_TRUE(sim->fire_timer(t0 + probe * kGrabProbeInterval));
  expect_reported({});
  EXPECT_EQ(taken.load(), 1);
  follow_microphone(false);
  sim->set_keyboard_hold({});
  ASSERT_TRUE(sim->fire_timer(t0 + 1s));
  EXPECT_FALSE(sim->timer_interval());
  {
    LockerWatch waiting;
    EXPECT_EQ(sim->timer_interval(), kGrabProbeInterval);
  }
  EXPECT_FALSE(sim->timer_interval());
}

TEST(HookRefusal, IsReportedForHotkeyStatusAndNoEventsFollow) {
  auto events = std::make_shared<RecordingEventSink>();
  auto sim = std::make_shared<SimInputHooks>();
  sim->refuse_keyboard_hook("no display");
  EXPECT_FALSE(hook_failure_message());
  start_hotkey_threads(events, [](KeyEventKind, std::uint64_t) {}, sim);
  for (int i = 0; i < 500 && !hook_failure_message(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hook_failure_message(), "The desktop refused access to the keyboard: no display");
  sim->tap(keys::right_ctrl);
  EXPECT_TRUE(events->payloads("hotkey").empty());
}

TEST(HookThread, AMouseHookRefusalLeavesTheKeyboardWorking) {
  auto events = std::make_shared<RecordingEventSink>();
  auto sim = std::make_shared<SimInputHooks>();
  sim->refuse_mouse_hook("no pointer");
  start_hotkey_threads(events, [](KeyEventKind, std::uint64_t) {}, sim);
  ASSERT_TRUE(sim->wait_until_running(5s));
  EXPECT_FALSE(hook_failure_message());
  sim->tap(keys::right_ctrl);
  EXPECT_TRUE(events->wait_until([](const auto& all) { return all.size() >= 2; }, 5s));
  EXPECT_EQ(events->payloads("hotkey").size(), 2u);
}

}  // namespace
}  // namespace qm
