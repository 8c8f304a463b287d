// The cost of the dictation key's hook path, and what the hook thread costs
// while the user types and while a dictation runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <memory>
#include <string>
#include <thread>

#include "grab_watch.hpp"
#include "hotkey.hpp"
#include "on_display.hpp"
#include "platform/sim/recording_events.hpp"
#include "platform/sim/sim_input.hpp"

// Xlib's macros must come after everything else.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
namespace sim = qm::platform::sim;

// The key threads start once per process; every benchmark shares them.
std::shared_ptr<sim::SimInputHooks> shared_sim_hooks() {
  static auto hooks = [] {
    auto made = std::make_shared<sim::SimInputHooks>();
    qm::start_hotkey_threads(std::make_shared<sim::RecordingEventSink>(), [](qm::KeyEventKind, std::uint64_t) {},
                             made);
    made->wait_until_running(5s);
    return made;
  }();
  return hooks;
}

// A keystroke that is not the dictation key: one atomic add.
void BM_HookOtherKey(benchmark::State& state) {
  shared_sim_hooks();
  const auto down = sim::key_record(sim::keys::letter_a, qm::platform::KeyMessage::key_down);
  for (auto _ : state) benchmark::DoNotOptimize(qm::keyboard_hook_proc(down));
}
BENCHMARK(BM_HookOtherKey);

// Nanoseconds the named thread of this process has run.
std::uint64_t thread_cpu_ns(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    schedstat >> ns;
    return ns;
  }
  return 0;
}

// The X11 hook thread while the user types 50 keys per second (pressed
// through the test extension, which the hooks see like any key).
void BM_X11HookThreadWhileTyping50KeysPerSecond(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  const KeyCode letter = XKeysymToKeycode(display, XK_a);
  // A second hook thread of its own: its name tells it apart.
  auto hooks = qm::platform::make_desktop_input_hooks(qm::platform::InputHookOptions{true});
  auto seen = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread([hooks, seen] {
    pthread_setname_np(pthread_self(), "x11-hook-bench");
    (void)hooks->install_keyboard_hook([seen](const qm::platform::KeyRecord& record) {
      seen->fetch_add(1);
      return qm::keyboard_hook_proc(record);
    });
    hooks->run_message_loop();
  }).detach();
  std::this_thread::sleep_for(300ms);

  double cpu_percent = 0;
  for (auto _ : state) {
    const std::uint64_t before = thread_cpu_ns("x11-hook-bench");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {  // 2 s at 50 keys per second
      XTestFakeKeyEvent(display, letter, True, CurrentTime);
      XTestFakeKeyEvent(display, letter, False, CurrentTime);
      XFlush(display);
      std::this_thread::sleep_until(start + (i + 1) * 20ms);
    }
    std::this_thread::sleep_for(50ms);
    const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    cpu_percent = 100.0 * static_cast<double>(thread_cpu_ns("x11-hook-bench") - before) / wall_ns;
  }
  state.counters["hook_cpu_percent"] = cpu_percent;
  state.counters["events_seen"] = static_cast<double>(seen->load());
  XCloseDisplay(display);
}
BENCHMARK(BM_X11HookThreadWhileTyping50KeysPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

// One probe for another program's keyboard grab (a screen locker): a round
// trip to the X server, made on the hook thread four times a second while a
// dictation runs.
void BM_X11KeyboardGrabProbe(benchmark::State& state) {
  auto hooks = qm::platform::make_desktop_input_hooks(qm::platform::InputHookOptions{true});
  (void)hooks->install_keyboard_hook([](const qm::platform::KeyRecord&) { return qm::platform::HookVerdict::pass_on; });
  for (auto _ : state) benchmark::DoNotOptimize(hooks->keyboard_held_elsewhere());
}
BENCHMARK(BM_X11KeyboardGrabProbe)->Unit(benchmark::kMicrosecond);

// The X11 hook thread over 2 s of a dictation: idle keys, probing at the
// grab watch's pace.
void BM_X11HookThreadWhileADictationRuns(benchmark::State& state) {
  auto hooks = qm::platform::make_desktop_input_hooks(qm::platform::InputHookOptions{true});
  auto probes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread([hooks, probes] {
    pthread_setname_np(pthread_self(), "x11-probe-bench");
    (void)hooks->install_keyboard_hook([](const qm::platform::KeyRecord&) { return qm::platform::HookVerdict::pass_on; });
    hooks->install_timer_proc([hooks = hooks.get(), probes](std::chrono::steady_clock::time_point) {
      benchmark::DoNotOptimize(hooks->keyboard_held_elsewhere());
      probes->fetch_add(1);
    });
    hooks->run_message_loop();
  }).detach();
  std::this_thread::sleep_for(300ms);

  double cpu_percent = 0;
  for (auto _ : state) {
    hooks->set_timer(qm::kGrabProbeInterval);
    const std::uint64_t before = thread_cpu_ns("x11-probe-bench");
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    cpu_percent = 100.0 * static_cast<double>(thread_cpu_ns("x11-probe-bench") - before) / wall_ns;
    hooks->set_timer(std::nullopt);
  }
  state.counters["hook_cpu_percent"] = cpu_percent;
  state.counters["probes"] = static_cast<double>(probes->load());
}
BENCHMARK(BM_X11HookThreadWhileADictationRuns)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The X11 benchmarks need a display: without one the program starts itself
// on a private one.
int main(int argc, char** argv) {
  qm::bench::run_on_a_display(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
