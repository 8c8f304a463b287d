// Delivery into real programs on an X11 desktop, timed from the call until
// the text is in the program: pasting into a GTK text window (the moment
// its text changes), and typing 200 characters of Persian into the GTK
// window, xterm, mousepad and gedit (until the text shows, or for the
// editors until they answer a ping sent after the last key; the text is
// checked byte for byte at the end). Mousepad's own floor is xdotool typing as many Latin
// letters, its keys already in the map. Target: the 200 characters with 49
// different ones into xterm (which answers no ping, so each binding anew
// waits until it is quiet) under 300 ms, exact. Without a display the
// program runs itself on a private one (tests/env/with-display).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "delivery.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "platform/linux/x11_ping.hpp"
#include "support/persian_texts.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "x11_bench_desktop.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::wait_until;
using test::read_file;
using test::run_output;

// One program on the desktop, with a way to tell what it shows.
class Program {
 public:
  enum class Kind { text_window, xterm, mousepad, gedit };

  Program(Kind kind, platform::Desktop& desktop) : kind_(kind) {
    static int started = 0;
    folder_ = fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++started));
    fs::create_directories(folder_);
    // Settings and sessions of their own: a restored session would take the focus.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      fs::create_directories(folder_ / name);
      ::setenv(name, (folder_ / name).c_str(), 1);
    }
    std::vector<std::string> command;
    switch (kind) {
      case Kind::text_window: command = {QM_TEXT_WINDOW, "Bench", output().string()}; break;
      case Kind::xterm: {
        const fs::path script = folder_ / "cat-into";
        std::ofstream(script) << "#!/bin/sh\nstty -icanon -echo min 1\nexec cat > \"$1\"\n";
        fs::permissions(script, fs::perms::owner_all);
        command = {"xterm", "-e", script.string(), output().string()};
        break;
      }
      // Processes of their own to stop.
      case Kind::mousepad: command = {"mousepad", "--disable-server"}; break;
      case Kind::gedit: command = {"gedit", "--standalone"}; break;
    }
    pid_ = test::spawn(std::move(command));
    bench::wait_for_focus(desktop, pid_);
  }
  ~Program() {
    test::stop(pid_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Waits until the program shows `expected` (the GTK window, xterm) or has
  // handled every key sent to it (the editors, checked later by `shows`).
  bool arrived(const std::string& expected, platform::Desktop& desktop, platform::x11::X11Ping& ping) {
    if (editor()) return ping.caught_up(desktop.foreground_window(), 5000ms);
    return wait_until([&] { return read_file(output()) == expected; }, 5000ms);
  }
  bool shows(const std::string& expected) {
    if (!editor()) return wait_until([&] { return read_file(output()) == expected; }, 10s);
    // The program may still be working through the keys.
    for (int attempt = 0; attempt < 20; ++attempt) {
      (void)run_output("xdotool key --clearmodifiers ctrl+a ctrl+c");
      std::this_thread::sleep_for(500ms);
      const std::string got = run_output("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
      if (got == expected) {
        (void)run_output("xdotool key --clearmodifiers ctrl+End");  // typing goes on after the text, not over it
        return true;
      }
    }
    return false;
  }

 private:
  bool editor() const { return kind_ == Kind::mousepad || kind_ == Kind::gedit; }
  fs::path output() const { return folder_ / "text"; }
  Kind kind_;
  fs::path folder_;
  pid_t pid_ = -1;
};

const std::string kPersian200 = [] {
  const std::string words = "\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627\u060C \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u06F1\u06F2 \u06A9\u062A\u0627\u0628 \u0628\u062E\u0631\u0645. ";
  std::string text;
  while (text.size() < 2 * 200) text += words;  // two bytes per Persian character
  return text;
}();

// 200 characters with 36 different ones: more than the 19 spare keycodes of
// Xvfb's map hold on one level.
const std::string kPersianAlphabet200 = [] {
  const std::string words = "\u0627\u0628\u067E\u062A\u062B\u062C\u0686\u062D\u062E\u062F \u0630\u0631\u0632\u0698\u0633\u0634\u0635\u0636 \u0637\u0638\u0639\u063A\u0641\u0642\u06A9\u06AF \u0644\u0645\u0646\u0648\u0647\u06CC \u06F1\u06F2\u06F3\u060C ";
  std::string text;
  while (text.size() < 2 * 200) text += words;
  return text;
}();

const std::string kLatin200 = [] {
  std::string text;
  while (text.size() < 200) text += "the quick brown fox jumps over the lazy dog ";
  return text.substr(0, 200);
}();

const std::string kDictation = "\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627\u060C \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 ";

enum class Way { paste, typing, xdotool };

void run(benchmark::State& state, Program::Kind kind, const std::string& text, Way way) {
  auto desktop = platform::x11::open_x11_delivery_desktop();
  auto ping = platform::x11::X11Ping::open("");
  if (!desktop || !ping) {
    state.SkipWithError("no X display");
    return;
  }
  Program program(kind, **desktop);
  std::string expected;
  std::vector<double> samples;
  // The program takes keys once a first one has arrived; one that has just
  // started may miss it.
  expected = ".";
  bool takes_keys = false;
  for (int attempt = 0; attempt < 3 && !takes_keys; ++attempt) {
    (void)deliver_text(**desktop, expected, true);
    takes_keys = program.shows(expected);
  }
  if (!takes_keys) state.SkipWithError("the program took no keys");
  for (auto _ : state) {
    expected += text;
    const auto start = Clock::now();
    InsertOutcome outcome;
    const auto deliver = [&] {
      if (way == Way::xdotool) {
        (void)run_output("xdotool type --delay 0 '" + text + "'");
        return;
      }
      std::lock_guard lock(delivery_lock());
      outcome = deliver_text(**desktop, text, way == Way::typing);
    };
    // A paste is visible before the call returns (which waits to put the
    // user's clipboard back); typing is over when the last key is sent.
    std::thread delivery;
    if (way != Way::paste) deliver();
    else delivery = std::thread(deliver);
    const bool arrived = program.arrived(expected, **desktop, *ping);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000);
    if (delivery.joinable()) delivery.join();
    if (!arrived || outcome.kind != InsertOutcome::Kind::inserted) state.SkipWithError("not inserted");
  }
  if (!program.shows(expected)) state.SkipWithError("the text arrived garbled");
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["max_ms"] = samples.back();
  }
}

// From the call until the text window shows the dictation.
void BM_X11PasteUntilVisible(benchmark::State& state) {
  run(state, Program::Kind::text_window, kDictation, Way::paste);
}
BENCHMARK(BM_X11PasteUntilVisible)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// From the call until the program shows the typed text; registered in main.
struct Typing {
  const char* name;
  Program::Kind kind;
  const std::string& text;
  Way way = Way::typing;
};
const Typing kTypings[] = {
    {"BM_X11TypePersian200_TextWindow", Program::Kind::text_window, kPersian200},
    {"BM_X11TypePersian200_Xterm", Program::Kind::xterm, kPersian200},
    {"BM_X11TypePersian200_Mousepad", Program::Kind::mousepad, kPersian200},
    {"BM_X11TypePersianAlphabet200_Xterm", Program::Kind::xterm, kPersianAlphabet200},
    {"BM_X11TypePersianAlphabet200_Mousepad", Program::Kind::mousepad, kPersianAlphabet200},
    {"BM_X11TypePersianNote200_Xterm", Program::Kind::xterm, test::kPersianNote},
    {"BM_X11TypePersianNote200_Mousepad", Program::Kind::mousepad, test::kPersianNote},
    {"BM_X11TypePersianWide200_Xterm", Program::Kind::xterm, test::kPersianWide200},
    {"BM_X11TypePersianWide200_Mousepad", Program::Kind::mousepad, test::kPersianWide200},
    {"BM_X11TypePersianWide200_Gedit", Program::Kind::gedit, test::kPersianWide200},
    {"BM_X11XdotoolTypeLatin200_Mousepad", Program::Kind::mousepad, kLatin200, Way::xdotool},
};

}  // namespace

int main(int argc, char** argv) {
  bench::run_on_a_display(argc, argv);
  for (const Typing& typing : kTypings) {
    benchmark::RegisterBenchmark(typing.name, [&typing](benchmark::State& state) {
      run(state, typing.kind, typing.text, typing.way);
    })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
