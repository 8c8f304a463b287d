// The microphone thread on the simulated audio system: Start to "mic-started"
// with the device already open, and the end of a 60 s take (flush, WAV,
// base64 and the "mic-finished" event) until the consumer hears Ended.
#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "audio.hpp"
#include "platform/sim/recording_events.hpp"
#include "platform/sim/sim_audio_host.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the microphone thread against one simulated mono f32 device at the given rate, set as the
// default, and counts the Ended events it sends back.
struct Rig {
  explicit Rig(std::uint32_t rate) {
    host->add_device(qm::platform::sim::SimDevice{.name = "Bench Mic",
                                                  .config = {qm::platform::SampleFormat::f32, 1, rate}});
    host->set_default("Bench Mic");
    qm::MicrophoneSetup setup = qm::default_microphone_setup(events);
    setup.host = host;
    // No chosen microphone, so the default device is used.
    setup.chosen_microphone = [] { return std::optional<std::string>(); };
    setup.log = [](std::string) {};
    // The setup is copied into the thread; ended is atomic because the thread increments it while
    // the benchmark reads it.
    thread = std::thread([this, setup]() mutable {
      qm::run_microphone_thread(setup, [this](qm::MicEvent event) {
        if (std::holds_alternative<qm::mic_event::Ended>(event)) ++ended;
      }, commands);
    });
  }
  // The channel is closed before the join; the thread was started with it as its command source.
  ~Rig() {
    commands->close();
    thread.join();
  }
  // Counts every recorded event with this name since the Rig began, so counts are cumulative:
  // after dictation n, callers wait for n events. Gives up after 10 s.
  void wait_events(std::string_view name, std::size_t count) {
    events->wait_until([&](const auto& all) {
      return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.name == name; })) >= count;
    }, 10s);
  }
  // Busy-waits with yield and no time limit.
  void wait_ended(int count) {
    while (ended.load() < count) std::this_thread::yield();
  }

  std::shared_ptr<qm::platform::sim::SimAudioHost> host = std::make_shared<qm::platform::sim::SimAudioHost>();
  std::shared_ptr<qm::platform::sim::RecordingEventSink> events = std::make_shared<qm::platform::sim::RecordingEventSink>();
  qm::MicCommands commands = std::make_shared<qm::MicCommandChannel>();
  std::atomic<int> ended{0};
  std::thread thread;
};

void BM_WarmStartToMicStarted(benchmark::State& state) {
  Rig rig(48000);
  std::uint64_t dictation = 0;
  // The opening Start and Cancel happen before the loop, so every timed Start finds the device
  // already open.
  rig.commands->send(qm::mic_command::Start{++dictation});  // opens the device
  rig.wait_events("mic-started", dictation);
  rig.commands->send(qm::mic_command::Cancel{dictation});
  rig.wait_ended(static_cast<int>(dictation));
  for (auto _ : state) {
    const auto begin = Clock::now();
    rig.commands->send(qm::mic_command::Start{++dictation});
    rig.wait_events("mic-started", dictation);
    // Timed from sending Start until the n-th "mic-started" is recorded.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    rig.commands->send(qm::mic_command::Cancel{dictation});
    rig.wait_ended(static_cast<int>(dictation));
  }
}
BENCHMARK(BM_WarmStartToMicStarted)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FinishSixtySecondTake(benchmark::State& state) {
  Rig rig(16000);
  // One second of constant 0.25 at 16 kHz, matching the rig's rate.
  const std::vector<float> second(16000, 0.25f);
  std::uint64_t dictation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.commands->send(qm::mic_command::Start{++dictation});
    rig.wait_events("mic-started", dictation);
    for (int s = 0; s < 60; ++s) rig.host->deliver_f32(second);
    // Each 60 s take is expected to yield 1200 "mic-level" events, so after take 3 the wait needs
    // 3600 in total.
    rig.wait_events("mic-level", dictation * 1200);
    state.ResumeTiming();
    const auto begin = Clock::now();
    // Only Finish through the consumer's Ended is timed.
    rig.commands->send(qm::mic_command::Finish{dictation});
    rig.wait_ended(static_cast<int>(dictation));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
}
// A fixed 20 iterations bounds the run, since each take feeds 60 s of audio.
BENCHMARK(BM_FinishSixtySecondTake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
