// A dictation from the key to finishing with the real parts: the X11 key
// hooks on a virtual display (the test switch counts XTEST keys as the
// user's), the microphone on a private PulseAudio server playing a tone, and
// streaming sessions against the local stand-in server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "dictation.hpp"
#include "dictation/neighbours.hpp"
#include "log.hpp"
#include "support/data_folder.hpp"
#include "vocabulary.hpp"
#include "platform/sim/recording_events.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

// Xlib's macros must come after everything else.
#include "support/dictation_key.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(DictationEndToEnd, HoldingRightCtrlForTwoSecondsDictatesAndFinishes) {
  test::TempDir data;
  test::use_data_folder(data.path());
  // A source of the test's own, fed in real time from the press on (the
  // launcher's source has been filling its pipe since the server started).
  const std::string fifo = test::load_tone_source();
  ASSERT_FALSE(fifo.empty());
  change_settings([](Prefs& prefs) {
    prefs.history = true;
    prefs.share_clips = true;
    prefs.microphone = "E2E-Tone";
  });
  test::StandIn standin({.stream_scenario = "normal"});
  ::setenv("QUILLMARSH_CLOUD_URL", standin.url("ws", "127.0.0.1", "/v1/stream").c_str(), 1);
  ::setenv("QUILLMARSH_SERVER_TOKEN", "test-token", 1);

  auto events = std::make_shared<platform::sim::RecordingEventSink>();
  auto finishing = std::make_shared<test::Neighbours>(events);
  auto dictations = create_dictation_controller(default_dictation_services(
      events, finishing, finishing, dictation_vocabulary(load_vocabulary()), finishing));
  start_hotkey_threads(
      events, [dictations](KeyEventKind kind, std::uint64_t at_ms) { handle_key_event(*dictations, kind, at_ms); },
      platform::make_desktop_input_hooks(platform::InputHookOptions{.injected_counts_as_real = true}));

  ASSERT_TRUE(test::hold_right_ctrl(fifo, 2s));

  const auto results = finishing->wait_for(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 1u);
  EXPECT_TRUE(results[0].text.starts_with("سلام")) << "the stand-in's final text";
  EXPECT_FALSE(results[0].error) << results[0].error->code << ": " << results[0].error->message;
  ASSERT_TRUE(results[0].recording);
  EXPECT_NEAR(static_cast<double>(results[0].recording->size()), 32000.0, 3200.0);

  // The order of what the pages heard, once the microphone has told it all.
  events->wait_until(
      [](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const auto& e) { return e.name == "mic-finished"; });
      },
      10s);
  std::vector<std::string> road;
  for (const auto& event : events->events()) {
    if (event.name == "stream") {
      const auto kind = nlohmann::json::parse(event.payload)["kind"].get<std::string>();
      if (road.empty() || road.back() != "stream " + kind) road.push_back("stream " + kind);
    } else if (event.name == "key-action") {
      road.push_back("key-action " + nlohmann::json::parse(event.payload).get<std::string>());
    } else if (event.name == "mic-started" || event.name == "mic-finished" || event.name == "finishing") {
      road.push_back(event.name);
    }
  }
  const auto at = [&](const std::string& step) {
    return static_cast<std::size_t>(std::find(road.begin(), road.end(), step) - road.begin());
  };
  SCOPED_TRACE(::testing::PrintToString(road));
  for (const char* step : {"stream started", "mic-started", "stream ready", "stream partial", "key-action end",
                           "mic-finished", "finishing"})
    EXPECT_LT(at(step), road.size()) << step;
  // The order that cause and effect impose. "ready" races "mic-started";
  // "mic-finished" (emitted off the capture path) races "key-action" and
  // finishing; "key-action" follows the Finish sent to the microphone, so a
  // quick server's final text may be finished before the pages hear it.
  EXPECT_EQ(at("stream started"), 0u);
  EXPECT_LT(at("mic-started"), at("stream partial"));
  EXPECT_LT(at("stream ready"), at("stream partial"));
  EXPECT_LT(at("stream partial"), at("key-action end"));
  EXPECT_LT(at("stream partial"), at("mic-finished"));
  EXPECT_LT(at("stream partial"), at("finishing"));
}

}  // namespace
}  // namespace qm
