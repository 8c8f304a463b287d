// The microphone thread on a real PulseAudio server (started by the suite's
// launcher, tests/env/with-pulseaudio) whose default source is a 48 kHz mono
// pipe source fed with a 440 Hz sine tone at half scale.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "audio.hpp"
#include "microphone_fixture.hpp"
#include "platform/sim/fake_steady_clock.hpp"
#include "support/sound_server.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::MicrophoneRun;

constexpr std::string_view kTestMicrophone = "Quillmarsh Test Microphone";
constexpr std::string_view kMonitor = "Monitor of Null Output";
// The take's error when its device or the whole server went away.
constexpr std::string_view kGone = "The requested audio device is not available. It may have been disconnected.";

MicrophoneSetup pulse_setup(std::shared_ptr<const platform::SteadyClock> clock = nullptr) {
  MicrophoneSetup setup = default_microphone_setup(nullptr);
  if (clock) setup.clock = std::move(clock);
  setup.chosen_microphone = [] { return std::optional<std::string>(); };
  return setup;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(out.size() - padding);
  return out;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

nlohmann::json started_payload(const MicrophoneRun& run, std::size_t index = 0) {
  return nlohmann::json::parse(run.payload("mic-started", index));
}

// Two seconds of a 48 kHz tone written at once into a source of the test's
// own: every sample reaches the take, so the counts are exact.
TEST(PulseAudioMicrophoneTest, TwoSecondTakeOfA48kHzSource) {
  const std::string fifo = std::string(std::getenv("QM_PULSE_DIR")) + "/exact.fifo";
  ASSERT_EQ(std::system(("pactl load-module module-pipe-source source_name=exact file=" + fifo +
                         " format=float32le rate=48000 channels=1 source_properties=device.description=Exact-Tone"
                         " >/dev/null").c_str()),
            0);
  MicrophoneSetup setup = pulse_setup();
  setup.chosen_microphone = [] { return std::optional<std::string>("Exact-Tone"); };
  MicrophoneRun run(std::move(setup));
  run.send(mic_command::Start{1});
  ASSERT_TRUE(run.wait_event("mic-started"));
  const auto started = started_payload(run);
  EXPECT_EQ(started["device"], "Exact-Tone");
  EXPECT_EQ(started["device_rate"], 48000);
  EXPECT_EQ(started["channels"], 1);
  EXPECT_EQ(started["format"], "f32");

  std::vector<float> tone(96'000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(0.0576 * static_cast<double>(i)));
  {
    std::ofstream out(fifo, std::ios::binary);
    out.write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * sizeof(float)));
  }
  // 39 whole blocks come while capturing; the flush completes the 40th. The
  // last periods (up to 2,400 frames after the 39th block) have been written
  // but may still be on their way: give them a second.
  ASSERT_TRUE(run.wait_consumed<mic_event::Samples>(39, 10s));
  std::this_thread::sleep_for(1s);
  run.send(mic_command::Finish{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));

  const auto blocks = run.consumed_of<mic_event::Samples>();
  ASSERT_EQ(blocks.size(), 40u);
  std::size_t samples = 0;
  for (const auto& block : blocks) {
    EXPECT_EQ(block.dictation, 1u);
    EXPECT_EQ(block.block.size(), 800u);
    samples += block.block.size();
  }
  EXPECT_EQ(samples, 32'000u);
  ASSERT_TRUE(run.wait_event("mic-finished"));
  const auto levels = run.events().payloads("mic-level");
  EXPECT_EQ(levels.size(), 39u);
  // A half-scale sine: rms 0.5 / sqrt(2) once the filter has settled.
  EXPECT_NEAR(nlohmann::json::parse(levels.at(20))["rms"].get<double>(), 0.3536, 0.005);

  const auto finished = nlohmann::json::parse(run.payload("mic-finished"));
  EXPECT_EQ(finished["samples"], samples);
  EXPECT_TRUE(finished["error"].is_null());
  EXPECT_NEAR(finished["peak"].get<double>(), 0.5, 0.01);
  EXPECT_TRUE(finished["first_audio_ms"].is_number_unsigned());
  EXPECT_EQ(finished["seconds"], 2.0);
  const std::string wav = base64_decode(finished["wav_base64"].get<std::string>());
  ASSERT_EQ(wav.size(), 44 + 2 * samples);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(wav, 24), 16000u);                   // rate
  EXPECT_EQ(le32(wav, 20) >> 16, 1u);                 // mono
  EXPECT_EQ(le32(wav, 40), 2 * samples);              // data length

  // A second take reuses the open device.
  run.send(mic_command::Start{2});
  ASSERT_TRUE(run.wait_event("mic-started", 2));
  EXPECT_LT(started_payload(run, 1)["open_ms"].get<int>(), 20);
  run.send(mic_command::Finish{2});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(2));
  const auto log = run.log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& l) { return l.ends_with(" (was already open)"); }));
}

TEST(PulseAudioMicrophoneTest, UnloadingTheSourceEndsTheTakeWithWhatWasHeard) {
  MicrophoneRun run(pulse_setup());
  run.send(mic_command::Start{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Samples>(5));
  ASSERT_EQ(std::system("pactl unload-module module-pipe-source"), 0);
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));

  EXPECT_EQ(run.consumed_of<mic_event::Ended>()[0].stopped_early, kGone);
  const auto finished = nlohmann::json::parse(run.payload("mic-finished"));
  EXPECT_EQ(finished["error"], kGone);
  EXPECT_EQ(finished["stopped_early"]["code"], "no_device");
  EXPECT_GE(finished["samples"].get<int>(), 5 * 800);

  // The next take opens the (new) default device.
  run.send(mic_command::Start{2});
  ASSERT_TRUE(run.wait_event("mic-started", 2));
  EXPECT_EQ(started_payload(run, 1)["device"], kMonitor);
  const auto log = run.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("[mic] opening took:"); }), 2);
  run.send(mic_command::Cancel{2});
  ASSERT_TRUE(run.wait_event("mic-cancelled"));
}

TEST(PulseAudioMicrophoneTest, IdleDeviceClosesAfter120Seconds) {
  auto clock = std::make_shared<platform::sim::FakeSteadyClock>();
  MicrophoneRun run(pulse_setup(clock));
  run.send(mic_command::Start{1});
  ASSERT_TRUE(run.wait_event("mic-started"));
  run.send(mic_command::Finish{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  clock->advance(120s);
  ASSERT_TRUE(run.wait_log("[mic] closed after 120 s without use"));
  run.send(mic_command::Start{2});
  ASSERT_TRUE(run.wait_event("mic-started", 2));
  EXPECT_EQ(run.log().back(), "[mic] ready in 0 ms");
  run.send(mic_command::Finish{2});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(2));
}

// The capture stream is what desktops show as "microphone in use": at the
// lock the server no longer lists it, with or without a take.
TEST(PulseAudioMicrophoneTest, TheLockTakesTheCaptureStreamOffTheServer) {
  using test::capture_streams;
  const auto gone = [] {
    for (int i = 0; i < 200; ++i) {
      if (capture_streams() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  MicrophoneRun run(pulse_setup());
  for (std::uint64_t dictation : {1, 2}) {
    run.send(mic_command::Start{dictation});
    ASSERT_TRUE(run.wait_event("mic-started", dictation));
    EXPECT_EQ(capture_streams(), 1);
    if (dictation == 2) {  // idle, kept open by the 120 s rule
      run.send(mic_command::Finish{dictation});
      ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(dictation));
      EXPECT_EQ(capture_streams(), 1);
    }
    run.send(mic_command::Close{});
    EXPECT_TRUE(gone()) << "still capturing after the lock";
  }
}

// The null sink's monitor records what the speakers play: it is no
// microphone, unless the user chose it before.
TEST(PulseAudioMicrophoneTest, ListsTheServersCaptureSources) {
  auto& host = *platform::system_audio_host();
  EXPECT_EQ(list_microphones(host, std::nullopt), std::vector<std::string>{std::string(kTestMicrophone)});
  EXPECT_EQ(list_microphones(host, std::string(kMonitor)),
            (std::vector<std::string>{std::string(kMonitor), std::string(kTestMicrophone)}));
  // A source described like a monitor is still a microphone.
  ASSERT_EQ(std::system(R"(pactl load-module module-null-source 'description=Monitor\ of\ Nothing' >/dev/null)"), 0);
  EXPECT_EQ(list_microphones(host, std::nullopt),
            (std::vector<std::string>{"Monitor of Nothing", std::string(kTestMicrophone)}));
  ASSERT_EQ(std::system("pactl unload-module module-null-source"), 0);
}

TEST(PulseAudioMicrophoneTest, ChosenMicrophoneOrTheDefault) {
  for (const auto& [chosen, device, channels] :
       {std::tuple{std::string(kMonitor), kMonitor, 2}, std::tuple{std::string("USB Headset"), kTestMicrophone, 1}}) {
    MicrophoneSetup setup = pulse_setup();
    setup.chosen_microphone = [chosen] { return std::optional<std::string>(chosen); };
    MicrophoneRun run(std::move(setup));
    run.send(mic_command::Start{1});
    ASSERT_TRUE(run.wait_event("mic-started"));
    EXPECT_EQ(started_payload(run)["device"], device);
    EXPECT_EQ(started_payload(run)["channels"], channels);
    EXPECT_EQ(run.logged("[mic] the chosen microphone \"USB Headset\" is not connected; using the default"),
              chosen == "USB Headset");
    run.send(mic_command::Cancel{1});
    ASSERT_TRUE(run.wait_event("mic-cancelled"));
  }
}

// The "not found" failure of a Start, whatever its exact words.
void expect_no_microphone(const MicrophoneRun& run, std::size_t index) {
  const auto error = nlohmann::json::parse(run.payload("mic-error", index));
  EXPECT_EQ(error["code"], "no_device");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("No microphone found.")) << error;
}

// A server without a sink still records from its microphone. One whose
// sources are all gone has no default source: no microphone then, not a
// crash, at the thread's start and at every Start; a source that comes back
// is used.
TEST(PulseAudioMicrophoneTest, ServerWithoutDevices) {
  ASSERT_TRUE(test::unload_sound_modules("module-null-sink"));
  EXPECT_EQ(list_microphones(), std::vector<std::string>{std::string(kTestMicrophone)});
  {
    MicrophoneRun run(pulse_setup());
    run.send(mic_command::Start{1});
    ASSERT_TRUE(run.wait_event("mic-started"));
    EXPECT_EQ(started_payload(run)["device"], kTestMicrophone);
    ASSERT_TRUE(run.wait_consumed<mic_event::Samples>(3));
    run.send(mic_command::Finish{1});
    ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  }

  ASSERT_TRUE(test::unload_sound_modules(test::kEveryDevice));
  EXPECT_TRUE(list_microphones().empty());
  MicrophoneRun run(pulse_setup());
  for (std::uint64_t dictation : {1, 2}) {
    run.send(mic_command::Start{dictation});
    ASSERT_TRUE(run.wait_consumed<mic_event::Failed>(dictation));
    expect_no_microphone(run, dictation - 1);
  }
  ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=back >/dev/null"), 0);
  run.send(mic_command::Start{3});
  ASSERT_TRUE(run.wait_event("mic-started"));
  EXPECT_EQ(started_payload(run)["device"], kMonitor);
  run.send(mic_command::Cancel{3});
  ASSERT_TRUE(run.wait_event("mic-cancelled"));
  EXPECT_EQ(run.consumed_of<mic_event::Ended>().size(), 1u);
}

// The server goes away during a take and comes back: the take keeps what
// was heard, every Start while it is away finds no microphone, and the
// first Start after its return opens a device.
TEST(PulseAudioMicrophoneTest, ServerGoneAndBack) {
  MicrophoneRun run(pulse_setup());
  run.send(mic_command::Start{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Samples>(3));
  const auto listed = platform::system_audio_host()->default_input_device();
  ASSERT_TRUE(listed);
  ASSERT_TRUE(test::sound_server("stop-server"));
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(1));
  EXPECT_EQ(run.consumed_of<mic_event::Ended>()[0].stopped_early, kGone);
  EXPECT_EQ(nlohmann::json::parse(run.payload("mic-finished"))["stopped_early"]["code"], "no_device");

  for (std::uint64_t dictation : {2, 3, 4}) {
    run.send(mic_command::Start{dictation});
    ASSERT_TRUE(run.wait_consumed<mic_event::Failed>(dictation - 1));
    expect_no_microphone(run, dictation - 2);
  }
  EXPECT_TRUE(list_microphones().empty());
  // A device listed before the server went is gone.
  const auto built = listed->build_input_stream(*listed->default_input_config(), [](const auto&) {}, [](const auto&) {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, platform::DeviceErrorKind::device_not_available);

  ASSERT_TRUE(test::sound_server("start-server"));
  run.send(mic_command::Start{5});
  ASSERT_TRUE(run.wait_event("mic-started"));
  EXPECT_EQ(started_payload(run)["device"], kTestMicrophone);
  run.send(mic_command::Finish{5});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(2));
}

// A source of the test's own that plays a tone by itself, so that a server
// started again has audio without a feeder.
constexpr std::string_view kRestartTone = "Restart-Tone";

bool load_restart_tone() {
  return std::system("pactl load-module module-sine-source source_name=restart rate=48000"
                     " source_properties=device.description=Restart-Tone >/dev/null") == 0;
}

bool restart_sound_server() {
  return test::sound_server("stop-server") && test::sound_server("start-server") && load_restart_tone();
}

// Whether the Start of `dictation` opened the microphone (true) or reported
// a failure (false); none when it said neither in time.
std::optional<bool> start_outcome(const MicrophoneRun& run, std::uint64_t dictation) {
  const auto said = [&](const auto& events, std::string_view name) {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) {
      return e.name == name && nlohmann::json::parse(e.payload)["id"] == dictation;
    });
  };
  std::optional<bool> outcome;
  run.events().wait_until(
      [&](const auto& events) {
        if (said(events, "mic-started")) {
          outcome = true;
        } else if (said(events, "mic-error")) {
          outcome = false;
        }
        return outcome.has_value();
      },
      15s);
  return outcome;
}

// The sound server is killed and started again at each step of a take:
// while the device opens, while it records, as it closes, and while it is
// idle, with the microphones listed meanwhile on another thread (as the
// settings page may at any moment). Every Start records or finds no
// microphone, never anything else, and once the server is back the
// microphone records again.
TEST(PulseAudioMicrophoneTest, SurvivesServerRestartsAtAnyMoment) {
  ASSERT_TRUE(load_restart_tone());
  MicrophoneSetup setup = pulse_setup();
  setup.chosen_microphone = [] { return std::optional<std::string>(kRestartTone); };
  MicrophoneRun run(std::move(setup));
  std::jthread lister([](const std::stop_token& stop) {
    while (!stop.stop_requested()) (void)list_microphones(*platform::system_audio_host(), std::string(kRestartTone));
  });

  enum class Moment { opening, recording, closing, idle };
  std::uint64_t dictation = 0;
  std::size_t ended = 0;
  for (int round = 0; round < 8; ++round) {
    const auto moment = static_cast<Moment>(round % 4);
    SCOPED_TRACE(testing::Message() << "round " << round);
    if (moment == Moment::idle) {
      ASSERT_TRUE(restart_sound_server());
      continue;
    }
    run.send(mic_command::Start{++dictation});
    if (moment == Moment::opening) {
      ASSERT_TRUE(restart_sound_server());
    }
    const auto opened = start_outcome(run, dictation);
    ASSERT_TRUE(opened) << "the Start said nothing";
    if (!*opened) {
      const auto error = nlohmann::json::parse(run.events().payloads("mic-error").back());
      EXPECT_EQ(error["code"], "no_device") << error;
      continue;
    }
    if (moment == Moment::recording) {
      (void)run.wait_consumed<mic_event::Samples>(run.consumed_of<mic_event::Samples>().size() + 1);
      ASSERT_TRUE(restart_sound_server());
    }
    run.send(mic_command::Finish{dictation});
    if (moment == Moment::closing) {
      ASSERT_TRUE(restart_sound_server());
    }
    ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(++ended, 15s));
  }
  lister = {};

  const std::size_t blocks = run.consumed_of<mic_event::Samples>().size();
  run.send(mic_command::Start{++dictation});
  ASSERT_EQ(start_outcome(run, dictation), true);
  EXPECT_EQ(nlohmann::json::parse(run.events().payloads("mic-started").back())["device"], kRestartTone);
  ASSERT_TRUE(run.wait_consumed<mic_event::Samples>(blocks + 5));
  run.send(mic_command::Finish{dictation});
  ASSERT_TRUE(run.wait_consumed<mic_event::Ended>(++ended));
  EXPECT_EQ(run.consumed_of<mic_event::Ended>().back().stopped_early, std::nullopt);
}

TEST(PulseAudioMicrophoneTest, NoAudioServer) {
  ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/quillmarsh/native", 1), 0);
  EXPECT_TRUE(list_microphones().empty());
  MicrophoneRun run(pulse_setup());
  run.send(mic_command::Start{1});
  ASSERT_TRUE(run.wait_consumed<mic_event::Failed>(1));
  EXPECT_EQ(run.payload("mic-error"),
            R"({"code":"no_device","message":"No microphone found. Plug one in, or choose one under Input in the sound settings.","id":1})");
  EXPECT_TRUE(run.consumed_of<mic_event::Ended>().empty());
}

}  // namespace
}  // namespace qm
