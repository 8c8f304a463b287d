/*
 * Exercises the microphone thread against a simulated audio host and a fake steady clock, plus the
 * free helpers mix_to_mono, classify_microphone_error and list_microphones. Each fixture test
 * builds a MicrophoneRun from setup(), which hands the thread the fixture's host, clock and
 * chosen-microphone lambda. The test then scripts the host (delivering samples, failing the stream
 * or the listing) and sends commands. Results are read back three ways: consumer events (Samples,
 * Ended, Failed, DeviceOpen), named page events with JSON payloads, and log lines. The clock moves
 * only when a test advances it, so millisecond figures and the 120 s idle close are exact.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio.hpp"
#include "microphone_fixture.hpp"
#include "platform/sim/fake_steady_clock.hpp"
#include "platform/sim/sim_audio_host.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::DeviceError;
using platform::DeviceErrorKind;
using platform::InputConfig;
using platform::SampleFormat;
using platform::sim::FakeSteadyClock;
using platform::sim::SimAudioHost;
using platform::sim::SimDevice;
using test::MicrophoneRun;

// Builds a capturing device with a single input config, 48 kHz mono f32 by default; tests pass
// 16000 when the take's samples should equal the delivered ones.
SimDevice device(std::string name, std::uint32_t rate = 48000, SampleFormat format = SampleFormat::f32,
                 std::uint16_t channels = 1) {
  SimDevice d;
  d.name = std::move(name);
  d.config = InputConfig{format, channels, rate};
  return d;
}

class MicrophoneTest : public ::testing::Test {
 protected:
  // Every test starts with "Desk Mic" as the default; a test that replaces `host` must add devices
  // and a default on the new host itself.
  MicrophoneTest() {
    host->add_device(device("Desk Mic"));
    host->set_default("Desk Mic");
  }

  // Reads host, clock and chosen when called, not when the fixture was built, so a test that
  // reassigns host must call setup() afterwards.
  MicrophoneSetup setup() {
    MicrophoneSetup s;
    s.host = host;
    s.clock = clock;
    // Captures this rather than the value, so the thread sees whatever `chosen` holds each time it
    // asks.
    s.chosen_microphone = [this] { return chosen; };
    return s;
  }

  // Starts a take and waits until it listens.
  void start(MicrophoneRun& run, std::uint64_t dictation, std::size_t started_before = 0) {
    // `started_before` is the count of "mic-started" events this run already emitted, so the wait
    // is for one more; a failed ASSERT here only returns from the helper.
    run.send(mic_command::Start{dictation});
    ASSERT_TRUE(run.wait_event("mic-started", started_before + 1));
  }

  // Shared with each run; tests script devices, deliveries and failures on it while the thread
  // uses it.
  std::shared_ptr<SimAudioHost> host = std::make_shared<SimAudioHost>();
  // Moves only on advance(), so every duration the thread measures stays 0 ms unless a test or a
  // device's on_build advances it.
  std::shared_ptr<FakeSteadyClock> clock = std::make_shared<FakeSteadyClock>();
  // Empty means no microphone was chosen, so the host's default is used.
  std::optional<std::string> chosen;
};

// Peaks stay at or below `amplitude`, which is why peak checks expect about 0.5.
std::vector<float> tone(std::size_t count, float amplitude = 0.5f) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = amplitude * static_cast<float>(std::sin(0.0576 * static_cast<double>(i)));
  return out;
}

// Whether the device opened or closed, in the order the consumer heard it.
std::vector<bool> device_states(const MicrophoneRun& run) {
  std::vector<bool> states;
  for (const auto& device : run.consumed_of<mic_event::DeviceOpen>()) states.push_back(device.open);
  return states;
}

TEST_F(MicrophoneTest, TakeDeliversBlocksLevelsAndAWav) {
  MicrophoneRun run(setup());
  start(run, 7);
  // open_ms is 0 because the fake clock does not move while the device opens; id echoes the
  // dictation.
  EXPECT_EQ(run.payload("mic-started"),
            R"({"device":"Desk Mic","device_rate":48000,"channels":1,"format":"f32","open_ms":0,"id":7})");
  // Audio arrives 12 ms after the start, which first_audio_ms reports.
  clock->advance(12ms);
  const std::vector<float> second = tone(48000);
  // 48000 frames in chunks of 480 give 100 deliveries; the iterator arithmetic needs the size to
  // be a multiple of 480.
  for (std::size_t at = 0; at < second.size(); at += 480)
    ASSERT_TRUE(host->deliver_f32({second.begin() + at, second.begin() + at + 480}));
  run.send(mic_command::Finish{7});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));

  const auto blocks = run.consumed_of<mic_event::Samples>();
  // The take holds 16000 samples, and 16000 / 800 gives 20 blocks, each tagged with dictation 7.
  ASSERT_EQ(blocks.size(), 20u);
  for (const auto& b : blocks) {
    EXPECT_EQ(b.dictation, 7u);
    EXPECT_EQ(b.block.size(), 800u);
  }
  const auto ended = run.consumed_of<mic_event::Ended>();
  EXPECT_EQ(ended[0].dictation, 7u);
  EXPECT_FALSE(ended[0].stopped_early);
  EXPECT_FALSE(ended[0].cancelled);

  // The 20th block only completes at the flush, which meters nothing.
  ASSERT_TRUE(run.wait_event("mic-finished"));
  EXPECT_EQ(run.events().payloads("mic-level").size(), 19u);
  const auto finished = run.events().payloads("mic-finished");
  ASSERT_EQ(finished.size(), 1u);
  const auto payload = nlohmann::json::parse(finished[0]);
  // 16000 samples make 1.0 s.
  EXPECT_EQ(payload["seconds"], 1.0);
  EXPECT_EQ(payload["samples"], 16000);
  EXPECT_EQ(payload["first_audio_ms"], 12);
  EXPECT_NEAR(payload["peak"].get<double>(), 0.5, 0.01);
  EXPECT_TRUE(payload["wav_path"].is_null());
  EXPECT_TRUE(payload["warning"].is_null());
  EXPECT_TRUE(payload["error"].is_null());
  // "seconds" must be the first key, which only the raw text shows, not the parsed JSON.
  const std::string keys = finished[0].substr(0, finished[0].find(":"));
  EXPECT_EQ(keys, R"({"seconds")");
  // The WAV travels inline: wav_path is null and wav_base64 follows it directly.
  EXPECT_NE(finished[0].find(R"(,"wav_path":null,"wav_base64":"UklGR)"), std::string::npos);

  // mic-finished comes after every mic-level.
  EXPECT_EQ(run.events().events().back().name, "mic-finished");

  // The log lines carry the fake clock's 0 ms, and the warm-up line is the first one logged.
  EXPECT_TRUE(run.logged("[mic] ready in 0 ms"));
  EXPECT_TRUE(run.logged("[mic] opening took: device 0 ms, format until 0 ms, stream built 0 ms, started 0 ms"));
  EXPECT_EQ(run.log().front(), "[mic] warmed up the audio system in 0 ms");
}

// One level per whole block of a chunk.
TEST_F(MicrophoneTest, LevelsOfWholeBlocks) {
  // A 16 kHz device, so delivered samples map one to one onto the 800-sample blocks.
  host->add_device(device("Line In", 16000));
  host->set_default("Line In");
  MicrophoneRun run(setup());
  start(run, 1);
  // 1200 samples fill one block, which gives the first level, and leave 400 waiting.
  ASSERT_TRUE(host->deliver_f32(std::vector<float>(1200, 0.5f)));
  // These 400 complete block two: 400 at 0.5 then 400 at -0.25, so rms = sqrt((0.25 + 0.0625) / 2)
  // ≈ 0.3953, while peak stays 0.5.
  ASSERT_TRUE(host->deliver_f32(std::vector<float>(400, -0.25f)));
  ASSERT_TRUE(run.wait_event("mic-level", 2));
  // The second block is 400 x 16384 and 400 x -8192 (-0.25 x 32767 rounded).
  EXPECT_EQ(run.events().payloads("mic-level"), (std::vector<std::string>{R"({"rms":0.5,"peak":0.5,"id":1})",
                                                                         R"({"rms":0.3952847,"peak":0.5,"id":1})"}));
  // Two whole blocks and nothing left over give two Samples events.
  EXPECT_EQ(run.consumed_of<mic_event::Samples>().size(), 2u);
}

TEST_F(MicrophoneTest, CancelEndsTheTakeWithoutAResult) {
  MicrophoneRun run(setup());
  start(run, 3);
  // 4800 frames at 48 kHz become 1600 samples, two whole blocks.
  ASSERT_TRUE(host->deliver_f32(tone(4800)));
  run.send(mic_command::Cancel{3});
  // The mic-cancelled payload carries only the id.
  ASSERT_TRUE(run.wait_event("mic-cancelled"));
  const auto ended = run.consumed_of<mic_event::Ended>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].cancelled);
  EXPECT_EQ(ended[0].dictation, 3u);
  // mic-cancelled is the last page event, and no mic-finished is emitted.
  EXPECT_EQ(run.events().events().back(), (platform::sim::RecordedEvent{"mic-cancelled", R"({"id":3})"}));
  EXPECT_TRUE(run.events().payloads("mic-finished").empty());
  // Blocks that the flush would have completed are not delivered.
  std::size_t samples = 0;
  for (const auto& b : run.consumed_of<mic_event::Samples>()) samples += b.block.size();
  // However many blocks arrived, only whole 800-sample blocks reach the consumer.
  EXPECT_EQ(samples % 800, 0u);
}

// Commands that do not fit the state are ignored: a second Start, and a
// Finish or Cancel naming another dictation than the one being taken.
TEST_F(MicrophoneTest, IgnoresCommandsForOtherTakes) {
  MicrophoneRun run(setup());
  // Finish and Cancel with no take running are dropped.
  run.send(mic_command::Finish{1});
  run.send(mic_command::Cancel{1});
  start(run, 2);
  // A Start during take 2 neither starts a second take nor emits mic-started.
  run.send(mic_command::Start{3});
  run.send(mic_command::Finish{1});
  run.send(mic_command::Cancel{1});
  // Only this Finish names the take in progress, so only it ends the take.
  run.send(mic_command::Finish{2});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  ASSERT_TRUE(run.wait_event("mic-finished"));
  EXPECT_EQ(run.events().payloads("mic-started").size(), 1u);
  const auto ended = run.consumed_of<mic_event::Ended>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].dictation, 2u);
  EXPECT_FALSE(ended[0].cancelled);
  // One stream is built over the whole run.
  EXPECT_EQ(host->streams_built(), 1);
}

TEST_F(MicrophoneTest, KeepsTheDeviceOpenFor120SecondsAfterATake) {
  MicrophoneRun run(setup());
  start(run, 1);
  run.send(mic_command::Finish{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));

  // 119 s is under the 120 s limit, so take 2 reuses the stream and logs "(was already open)".
  clock->advance(119s);
  start(run, 2, 1);
  EXPECT_TRUE(run.logged("[mic] ready in 0 ms (was already open)"));
  EXPECT_EQ(host->streams_built(), 1);
  run.send(mic_command::Finish{2});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(2));

  // The 120 s count from the end of the last take.
  clock->advance(119s);
  // Gives the thread time to act if it wrongly closed early; the fake clock itself does not move.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(host->streams_alive(), 1);
  // Now 119 + 1 = 120 s have passed since take 2 ended, which reaches the limit.
  clock->advance(1s);
  ASSERT_TRUE(run.wait_log("[mic] closed after 120 s without use"));
  EXPECT_EQ(host->streams_alive(), 0);

  // The next take builds a second stream and logs a second "opening took" line.
  start(run, 3, 2);
  EXPECT_EQ(host->streams_built(), 2);
  const auto log = run.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("[mic] opening took:"); }), 2);
  EXPECT_EQ(log.back(), "[mic] ready in 0 ms");
  // Opened, closed at the idle limit, opened again.
  EXPECT_EQ(device_states(run), (std::vector<bool>{true, false, true}));
}

TEST_F(MicrophoneTest, AudioBetweenTakesIsDropped) {
  MicrophoneRun run(setup());
  start(run, 1);
  run.send(mic_command::Finish{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  ASSERT_TRUE(host->deliver_f32(tone(48000)));  // the device is open, nobody listens
  start(run, 2, 1);
  // 2400 frames at 48 kHz become 800 samples, so take 2's count leaves out the 48000 frames
  // delivered between takes.
  ASSERT_TRUE(host->deliver_f32(tone(2400)));
  run.send(mic_command::Finish{2});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(2));
  // Index 1 is take 2's mic-finished.
  EXPECT_EQ(nlohmann::json::parse(run.payload("mic-finished", 1))["samples"], 800);
}

TEST_F(MicrophoneTest, OpenMsCountsTheOpening) {
  SimDevice slow = device("Slow Mic");
  // Advancing the shared clock inside the build makes building take 37 ms; the lambda holds its
  // own copy of the shared_ptr.
  slow.on_build = [clock = clock] { clock->advance(37ms); };
  host->add_device(slow);
  host->set_default("Slow Mic");
  MicrophoneRun run(setup());
  start(run, 1);
  // open_ms spans the whole opening, here the 37 ms of the build.
  EXPECT_EQ(nlohmann::json::parse(run.payload("mic-started"))["open_ms"], 37);
  // The stage figures are cumulative from the start of opening: device and format at 0 ms, stream
  // built and started at 37 ms.
  EXPECT_TRUE(run.logged("[mic] opening took: device 0 ms, format until 0 ms, stream built 37 ms, started 37 ms"));
  EXPECT_TRUE(run.logged("[mic] ready in 37 ms"));
}

// Every way opening can fail: logged, "mic-error" with its code, Failed for
// the dictation, no take, and the thread serves the next Start.
TEST_F(MicrophoneTest, OpeningFailuresAreReportedAndTheThreadGoesOn) {
  // A device_busy error has no sentence of its own, so it gets the generic prefix and the code
  // "other".
  const std::string busy = "The microphone failed: The requested device is temporarily busy. Another application or "
                           "stream may be using it.";
  // `script` edits the device before it is added (null leaves it good); `no_default` leaves the
  // host without a default.
  struct Case {
    std::string label;
    std::function<void(SimDevice&)> script;
    bool no_default;
    std::string code;
    std::string message;
  };
  // Kinds map to codes: permission_denied keeps its own code, a start failing with
  // device_not_available gives no_device, and the unread formats i24 and f64, busy and backend
  // text give "other".
  const std::vector<Case> cases{
      {"no device", nullptr, true, "no_device",
       "No microphone found. Plug one in, or choose one under Input in the sound settings."},
      {"config refused", [](SimDevice& d) { d.config_error = DeviceError{DeviceErrorKind::permission_denied, {}}; },
       false, "permission_denied",
       "The sound system is blocking the microphone. Open the sound settings, and make sure the microphone is "
       "switched on and not muted."},
      {"24-bit", [](SimDevice& d) { d.config.format = SampleFormat::i24; }, false, "other",
       "This microphone uses an audio format (i24) that Quillmarsh cannot read yet."},
      {"f64", [](SimDevice& d) { d.config.format = SampleFormat::f64; }, false, "other",
       "This microphone uses an audio format (f64) that Quillmarsh cannot read yet."},
      {"build refused", [](SimDevice& d) { d.build_error = DeviceError{DeviceErrorKind::device_busy, {}}; }, false,
       "other", busy},
      {"start refused",
       [](SimDevice& d) { d.start_error = DeviceError{DeviceErrorKind::device_not_available, "gone"}; }, false,
       "no_device", "The microphone is not available. It may be unplugged or turned off."},
      {"backend text",
       [](SimDevice& d) { d.build_error = DeviceError{DeviceErrorKind::backend_specific, "server said no"}; }, false,
       "other", "The microphone failed: server said no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh host per case, created before setup() so the run uses it; the fixture's Desk Mic is
    // not on it.
    host = std::make_shared<SimAudioHost>();
    SimDevice bad = device("Bad Mic");
    if (c.script) c.script(bad);
    host->add_device(bad);
    // No default and no chosen microphone leave nothing to open, which yields no_device.
    host->set_default(c.no_default ? std::nullopt : std::optional<std::string>("Bad Mic"));
    MicrophoneRun run(setup());
    run.send(mic_command::Start{4});
    ASSERT_TRUE(run.wait_consumed<mic_event::Failed>(1));
    EXPECT_EQ(run.consumed_of<mic_event::Failed>()[0].dictation, 4u);
    EXPECT_EQ(run.consumed_of<mic_event::Failed>()[0].message, c.message);
    // ordered_json keeps code, message and id in that order, so the payload text is compared
    // exactly.
    const std::string error = nlohmann::ordered_json{{"code", c.code}, {"message", c.message}, {"id", 4}}.dump();
    EXPECT_EQ(run.payload("mic-error"), error);
    EXPECT_TRUE(run.logged("[mic] could not open: " + c.message));
    // A failed opening leaves no stream alive.
    EXPECT_EQ(host->streams_alive(), 0);

    // A Finish for the failed dictation finds no take.
    run.send(mic_command::Finish{4});
    host->remove_device("Bad Mic");
    host->add_device(device("Good Mic"));
    host->set_default("Good Mic");
    start(run, 5);
    run.send(mic_command::Finish{5});
    ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
    // Exactly one Ended, for dictation 5: the Finish for the failed dictation 4 produced none.
    ASSERT_EQ(run.consumed_of<mic_event::Ended>().size(), 1u);
    EXPECT_EQ(run.consumed_of<mic_event::Ended>()[0].dictation, 5u);
  }
}

TEST_F(MicrophoneTest, ChosenMicrophoneOrTheDefault) {
  host->add_device(device("USB Mic", 44100));
  host->add_device(device("USB Mic", 8000));  // a duplicate name: the first one counts

  chosen = "USB Mic";
  {
    MicrophoneRun run(setup());
    start(run, 1);
    EXPECT_EQ(host->last_stream_device(), "USB Mic");
    // The first "USB Mic" (44100 Hz) is used, not the 8000 Hz one.
    EXPECT_EQ(nlohmann::json::parse(run.payload("mic-started"))["device_rate"], 44100);
  }
  // A name that matches no connected device falls back to the default, and the log says so.
  chosen = "Headset";
  {
    MicrophoneRun run(setup());
    start(run, 1);
    EXPECT_EQ(host->last_stream_device(), "Desk Mic");
    EXPECT_TRUE(run.logged("[mic] the chosen microphone \"Headset\" is not connected; using the default"));
  }
  // With listing failed the chosen name cannot be looked up; the default is used and nothing about
  // the choice is logged, though "Headset" is still chosen.
  host->fail_listing(DeviceError{DeviceErrorKind::host_unavailable, {}});
  {
    MicrophoneRun run(setup());
    start(run, 1);
    EXPECT_EQ(host->last_stream_device(), "Desk Mic");
    const auto log = run.log();
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const auto& l) { return l.find("chosen") != l.npos; }));
  }
}

TEST_F(MicrophoneTest, UnreadableDeviceNameIsUnknownMicrophone) {
  SimDevice nameless = device("");
  // An unreadable name is no name at all, which differs from an empty string.
  nameless.name.reset();
  // The fresh host has no set_default call, so the default is marked on the device itself.
  nameless.is_default = true;
  host = std::make_shared<SimAudioHost>();
  host->add_device(nameless);
  MicrophoneRun run(setup());
  start(run, 1);
  EXPECT_EQ(nlohmann::json::parse(run.payload("mic-started"))["device"], "unknown microphone");
}

// A device error ends the take at once with what was heard, and the next
// take opens the device afresh.
TEST_F(MicrophoneTest, DeviceFailureDuringATakeKeepsWhatWasHeard) {
  MicrophoneRun run(setup());
  start(run, 1);
  // 4800 frames at 48 kHz give 1600 samples.
  ASSERT_TRUE(host->deliver_f32(tone(4800)));
  // device_not_available during a take ends it at once, and its own text becomes stopped_early and
  // the payload's error.
  ASSERT_TRUE(host->fail_stream(DeviceError{DeviceErrorKind::device_not_available, std::nullopt}));
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  const std::string gone = "The requested audio device is not available. It may have been disconnected.";
  EXPECT_EQ(run.consumed_of<mic_event::Ended>()[0].stopped_early, gone);
  const auto payload = nlohmann::json::parse(run.payload("mic-finished"));
  EXPECT_EQ(payload["error"], gone);
  // What the user is told: the sentence of a microphone that cannot be opened.
  EXPECT_EQ(payload["stopped_early"],
            nlohmann::json({{"code", "no_device"},
                            {"message", "The microphone is not available. It may be unplugged or turned off."}}));
  EXPECT_EQ(payload["samples"], 1600);  // 4,800 samples at 48 kHz, flushed
  // The failed stream is gone, so take 2 builds a second one and logs a plain "ready" without
  // "(was already open)".
  EXPECT_EQ(host->streams_alive(), 0);

  start(run, 2, 1);
  EXPECT_EQ(host->streams_built(), 2);
  EXPECT_TRUE(run.logged("[mic] ready in 0 ms"));
}

TEST_F(MicrophoneTest, HarmlessStreamErrorsAreIgnored) {
  MicrophoneRun run(setup());
  start(run, 1);
  for (const auto kind : {DeviceErrorKind::xrun, DeviceErrorKind::realtime_denied, DeviceErrorKind::route_changed})
    ASSERT_TRUE(host->fail_stream(DeviceError{kind, std::nullopt}));
  // The xrun, realtime_denied and route_changed errors above did not end the take: this audio
  // still becomes a block, and Ended carries no stopped_early.
  ASSERT_TRUE(host->deliver_f32(tone(4800)));
  ASSERT_TRUE(run.wait_consumed<mic_event::Samples>(1));
  run.send(mic_command::Finish{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  EXPECT_FALSE(run.consumed_of<mic_event::Ended>()[0].stopped_early);
  // The stream outlives the take, kept open by the idle rule.
  EXPECT_EQ(host->streams_alive(), 1);

  // While idle a real-time refusal or an xrun keeps the device; a route change closes it.
  for (const auto kind : {DeviceErrorKind::xrun, DeviceErrorKind::realtime_denied})
    ASSERT_TRUE(host->fail_stream(DeviceError{kind, std::nullopt}));
  // The idle xrun and realtime_denied left the stream, so take 2 reuses it and no second stream is
  // built.
  start(run, 2, 1);
  EXPECT_EQ(host->streams_built(), 1);
  run.send(mic_command::Finish{2});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(2));
  // A route change while idle closes the stream, so take 3 builds the second one.
  ASSERT_TRUE(host->fail_stream(DeviceError{DeviceErrorKind::route_changed, std::nullopt}));
  start(run, 3, 2);
  EXPECT_EQ(host->streams_built(), 2);
}

TEST_F(MicrophoneTest, DeviceFailureWhileIdleClosesSilently) {
  MicrophoneRun run(setup());
  start(run, 1);
  run.send(mic_command::Finish{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  // stream_invalidated while idle closes the stream without any mic-error; the consumer hears
  // DeviceOpen false.
  ASSERT_TRUE(host->fail_stream(DeviceError{DeviceErrorKind::stream_invalidated, std::nullopt}));
  start(run, 2, 1);
  // Take 2 must therefore build a new stream.
  EXPECT_EQ(host->streams_built(), 2);
  EXPECT_TRUE(run.events().payloads("mic-error").empty());
  EXPECT_EQ(device_states(run), (std::vector<bool>{true, false, true}));
}

TEST_F(MicrophoneTest, ChangingTheMicrophoneClosesAnIdleDeviceOnly) {
  MicrophoneRun run(setup());
  start(run, 1);
  // MicrophoneChanged during a take is not acted on: the stream is still alive after the take, and
  // no close is logged.
  run.send(mic_command::MicrophoneChanged{});
  run.send(mic_command::Finish{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  EXPECT_FALSE(run.logged("[mic] closed: another microphone was chosen"));
  EXPECT_EQ(host->streams_alive(), 1);

  // Sent while idle, it closes the device at once.
  run.send(mic_command::MicrophoneChanged{});
  ASSERT_TRUE(run.wait_log("[mic] closed: another microphone was chosen"));
  EXPECT_EQ(host->streams_alive(), 0);
  start(run, 2, 1);
  EXPECT_EQ(host->streams_built(), 2);
}

// At the lock the device closes at once, with or without a take; after it
// the next take opens the device afresh and the 120 s rule holds again.
TEST_F(MicrophoneTest, TheLockClosesTheDeviceAtOnce) {
  MicrophoneRun run(setup());
  start(run, 1);
  ASSERT_TRUE(host->deliver_f32(tone(2400)));
  // Close during a take cancels it (Ended cancelled, mic-cancelled, no mic-finished) and closes
  // the stream.
  run.send(mic_command::Close{});
  ASSERT_TRUE(run.wait_log("[mic] closed: the screen is locked"));
  EXPECT_EQ(host->streams_alive(), 0);
  const auto ended = run.consumed_of<mic_event::Ended>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].dictation, 1u);
  EXPECT_TRUE(ended[0].cancelled);
  EXPECT_TRUE(run.wait_event("mic-cancelled"));
  EXPECT_TRUE(run.events().payloads("mic-finished").empty());

  start(run, 2, 1);
  EXPECT_EQ(run.log().back(), "[mic] ready in 0 ms") << "opened afresh";
  run.send(mic_command::Finish{2});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(2));
  // 119 s after take 2 is under the limit, so take 3 reuses the stream: the 120 s rule applies
  // again to the reopened device.
  clock->advance(119s);
  start(run, 3, 2);
  EXPECT_EQ(run.log().back(), "[mic] ready in 0 ms (was already open)");
  run.send(mic_command::Cancel{3});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(3));

  // Idle and open: closed at once, not 120 s later; a second lock has
  // nothing left to close.
  run.send(mic_command::Close{});
  run.send(mic_command::Close{});
  start(run, 4, 3);
  // Three streams: the first, one after the lock in take 1, one after the idle lock; the second
  // Close added no log line and no DeviceOpen event.
  EXPECT_EQ(host->streams_built(), 3);
  const auto log = run.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "[mic] closed: the screen is locked"), 2);
  // Each opening and closing is told, once.
  EXPECT_EQ(device_states(run), (std::vector<bool>{true, false, true, false, true}));
}

// The WAV limit is 60 s (960,000 samples); silence of 0.3 s or more warns.
TEST_F(MicrophoneTest, WavLimitAndSilenceWarning) {
  // A 16 kHz device, so the take's samples equal the delivered ones.
  host->add_device(device("Line In", 16000));
  host->set_default("Line In");
  struct Case {
    std::size_t samples;
    float value;
    bool has_wav;
    bool warns;
  };
  // 960000 is exactly 60 s and keeps the WAV, while one more sample drops wav_base64; 4800 silent
  // samples (0.3 s) warn and 4799 do not; 16000 samples at 0.25 are not silence.
  for (const Case& c : {Case{960'000, 0.0f, true, true}, Case{960'001, 0.0f, false, true}, Case{4'800, 0.0f, true, true},
                        Case{4'799, 0.0f, true, false}, Case{16'000, 0.25f, true, false}}) {
    SCOPED_TRACE(c.samples);
    MicrophoneRun run(setup());
    start(run, 1);
    const std::vector<float> chunk(16'000, c.value);
    // 16000-sample chunks and a shorter last one: 960001 gives 60 full chunks plus a single
    // sample.
    for (std::size_t at = 0; at < c.samples; at += chunk.size())
      ASSERT_TRUE(host->deliver_f32({chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min(chunk.size(), c.samples - at))}));
    run.send(mic_command::Finish{1});
    // The 20 s timeout leaves room for the 60 s takes.
    ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1, 20s));
    const auto payload = nlohmann::json::parse(run.payload("mic-finished"));
    EXPECT_EQ(payload["samples"], c.samples);
    EXPECT_EQ(payload["wav_base64"].is_string(), c.has_wav);
    EXPECT_EQ(payload["warning"].is_string(), c.warns);
    if (c.has_wav) {
      // Base64 length of the 44-byte header plus 2 bytes per sample, rounded up to 3-byte groups:
      // 4800 samples give 9644 bytes, 3215 groups, 12860 characters.
      EXPECT_EQ(payload["wav_base64"].get<std::string>().size(), (44 + 2 * c.samples + 2) / 3 * 4);
    }
    if (c.warns) {
      EXPECT_TRUE(payload["warning"].get<std::string>().starts_with("Only silence was recorded."));
    }
  }
}

TEST_F(MicrophoneTest, FirstAudioIsNullWhenNothingCame) {
  MicrophoneRun run(setup());
  start(run, 1);
  // Two seconds pass with no audio, so first_audio_ms is null, samples and seconds are 0, and a
  // WAV is still produced.
  clock->advance(2s);
  run.send(mic_command::Finish{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  // The exact text fixes key order, number formatting such as 0.0, and the id as the last key.
  EXPECT_EQ(run.payload("mic-finished"),
            R"({"seconds":0.0,"samples":0,"first_audio_ms":null,"peak":0.0,"wav_path":null,"wav_base64":"UklGRiQAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQAAAAA=","warning":null,"error":null,"stopped_early":null,"id":1})");
  EXPECT_TRUE(run.consumed_of<mic_event::Samples>().empty());
}

TEST(MixToMonoTest, AveragesEachFrame) {
  const std::vector<float> stereo{0.5f, -0.25f, 1.0f, 1.0f, 0.75f};
  // Frames (0.5, -0.25) give 0.125 and (1, 1) give 1; the lone 0.75 of a partial last frame is
  // still divided by 2, giving 0.375.
  EXPECT_EQ(mix_to_mono(std::span<const float>(stereo), 2), (std::vector<float>{0.125f, 1.0f, 0.375f}));
  EXPECT_EQ(mix_to_mono(std::span<const float>(stereo), 0), stereo);  // no channels count as one

  const std::vector<std::int16_t> i16{16384, -32768, 0, 8192};
  // int16 is divided by 32768: 16384 gives 0.5, and -32768 gives -1.0.
  EXPECT_EQ(mix_to_mono(std::span<const std::int16_t>(i16), 1), (std::vector<float>{0.5f, -1.0f, 0.0f, 0.25f}));
  const std::vector<std::int32_t> i32{1 << 30, -(1 << 30)};
  // int32 is divided by 2^31: 2^30 gives 0.5, so a frame of 2^30 and -2^30 averages to 0.
  EXPECT_EQ(mix_to_mono(std::span<const std::int32_t>(i32), 2), (std::vector<float>{0.0f}));
  EXPECT_EQ(mix_to_mono(std::span<const std::int32_t>(i32), 1), (std::vector<float>{0.5f, -0.5f}));
  const std::vector<std::uint16_t> u16{32768, 0, 49152, 65535};
  // uint16 is centred on 32768: 49152 gives 0.5, 0 gives -1.0, and 65535 gives 32767/32768.
  EXPECT_EQ(mix_to_mono(std::span<const std::uint16_t>(u16), 1),
            (std::vector<float>{0.0f, -1.0f, 0.5f, 32767.0f / 32768.0f}));
}

TEST(ClassifyMicrophoneErrorTest, UsesTheErrorsTextForOtherKinds) {
  // Kinds without a sentence of their own get "The microphone failed: " followed by the error's
  // own text.
  EXPECT_EQ(classify_microphone_error(DeviceError{DeviceErrorKind::xrun, std::nullopt}).message,
            "The microphone failed: A buffer underrun or overrun occurred.");
  EXPECT_EQ(classify_microphone_error(DeviceError{DeviceErrorKind::unknown, std::nullopt}).message,
            "The microphone failed: An error occurred.");
  // The code depends on the kind only, not on the detail text.
  EXPECT_EQ(classify_microphone_error(DeviceError{DeviceErrorKind::device_not_available, "detail"}).code, "no_device");
  EXPECT_EQ(classify_microphone_error(DeviceError{DeviceErrorKind::permission_denied, "detail"}).code,
            "permission_denied");
}

TEST(ListMicrophonesTest, SortsByBytesKeepsDuplicatesAndSkipsWhatCannotCapture) {
  SimAudioHost host;
  // Sorting by bytes puts uppercase before lowercase and the UTF-8 "Ärger" last; the duplicate "b
  // mic" is kept twice.
  for (const char* name : {"b mic", "Zed", "Ärger", "A mic", "b mic"}) host.add_device(device(name));
  SimDevice output = device("Speakers");
  // A device that cannot capture is not listed, and neither is one without a name.
  output.can_capture = false;
  host.add_device(output);
  SimDevice nameless = device("");
  nameless.name.reset();
  host.add_device(nameless);
  // A monitor records what the speakers play: listed only once chosen.
  SimDevice monitor = device("Monitor of Speakers");
  monitor.monitor = true;
  host.add_device(monitor);
  EXPECT_EQ(list_microphones(host, std::nullopt), (std::vector<std::string>{"A mic", "Zed", "b mic", "b mic", "Ärger"}));
  // Choosing a device already listed adds nothing.
  EXPECT_EQ(list_microphones(host, "Zed"), (std::vector<std::string>{"A mic", "Zed", "b mic", "b mic", "Ärger"}));
  // A chosen monitor is listed, in its sorted place.
  EXPECT_EQ(list_microphones(host, "Monitor of Speakers"),
            (std::vector<std::string>{"A mic", "Monitor of Speakers", "Zed", "b mic", "b mic", "Ärger"}));
  host.fail_listing(DeviceError{DeviceErrorKind::host_unavailable, std::nullopt});
  // A failing listing gives an empty list.
  EXPECT_TRUE(list_microphones(host, std::nullopt).empty());
}

}  // namespace
}  // namespace qm
