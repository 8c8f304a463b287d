/*
 * Drives a fresh GrabWatch through each scenario of the table in order. Reason steps switch a
 * watch reason on or off. Probe steps feed a GrabSight, stamped at a millisecond offset from a
 * fixed origin, and compare the lock report that on_probe returns. Expect steps check watching()
 * and locked(). The helpers below build the recurring sights: a bare hold, a window covering every
 * monitor, a busy menu and a probe left at its defaults.
 */
#include "grab_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// One probe (what it saw, when, and whether the watch reports a lock), a
// reason to watch that begins or ends, or a look at the watch's state.
struct Step {
  // kind picks which other fields count: probe reads sight, at_ms and lock, reason_on and
  // reason_off read reason, and expect reads watching and locked.
  enum Kind { probe, reason_on, reason_off, expect } kind;
  GrabSight sight{};
  int at_ms = 0;
  // True only on the probe where on_probe must return true; later probes of the same grab expect
  // false, so a lock reported twice fails.
  bool lock = false;
  WatchReason reason = WatchReason::dictation;
  bool watching = false, locked = false;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

constexpr Step on(WatchReason r) { return {.kind = Step::reason_on, .reason = r}; }
constexpr Step off(WatchReason r) { return {.kind = Step::reason_off, .reason = r}; }
constexpr Step expect(bool watching, bool locked) { return {.kind = Step::expect, .watching = watching, .locked = locked}; }
// xtrlock: the keyboard held, nothing shown, nothing held down.
constexpr Step bare(int at_ms, bool lock = false) { return {.sight = {.held = true}, .at_ms = at_ms, .lock = lock}; }
// i3lock: a window over every monitor, whatever is typed.
constexpr Step cover(int at_ms, bool lock = false) {
  return {.sight = {.held = true, .covered = true, .busy = true}, .at_ms = at_ms, .lock = lock};
}
// A menu, a window switcher, a drag or a shortcut's keys.
constexpr Step menu(int at_ms) { return {.sight = {.held = true, .busy = true}, .at_ms = at_ms}; }
// Leaves the sight at its defaults and, unlike the other probe helpers, sets no held flag.
constexpr Step free_at(int at_ms) { return {.at_ms = at_ms}; }

constexpr auto dictation = WatchReason::dictation, microphone = WatchReason::microphone,
               insertion = WatchReason::insertion;

// In the first scenario the count starts at the bare probe at 250 ms, so the one at 750 ms, 500 ms
// later, is the first to report. In the fifth, bare probes 499 ms apart, with free probes after
// them, never get there.
const std::vector<Scenario> kScenarios = {
    {"a grab that shows nothing for 500 ms is a lock, reported once",
     {on(dictation), free_at(0), bare(250), bare(500), bare(750, true), expect(true, true), bare(1000), bare(5000)}},
    {"a window over every monitor is a lock, also while keys are typed at it",
     {on(dictation), cover(0), cover(250), cover(500, true)}},
    {"a menu, a switcher or a drag never is, however long",
     {on(dictation), menu(0), menu(250), menu(500), menu(750), menu(60'000), expect(true, false)}},
    {"what shows or is held down starts the count again once it is gone",
     {on(dictation), bare(0), menu(250), bare(500), bare(750), bare(1000, true)}},
    {"a shortcut's grab of 499 ms is not",
     {on(dictation), bare(0), bare(499), free_at(500), bare(750), bare(1249), free_at(1300)}},
    {"a late probe counts the time between probes", {on(dictation), bare(100), bare(700, true)}},
    {"a grab after a lock has ended is a new one",
     {on(dictation), bare(0), bare(500, true), free_at(750), expect(true, false), bare(1000), bare(1500, true)}},
    {"no reason, no lock", {bare(0), bare(250), bare(1000), expect(false, false)}},
    {"an open microphone and a text waiting for the keyboard are reasons too",
     {on(microphone), bare(0), bare(500, true), free_at(600), off(microphone), on(insertion), cover(700),
      cover(1200, true)}},
    {"the last reason gone forgets the grab; one left keeps it",
     {on(dictation), on(microphone), bare(0), off(dictation), bare(250), off(microphone), bare(500), on(dictation),
      bare(750), bare(1000), bare(1250, true)}},
    {"a locker's grab is watched until it ends, and a new reason finds it still a lock",
     {on(dictation), cover(0), cover(500, true), off(dictation), expect(true, true), cover(750), on(microphone),
      cover(1000), off(microphone), free_at(1250), expect(false, false)}},
};

TEST(GrabWatch, ScenariosOfProbesAndReasons) {
  // A fixed origin one hour past the clock's epoch makes each probe time depend only on at_ms, not
  // on when the test runs.
  const auto origin = std::chrono::steady_clock::time_point(1h);
  for (const auto& scenario : kScenarios) {
    // Each scenario gets its own watch, so neither reasons nor a grab being timed carry over to
    // the next.
    GrabWatch watch;
    int index = 0;
    for (const Step& step : scenario.steps) {
      // Incremented before the switch, so failure messages count steps from one.
      ++index;
      switch (step.kind) {
        case Step::reason_on: watch.set_reason(step.reason, true); break;
        case Step::reason_off: watch.set_reason(step.reason, false); break;
        case Step::expect:
          EXPECT_EQ(watch.watching(), step.watching) << scenario.name << ", step " << index;
          EXPECT_EQ(watch.locked(), step.locked) << scenario.name << ", step " << index;
          break;
        case Step::probe:
          EXPECT_EQ(watch.on_probe(step.sight, origin + std::chrono::milliseconds(step.at_ms)), step.lock)
              << scenario.name << ", step " << index;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace qm
