// Delivery into a real GTK text window on an X11 desktop: pasting, and
// typing 200 characters of Persian. The time reported leaves out the fixed
// waits of the insertion itself (the pause before the clipboard is put
// back, the pauses between typed batches); the keyboard-map settling of
// the X11 backend is counted. Without a display the program runs itself on
// a private one (tests/env/with-display).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "delivery.hpp"
#include "platform/linux/x11_delivery.hpp"

extern char** environ;

namespace {

using namespace qm;
using namespace std::chrono_literals;

// Forwards to the real desktop and adds up the time spent in fixed waits.
class WaitCountingDesktop final : public platform::Desktop {
 public:
  explicit WaitCountingDesktop(platform::Desktop& real) : real_(real) {}
  platform::WindowId foreground_window() override { return real_.foreground_window(); }
  std::uint32_t window_process(platform::WindowId w) override { return real_.window_process(w); }
  platform::WindowId focused_control(platform::WindowId w) override { return real_.focused_control(w); }
  std::optional<std::string> process_image(std::uint32_t pid) override { return real_.process_image(pid); }
  std::optional<std::string> window_title(platform::WindowId w) override { return real_.window_title(w); }
  platform::Elevation own_elevation() override { return real_.own_elevation(); }
  std::optional<platform::Elevation> process_elevation(std::uint32_t pid) override {
    return real_.process_elevation(pid);
  }
  std::size_t send_input(std::span<const platform::KeyInput> records) override { return real_.send_input(records); }
  platform::Clipboard& clipboard() override { return real_.clipboard(); }
  std::chrono::steady_clock::time_point now() override { return real_.now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    waited += d;
    real_.sleep_for(d);
  }
  std::chrono::nanoseconds waited{0};

 private:
  platform::Desktop& real_;
};

struct TextWindow {
  TextWindow() {
    char title[] = "Bench";
    char out[] = "/dev/null";
    char program[] = QM_TEXT_WINDOW;
    char* argv[] = {program, title, out, nullptr};
    posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
    std::this_thread::sleep_for(1500ms);  // mapped and focused
  }
  ~TextWindow() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = 0;
};

const std::string kPersian200 = [] {
  const std::string words = "\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627\u060C \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u06F1\u06F2 \u06A9\u062A\u0627\u0628 \u0628\u062E\u0631\u0645. ";
  std::string text;
  while (text.size() < 2 * 200) text += words;  // two bytes per Persian character
  return text;
}();

void run(benchmark::State& state, const std::string& text, bool typing) {
  auto real = platform::x11::open_x11_delivery_desktop();
  if (!real) {
    state.SkipWithError(real.error().c_str());
    return;
  }
  TextWindow window;
  WaitCountingDesktop desktop(**real);
  for (auto _ : state) {
    desktop.waited = 0ns;
    const auto start = std::chrono::steady_clock::now();
    const InsertOutcome outcome = deliver_text(desktop, text, typing);
    const auto spent = std::chrono::steady_clock::now() - start - desktop.waited;
    if (outcome.kind != InsertOutcome::Kind::inserted) state.SkipWithError("not inserted");
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
}

void BM_X11PastePersian200(benchmark::State& state) { run(state, kPersian200, false); }
BENCHMARK(BM_X11PastePersian200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_X11TypePersian200(benchmark::State& state) { run(state, kPersian200, true); }
BENCHMARK(BM_X11TypePersian200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::vector<char*> args{const_cast<char*>(QM_SOURCE_DIR "/tests/env/with-display")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
