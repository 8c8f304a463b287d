/*
 * Checks the pure key-session transition: apply_key_transition takes a KeySession, an event kind
 * and a time in milliseconds, returns a KeyDecision and updates the session in place. Each
 * scenario starts from a default session, checks every decision in turn, then compares the whole
 * session left behind. A wrong pending tap, press time or mode therefore fails even when every
 * decision matches. A second test checks the JSON text of the decisions sent as actions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkey.hpp"

namespace qm {
namespace {

using K = KeyEventKind;
using D = KeyDecision;

struct Step {
  KeyEventKind kind;
  std::uint64_t at_ms;
  KeyDecision expected;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  // In order: the pending tap's release time or none, the time of the press that counts, and the
  // mode. For example, a press at 1000 released at 1259 leaves {1259, 1000, idle}.
  KeySession after;
};

// Short names so that the expected sessions in the table read as three plain values.
constexpr KeyMode idle = KeyMode::idle, held = KeyMode::held, hands_free = KeyMode::hands_free;

// Each scenario plays timed key events from an idle session and checks every
// decision and the session left behind.
const std::vector<Scenario> kScenarios = {
    {"press starts", {{K::pressed, 1000, D::start}}, {std::nullopt, 1000, held}},
    {"press while held is ignored", {{K::pressed, 1000, D::start}, {K::pressed, 1100, D::nothing}},
     {std::nullopt, 1000, held}},
    {"release when idle is ignored", {{K::released, 1000, D::nothing}}, {std::nullopt, 0, idle}},
    {"tap of 259 ms cancels and is pending", {{K::pressed, 1000, D::start}, {K::released, 1259, D::cancel}},
     {1259, 1000, idle}},
    {"hold of 260 ms ends", {{K::pressed, 1000, D::start}, {K::released, 1260, D::end}}, {std::nullopt, 1000, idle}},
    {"second tap within 500 ms goes hands-free",
     {{K::pressed, 1000, D::start}, {K::released, 1200, D::cancel}, {K::pressed, 1400, D::start},
      {K::released, 1600, D::hands_free}},
     {std::nullopt, 1400, hands_free}},
    {"second press held 299 ms ends and keeps the pending tap",
     {{K::pressed, 1000, D::start}, {K::released, 1200, D::cancel}, {K::pressed, 1400, D::start},
      {K::released, 1699, D::end}},
     {1200, 1400, idle}},
    {"second tap exactly 500 ms later cancels and becomes the pending tap",
     {{K::pressed, 1000, D::start}, {K::released, 1200, D::cancel}, {K::pressed, 1500, D::start},
      {K::released, 1700, D::cancel}},
     {1700, 1500, idle}},
    {"hands-free: press is timed, short release ends",
     {{K::pressed, 0, D::start}, {K::released, 100, D::cancel}, {K::pressed, 200, D::start},
      {K::released, 300, D::hands_free}, {K::pressed, 5000, D::nothing}, {K::released, 5259, D::end}},
     {std::nullopt, 5000, idle}},
    {"hands-free: release after 260 ms is ignored",
     {{K::pressed, 0, D::start}, {K::released, 100, D::cancel}, {K::pressed, 200, D::start},
      {K::released, 300, D::hands_free}, {K::pressed, 5000, D::nothing}, {K::released, 5260, D::nothing}},
     {std::nullopt, 5000, hands_free}},
    {"hands-free: Cancelled is ignored, Escape cancels",
     {{K::pressed, 0, D::start}, {K::released, 100, D::cancel}, {K::pressed, 200, D::start},
      {K::released, 300, D::hands_free}, {K::cancelled, 400, D::nothing}, {K::escape, 500, D::cancel}},
     {std::nullopt, 200, idle}},
    {"Cancelled while held cancels without a pending tap",
     {{K::pressed, 1000, D::start}, {K::cancelled, 1100, D::cancel}},
     {std::nullopt, 1000, idle}},
    {"Cancelled and Escape when idle are ignored", {{K::cancelled, 10, D::nothing}, {K::escape, 20, D::nothing}},
     {std::nullopt, 0, idle}},
    {"Escape while held cancels and clears the pending tap",
     {{K::pressed, 1000, D::start}, {K::released, 1100, D::cancel}, {K::pressed, 2000, D::start},
      {K::escape, 2100, D::cancel}},
     {std::nullopt, 2000, idle}},
    {"a release stamped before its press counts as a tap",
     {{K::pressed, 1000, D::start}, {K::released, 900, D::cancel}}, {900, 1000, idle}},
};

TEST(KeySession, FollowsTheTransitionTable) {
  for (const auto& scenario : kScenarios) {
    // Together with the step trace below, this names the scenario and the step index in any
    // failure.
    SCOPED_TRACE(scenario.name);
    // A default session: no pending tap, press time 0 and idle, as the expected result of the
    // idle-release scenario shows.
    KeySession session;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(apply_key_transition(session, scenario.steps[i].kind, scenario.steps[i].at_ms),
                scenario.steps[i].expected);
    }
    EXPECT_EQ(session, scenario.after);
  }
}

TEST(KeySession, KeyActionPayloads) {
  EXPECT_EQ(key_action_json(D::end), "\"end\"");
  EXPECT_EQ(key_action_json(D::cancel), "\"cancel\"");
  EXPECT_EQ(key_action_json(D::hands_free), "\"hands_free\"");
  // start has no action payload, so asking for one must throw.
  EXPECT_THROW(key_action_json(D::start), std::logic_error);
}

}  // namespace
}  // namespace qm
