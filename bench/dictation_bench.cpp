// From a press of the dictation key on the simulated desktop to the
// "stream" started event and to the microphone's Start command.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "dictation.hpp"
#include "log.hpp"
#include "platform/sim/sim_input.hpp"
#include "support/data_folder.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sim = qm::platform::sim;

// Notes when "stream" started and "key-action" arrive.
class TimedEvents final : public qm::EventSink {
 public:
  // Both updates happen under the mutex; a "stream" event counts as a start only when its payload
  // contains "started", and notify_all wakes whichever waiter is blocked.
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (event == "stream" && payload.find("\"started\"") != std::string::npos) started_at_ = Clock::now();
    if (event == "key-action") ++key_actions_;
    changed_.notify_all();
  }
  // A zero time_point means no start seen; after the wait the stored time is swapped back to zero,
  // so the next call needs a fresh start event.
  Clock::time_point wait_for_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_at_ != Clock::time_point{}; });
    return std::exchange(started_at_, Clock::time_point{});
  }
  // The count is cumulative over the process, so callers pass the running total, not the number of
  // new actions.
  void wait_for_key_actions(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return key_actions_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point started_at_{};
  int key_actions_ = 0;
};

struct NoAccount final : qm::AccessTokenSource {
  std::optional<std::string> valid_access_token() override { return std::nullopt; }
};
struct NoPill final : qm::PillWindow {
  void show_pill(std::uint64_t) override {}
  void hide_pill(std::uint64_t) override {}
};
struct PlainVocabulary final : qm::DictationVocabulary {
  std::vector<std::string> hotwords() override { return {"Quillmarsh"}; }
  std::string apply(std::string_view text) override { return std::string(text); }
};
struct NoFinishing final : qm::DictationFinishing {
  void dictation_started(bool) override {}
  void finish_dictation(qm::DictationResult, bool, bool) override {}
};

// The key path from the simulated keyboard to the dictation controller. The
// hotkey threads bind their key-event sender once per process, so every run
// of the benchmark (--benchmark_repetitions) shares this one.
struct KeyPath {
  std::shared_ptr<TimedEvents> events = std::make_shared<TimedEvents>();
  // Replaced by start_microphone at each dictation start; the benchmark reads commands from the
  // newest channel.
  std::shared_ptr<qm::MicCommandChannel> mic;
  std::shared_ptr<sim::SimInputHooks> keyboard = std::make_shared<sim::SimInputHooks>();
  // Running total of key-action events already waited for; it persists across runs because the
  // events object does too.
  int key_actions = 0;
  KeyPath();
};

KeyPath& key_path() {
  // A function-local static: built on the first call and kept for the whole process.
  static KeyPath path;
  return path;
}

KeyPath::KeyPath() {
  // A fixed folder name, so every process reuses the same data folder.
  const auto data = std::filesystem::temp_directory_path() / "quillmarsh-bench-dictation";
  std::filesystem::create_directories(data);
  qm::test::use_data_folder(data);

  qm::DictationServices services;
  services.events = events;
  services.accounts = std::make_shared<NoAccount>();
  services.pill = std::make_shared<NoPill>();
  services.vocabulary = std::make_shared<PlainVocabulary>();
  services.finishing = std::make_shared<NoFinishing>();
  // The consumer is ignored; each start gets a fresh command channel, kept on the KeyPath so the
  // benchmark can see what the controller sends to the microphone.
  services.start_microphone = [this](qm::MicEventConsumer) {
    mic = std::make_shared<qm::MicCommandChannel>();
    return mic;
  };
  // A real session to a port where nothing listens: it fails on its own task.
  services.cloud_url = "ws://127.0.0.1:9/v1/stream";
  // Key events from the hotkey threads go to handle_key_event on this controller; the constructor
  // then waits up to 5 s for the hooks to run before any press is made.
  auto dictations = qm::create_dictation_controller(std::move(services));
  qm::start_hotkey_threads(
      events, [dictations](qm::KeyEventKind kind, std::uint64_t at_ms) { qm::handle_key_event(*dictations, kind, at_ms); },
      keyboard);
  keyboard->wait_until_running(5s);
}

void BM_KeyPressToStreamStartedAndMicrophoneStart(benchmark::State& state) {
  // Binds the shared KeyPath members by reference, so key_actions updates persist between runs.
  auto& [events, mic, keyboard, key_actions] = key_path();
  std::vector<double> to_started, to_mic;
  for (auto _ : state) {
    const auto pressed = Clock::now();
    keyboard->press(sim::keys::right_ctrl);
    const auto started = events->wait_for_started();
    Clock::time_point mic_start{};
    // Commands before Start are skipped; if receive yields nothing, mic_start stays zero.
    while (auto command = mic->receive()) {
      if (std::holds_alternative<qm::mic_command::Start>(*command)) {
        mic_start = Clock::now();
        break;
      }
    }
    // Both latencies are kept in microseconds for the percentile counters below.
    to_started.push_back(std::chrono::duration<double, std::micro>(started - pressed).count());
    to_mic.push_back(std::chrono::duration<double, std::micro>(mic_start - pressed).count());
    // The manual iteration time is the press-to-microphone-Start interval.
    state.SetIterationTime(std::chrono::duration<double>(mic_start - pressed).count());
    // Quick taps turn into double taps: leave hands-free with Escape so the
    // next press starts a dictation again.
    keyboard->release(sim::keys::right_ctrl);
    // The release must produce one more key-action before Escape or the next press is sent.
    events->wait_for_key_actions(++key_actions);
    if (qm::hands_free_flag) {
      keyboard->tap(sim::keys::escape);
      events->wait_for_key_actions(++key_actions);
    }
  }
  // Sorted so fixed indexes give percentiles: with 200 samples the median is index 100 and p99
  // index 198.
  std::sort(to_started.begin(), to_started.end());
  std::sort(to_mic.begin(), to_mic.end());
  state.counters["started_median_us"] = to_started[to_started.size() / 2];
  state.counters["started_p99_us"] = to_started[to_started.size() * 99 / 100];
  state.counters["mic_start_median_us"] = to_mic[to_mic.size() / 2];
  state.counters["mic_start_p99_us"] = to_mic[to_mic.size() * 99 / 100];
}
// A fixed 200 iterations makes the p99 index meaningful.
BENCHMARK(BM_KeyPressToStreamStartedAndMicrophoneStart)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
