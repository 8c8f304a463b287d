// Dictations through the real microphone thread (on a scripted audio system)
// and real streaming sessions against the stand-in cloud, driven by key
// events: late events of one dictation must never act on the next one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "dictation.hpp"
#include "dictation/neighbours.hpp"
#include "log.hpp"
#include "platform/sim/recording_events.hpp"
#include "platform/sim/sim_audio_host.hpp"
#include "support/data_folder.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using K = KeyEventKind;

std::vector<float> tone(std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = 0.5f * static_cast<float>(std::sin(0.0576 * static_cast<double>(i)));
  return out;
}

class DictationFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_data_folder(data.path());
    change_settings([](Prefs& prefs) {
      prefs.history = true;
      prefs.share_clips = true;
    });
  }

  // `sink` (when given) receives the pages' events in place of `events`.
  void create(std::chrono::milliseconds open_delay, std::shared_ptr<EventSink> sink = nullptr) {
    platform::sim::SimDevice mic;
    mic.name = "Desk Mic";
    mic.config = platform::InputConfig{platform::SampleFormat::f32, 1, 48000};
    mic.open_delay = open_delay;
    host->add_device(mic);
    host->set_default("Desk Mic");

    if (!sink) sink = events;
    DictationServices services;
    test::Neighbours::fill(services, doubles);
    services.events = sink;
    services.start_microphone = [this, sink](MicEventConsumer consumer) {
      MicrophoneSetup setup = default_microphone_setup(sink);
      setup.host = host;
      setup.chosen_microphone = [] { return std::optional<std::string>(); };
      return *start_microphone_thread(std::move(setup), std::move(consumer));
    };
    dictations = create_dictation_controller(std::move(services));
  }

  void key(K kind, std::uint64_t at_ms) { handle_key_event(*dictations, kind, at_ms); }
  bool wait_for_events(std::string_view name, std::size_t count) {
    return events->wait_until(
        [&](const auto& all) {
          return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) {
                   return e.name == name;
                 })) >= count;
        },
        10s);
  }
  // Whole blocks of audio (2,400 frames at 48 kHz each), once the microphone
  // has converted them: all but the last, which the end of the take completes.
  void speak(std::size_t blocks, std::size_t levels_before) {
    ASSERT_TRUE(host->deliver_f32(tone(blocks * 2400)));
    ASSERT_TRUE(wait_for_events("mic-level", levels_before + blocks - 1));
  }
  void use_scenario(std::string_view query) {
    apply_server_settings(*dictations, standin.url("ws", "127.0.0.1", "/v1/stream?" + std::string(query)),
                          std::nullopt);
  }

  test::TempDir data;
  test::StandIn standin;
  std::shared_ptr<platform::sim::RecordingEventSink> events = std::make_shared<platform::sim::RecordingEventSink>();
  std::shared_ptr<test::Neighbours> doubles = std::make_shared<test::Neighbours>(events);
  std::shared_ptr<platform::sim::SimAudioHost> host = std::make_shared<platform::sim::SimAudioHost>();
  std::shared_ptr<Dictations> dictations;
};

// The device takes 300 ms to open while the user holds the key briefly and
// presses it again: the first take ends only after the second dictation has
// started. Its end must not finish the second session before its audio.
TEST_F(DictationFlow, ASlowDeviceOpeningKeepsEachTakeWithItsOwnDictation) {
  create(300ms);
  use_scenario("scenario=count&every=1000");  // the final text is the number of audio frames received
  key(K::pressed, 0);
  key(K::released, 270);  // a hold: end
  key(K::pressed, 290);   // dictation 2, while take 1 is still opening
  ASSERT_TRUE(wait_for_events("mic-started", 2));
  speak(20, 0);
  key(K::released, 2000);

  const auto results = doubles->wait_for(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 2u);
  EXPECT_EQ(results[0].text, "20") << "the session of dictation 2 got all of take 2's audio, and only it";
  ASSERT_TRUE(results[0].recording);
  EXPECT_EQ(results[0].recording->size(), 16'000u);
  // Dictation 1's session was replaced by the newer start.
  const auto updates = events->payloads("stream");
  EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [](const std::string& p) {
    const auto update = nlohmann::json::parse(p);
    return update["id"] == 1 && update["kind"] == "cancelled";
  }));
}

// Holds "mic-error" back, as a loaded machine may, until "stream" says a
// dictation was cancelled (or for at most `hold`), then records it.
class SlowMicErrors final : public EventSink {
 public:
  SlowMicErrors(std::shared_ptr<platform::sim::RecordingEventSink> recorded, std::chrono::milliseconds hold)
      : recorded_(std::move(recorded)), hold_(hold) {}

  void emit(std::string_view event, std::string payload_json) override {
    if (event == "mic-error") {
      const std::size_t cancelled_before = cancelled(recorded_->events());
      recorded_->wait_until([&](const auto& events) { return cancelled(events) > cancelled_before; }, hold_);
    }
    recorded_->emit(event, std::move(payload_json));
  }

  static std::size_t cancelled(const std::vector<platform::sim::RecordedEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.name == "stream" && nlohmann::json::parse(e.payload)["kind"] == "cancelled";
    }));
  }

 private:
  std::shared_ptr<platform::sim::RecordingEventSink> recorded_;
  std::chrono::milliseconds hold_;
};

// Without a microphone each press fails: the pages must get "mic-error"
// before the dictation's "cancelled", or the pill hides without saying why.
TEST_F(DictationFlow, AMicrophoneErrorReachesThePagesBeforeTheCancel) {
  create(0ms, std::make_shared<SlowMicErrors>(events, 300ms));
  host->set_default(std::nullopt);
  use_scenario("scenario=text");
  for (std::uint64_t dictation : {1, 2, 3}) {
    key(K::pressed, dictation * 1000);
    ASSERT_TRUE(events->wait_until([&](const auto& all) { return SlowMicErrors::cancelled(all) == dictation; }, 10s));
    key(K::released, dictation * 1000 + 400);  // a hold, not a tap
  }
  std::vector<std::string> order;
  for (const auto& e : events->events()) {
    if (e.name == "mic-error") order.push_back("mic-error");
    if (e.name == "stream" && nlohmann::json::parse(e.payload)["kind"] == "cancelled")
      order.push_back(fmt::format("cancelled {}", nlohmann::json::parse(e.payload)["id"].get<int>()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"mic-error", "cancelled 1", "mic-error", "cancelled 2", "mic-error",
                                             "cancelled 3"}));
}

// Dictation 1's final text comes late, after dictation 2's take has ended:
// it must leave dictation 2's recording for dictation 2.
TEST_F(DictationFlow, ALateFinalNeverTakesTheNextDictationsRecording) {
  create(0ms);
  use_scenario("scenario=slow-final&delay_ms=1500");
  key(K::pressed, 0);
  ASSERT_TRUE(wait_for_events("mic-started", 1));
  speak(10, 0);
  key(K::released, 1000);
  // Take 1 has ended and its session was told to finish (a newer start
  // would cancel a session whose take is still running).
  ASSERT_EQ(standin
                .wait_for_log(1,
                              [](const json::Value& entry) {
                                return test::log_field(entry, "data").find("\"finish\"") != std::string::npos;
                              })
                .size(),
            1u);
  use_scenario("scenario=slow-final&delay_ms=3000");
  key(K::pressed, 1100);
  ASSERT_TRUE(wait_for_events("mic-started", 2));
  speak(20, 9);
  key(K::released, 3000);

  auto results = doubles->wait_for(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, 1u) << "the first final arrives first";
  EXPECT_FALSE(results[0].recording) << "its recording was replaced by dictation 2's";
  EXPECT_EQ(results[1].id, 2u);
  ASSERT_TRUE(results[1].recording);
  EXPECT_EQ(results[1].recording->size(), 16'000u);
}

}  // namespace
}  // namespace qm
