// The improve client against the stand-in cloud's "/v1/format".
#include <gtest/gtest.h>

#include "styles.hpp"
#include "support/standin.hpp"

namespace qm {
namespace {

using Kind = ImproveOutcome::Kind;

TEST(StandInFormat, ScriptedRepliesBecomeOutcomes) {
  struct Case {
    std::string scenario;
    ImproveOutcome outcome;
  };
  const std::vector<Case> cases{
      {"rewrite", {Kind::improved, "\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627."}},
      {"same", {Kind::unchanged, "ok"}},
      {"refused", {Kind::unchanged, "refused"}},
      {"http-429", {Kind::failed, "HTTP 429"}},
      {"garbage", {Kind::failed, "unreadable reply"}},
      {"no-status", {Kind::failed, "unreadable reply"}},
  };
  for (const Case& c : cases) {
    test::StandIn standin({.format_scenario = c.scenario});
    const auto url = improve_url(standin.stream_url("normal"));
    ASSERT_TRUE(url);
    EXPECT_EQ(ImproveClient().improve(*url, "tok-9", "\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627",
                                      Style::formal, {"\u062F\u0646\u06CC\u0627"}),
              c.outcome)
        << c.scenario;
    // Only log entries whose endpoint is "/v1/format" are counted.
    const auto requests = standin.wait_for_log(1, [](const json::Value& e) {
      const json::Value* endpoint = e.find("endpoint");
      return endpoint && endpoint->as_string() && *endpoint->as_string() == "/v1/format";
    });
    ASSERT_EQ(requests.size(), 1u) << c.scenario;
    EXPECT_EQ(*requests[0].find("authorization")->as_string(), "Bearer tok-9");
    const json::Value* body = requests[0].find("body");
    ASSERT_TRUE(body && body->is_object());
    EXPECT_EQ(*body->find("style")->as_string(), "formal");
    EXPECT_EQ(body->find("hotwords")->as_array()->size(), 1u);
  }
}

}  // namespace
}  // namespace qm
