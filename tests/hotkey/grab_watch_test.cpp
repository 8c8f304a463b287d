#include "grab_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// One probe (what it found, when) or a change of the dictation, and what the
// watch says after it.
struct Step {
  enum Kind { probe, start, stop } kind;
  bool held = false;
  int at_ms = 0;
  bool lock = false;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

constexpr Step start{Step::start}, stop{Step::stop};
constexpr Step seen(int at_ms, bool lock = false) { return {Step::probe, true, at_ms, lock}; }
constexpr Step free_at(int at_ms) { return {Step::probe, false, at_ms}; }

const std::vector<Scenario> kScenarios = {
    {"a grab held 500 ms is a lock, reported once",
     {start, free_at(0), seen(250), seen(500), seen(750, true), seen(1000), seen(5000)}},
    {"a late probe counts the time between probes",
     {start, seen(100), seen(700, true)}},
    {"a shortcut's grab of 499 ms is not",
     {start, seen(0), seen(499), free_at(500), seen(750), seen(1249), free_at(1300)}},
    {"a probe that finds the keyboard free starts the count again",
     {start, seen(0), seen(250), free_at(500), seen(750), seen(1000), seen(1250, true)}},
    {"a grab after a lock was reported and given back is a new one",
     {start, seen(0), seen(500, true), free_at(750), seen(1000), seen(1500, true)}},
    {"no dictation, no lock", {seen(0), seen(250), seen(1000)}},
    {"the end of the dictation forgets the grab",
     {start, seen(0), seen(250), stop, seen(500), start, seen(750), seen(1000), seen(1250, true)}},
    {"a new dictation is watched afresh after a report",
     {start, seen(0), seen(500, true), stop, start, seen(750), seen(1250, true)}},
};

TEST(GrabWatch, ScenariosOfProbesAndDictations) {
  const auto origin = std::chrono::steady_clock::time_point(1h);
  for (const auto& scenario : kScenarios) {
    GrabWatch watch;
    int index = 0;
    for (const Step& step : scenario.steps) {
      ++index;
      switch (step.kind) {
        case Step::start: watch.set_dictation_running(true); break;
        case Step::stop: watch.set_dictation_running(false); break;
        case Step::probe:
          EXPECT_EQ(watch.on_probe(step.held, origin + std::chrono::milliseconds(step.at_ms)), step.lock)
              << scenario.name << ", step " << index;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace qm
