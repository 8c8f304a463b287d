// Release -> text on an X11 desktop: a dictation's paste into the tests' GTK
// text window while the user's clipboard holds a screenshot (6.5 MB of
// image/png, which an X11 program hands over in INCR steps) or a 1 x 1
// image, each offered by xclip as a screenshot tool would; against a hand
// Ctrl+V of text already on the clipboard. The dictation key is held for
// 1.5 s before the release, as a short dictation is; the release is the
// finishing of the dictation (its final text in hand), timed until the text
// window shows the text. "ReadAtRelease" does not read the clipboard while
// the key is held, for comparison. Without a display the program runs
// itself on a private one (tests/env/with-display).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "delivery.hpp"
#include "finishing.hpp"
#include "history.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "snippets.hpp"
#include "stats.hpp"
#include "support/data_folder.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "text.hpp"
#include "vocabulary.hpp"
#include "x11_bench_desktop.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::wait_until;
using test::spawn;
using test::stop;
using test::read_file;

// Collects nothing: the bench reads what the text window shows.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

const std::string kDictation = "\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627\u060C \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 ";

// A valid 1 x 1 PNG.
const char kTinyPngBytes[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae\x42\x60\x82";
const std::string kTinyPng(kTinyPngBytes, sizeof kTinyPngBytes - 1);

enum class Way { dictation, dictation_read_at_release, hand };

class Scene {
 public:
  Scene() {
    folder_ = fs::temp_directory_path() / ("qm-paste-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    test::use_data_folder(folder_);
    auto opened = platform::x11::open_x11_delivery_desktop();
    if (!opened) return;
    desktop_ = std::move(*opened);
    auto vocabulary = load_vocabulary(folder_ / "vocabulary.json");
    context_.reset(new DeliveryContext{events_, *desktop_, runtime(), new_text_state(events_, vocabulary, std::nullopt),
                                       load_snippets(folder_ / "snippets.json"), load_history(folder_ / "history.json"),
                                       load_stats(folder_ / "stats.json"), nullptr, nullptr, ImproveClient()});
    finishing_ = make_dictation_finishing(context_);
    // A screenshot does not compress: random bytes stand for it.
    std::string screenshot(6'500'000, '\0');
    std::mt19937 random(42);
    for (char& c : screenshot) c = static_cast<char>(random());
    std::ofstream(folder_ / "large.png", std::ios::binary) << screenshot;
    std::ofstream(folder_ / "tiny.png", std::ios::binary) << kTinyPng;
    window_ = spawn({QM_TEXT_WINDOW, "Bench", (folder_ / "text").string()});
    bench::wait_for_focus(*desktop_, window_);
  }
  ~Scene() {
    stop(window_);
    stop(owner_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  bool ready() const { return context_ && window_ > 0; }

  // Another program copies: an image, or the dictation's text for a hand paste.
  bool user_copies(const std::string& file, const std::string& type) {
    stop(owner_);
    // Ours (the clipboard put back after the last paste) may offer the same
    // type: xclip has it once the owner has changed.
    const std::uint64_t before = desktop_->clipboard().sequence_number();
    owner_ = spawn({"xclip", "-selection", "clipboard", "-t", type, "-i", (folder_ / file).string()});
    return wait_until([&] { return desktop_->clipboard().sequence_number() != before; }, 5s, 5ms);
  }

  // The time from the release (or the hand's Ctrl+V) until the window shows
  // the text; none when it did not arrive.
  std::optional<double> paste(Way way) {
    if (way == Way::hand) {
      std::ofstream(folder_ / "dictation.txt", std::ios::binary) << kDictation;
      if (!user_copies("dictation.txt", "UTF8_STRING")) return std::nullopt;
    } else {
      finishing_->dictation_started(way == Way::dictation);
      std::this_thread::sleep_for(1500ms);  // the key is held
    }
    expected_ += kDictation;
    const auto start = Clock::now();
    std::thread delivery([&] {
      if (way == Way::hand) {
        const std::vector<platform::KeyInput> ctrl_v{{platform::kVkControl, 0x1D, 0},
                                                     {platform::kVkV, 0x2F, 0},
                                                     {platform::kVkV, 0x2F, platform::kKeyUp},
                                                     {platform::kVkControl, 0x1D, platform::kKeyUp}};
        (void)desktop_->send_input(ctrl_v);
        return;
      }
      DictationResult result{++id_, {}, kDictation, "ws://127.0.0.1:1/v1/stream", std::nullopt, std::nullopt, 3s};
      finish_dictation(context_, std::move(result), true, false);
    });
    const bool arrived = wait_until([&] { return read_file(folder_ / "text") == expected_; }, 5s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    delivery.join();
    if (!arrived) return std::nullopt;
    return seconds;
  }

 private:
  fs::path folder_;
  NoEvents events_;
  std::unique_ptr<platform::Desktop> desktop_;
  std::shared_ptr<DeliveryContext> context_;
  std::shared_ptr<DictationFinishing> finishing_;
  pid_t window_ = -1;
  pid_t owner_ = -1;
  std::string expected_;
  std::uint64_t id_ = 0;
};

void run(benchmark::State& state, Way way, const std::string& image) {
  static Scene scene;
  if (!scene.ready()) {
    state.SkipWithError("no X display or text window");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    if (!image.empty() && !scene.user_copies(image, "image/png")) {
      state.SkipWithError("the image did not reach the clipboard");
      break;
    }
    const auto seconds = scene.paste(way);
    if (!seconds) {
      state.SkipWithError("the text did not arrive");
      break;
    }
    state.SetIterationTime(*seconds);
    samples.push_back(*seconds * 1000);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["max_ms"] = samples.back();
  }
}

void BM_ReleaseToText_LargeImage(benchmark::State& state) { run(state, Way::dictation, "large.png"); }
void BM_ReleaseToText_TinyImage(benchmark::State& state) { run(state, Way::dictation, "tiny.png"); }
void BM_ReleaseToText_LargeImageReadAtRelease(benchmark::State& state) {
  run(state, Way::dictation_read_at_release, "large.png");
}
void BM_HandCtrlV(benchmark::State& state) { run(state, Way::hand, ""); }

BENCHMARK(BM_ReleaseToText_LargeImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ReleaseToText_TinyImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ReleaseToText_LargeImageReadAtRelease)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_HandCtrlV)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  bench::run_on_a_display(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
