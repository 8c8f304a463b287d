// Delivery on the simulated desktop, where the fixed waits take no time:
// inserting 50 words of Persian by paste and by typing, and a finished
// dictation of 50 words from its final text to the "insert" event, cleaned
// up with the fixture punctuation model.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "delivery.hpp"
#include "finishing.hpp"
#include "history.hpp"
#include "log.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "punctuation/mod.hpp"
#include "snippets.hpp"
#include "stats.hpp"
#include "support/data_folder.hpp"
#include "text.hpp"
#include "vocabulary.hpp"

namespace {

using namespace qm;
namespace fs = std::filesystem;

// Each call rebuilds the same text, so the paste run and the typing run deliver identical input.
std::string fifty_words() {
  const std::string sentence = "\u0627\u0645\u0631\u0648\u0632 \u0647\u0648\u0627 \u062E\u06CC\u0644\u06CC \u062E\u0648\u0628 \u0627\u0633\u062A\u060C \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u0628\u0631\u0648\u0645 \u0628\u06CC\u0631\u0648\u0646 \u0648 \u06F2 \u0633\u0627\u0639\u062A \u0642\u062F\u0645 \u0628\u0632\u0646\u0645. ";
  std::string text;
  for (int i = 0; i < 4; ++i) text += sentence;  // 4 x 13 words
  return text;
}

// A fresh desktop per run: the simulated editor keeps every undo step.
void run(benchmark::State& state, bool typing) {
  const std::string text = fifty_words();
  for (auto _ : state) {
    // Building the desktop, opening the window and filling the clipboard happen with the clock
    // paused, so only deliver_text is timed.
    state.PauseTiming();
    auto desktop = std::make_unique<platform::sim::SimDesktop>();
    desktop->open_window("/usr/bin/gedit");
    // Every run starts from the same two-flavour clipboard, one flavour 4096 bytes long, so each
    // delivery meets the same clipboard contents.
    desktop->set_clipboard({{"text/html", std::string(4096, 'h')}, {"text", "mine"}});
    state.ResumeTiming();
    // The flag picks the method: false pastes, true types.
    benchmark::DoNotOptimize(deliver_text(*desktop, text, typing));
  }
}

// Paste variant, sharing run with the typing benchmark below.
void BM_PasteFiftyWords(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_PasteFiftyWords)->Unit(benchmark::kMicrosecond);

void BM_TypeFiftyWords(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_TypeFiftyWords)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Notes when the "insert" event leaves.
class InsertClock final : public EventSink {
 public:
  // The payload and every event other than "insert" are ignored; each later "insert" overwrites
  // the stored time.
  void emit(std::string_view event, std::string) override {
    if (event == "insert") inserted = std::chrono::steady_clock::now();
  }
  // Holds the clock's epoch until the first "insert" arrives.
  std::chrono::steady_clock::time_point inserted;
};

void BM_FinishFiftyWordsToInsert(benchmark::State& state) {
  // The process id in the name gives each benchmark process its own folder.
  const fs::path folder = fs::temp_directory_path() / fmt::format("quillmarsh-bench-finish-{}", ::getpid());
  fs::create_directories(folder);
  // The data folder is switched to this folder before any store below is loaded.
  test::use_data_folder(folder);
  const fs::path fixtures = fs::path(QM_SOURCE_DIR) / "tests/text/fixtures";
  // On failure the benchmark is skipped with the loader's message and returns before the desktop,
  // stores or context are built.
  auto model = load_punctuation_model(fixtures, QM_ORT_LIBRARY, 2, kLabelBiases);
  if (!model) {
    state.SkipWithError(model.error().message.c_str());
    return;
  }
  InsertClock events;
  platform::sim::SimDesktop desktop;
  // The vocabulary, snippet, history and stats files all live in the temporary folder; the results
  // of the two adds are discarded.
  auto vocabulary = load_vocabulary(folder / "vocabulary.json");
  (void)add_vocabulary_word(*vocabulary, "Quillmarsh");
  auto text = new_text_state(events, vocabulary, std::nullopt);
  text->model = *model;
  auto snippets = load_snippets(folder / "snippets.json");
  (void)add_snippet(*snippets, "my address", "12 Elm Street", false);
  // One context serves every iteration, so history and stats keep growing across runs.
  auto context = std::shared_ptr<DeliveryContext>(new DeliveryContext{
      events, desktop, runtime(), text, snippets, load_history(folder / "history.json"),
      load_stats(folder / "stats.json"), nullptr, nullptr, ImproveClient()});
  std::string said;
  // Builds 50 words joined by single spaces: indices 3, 10, 17, 24, 31, 38 and 45 give 7 copies of
  // "quillmarsh", the other 43 are one repeated word.
  for (int i = 0; i < 50; ++i) said += (i ? " " : "") + std::string(i % 7 == 3 ? "quillmarsh" : "\u0633\u0644\u0627\u0645");
  std::uint64_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    desktop.open_window("/usr/bin/gedit");
    // ++id gives each dictation a distinct id, starting at 1.
    DictationResult result{++id, {}, said, "ws://127.0.0.1:1/v1/stream", std::nullopt, std::nullopt, std::chrono::seconds(5)};
    state.ResumeTiming();
    // With manual time, the interval ends at the moment InsertClock stamped, not when
    // finish_dictation returns, so work done after the insert is left out.
    const auto start = std::chrono::steady_clock::now();
    finish_dictation(context, std::move(result), true, false);
    state.SetIterationTime(std::chrono::duration<double>(events.inserted - start).count());
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing at the end of the benchmark.
  fs::remove_all(folder, ec);
}
BENCHMARK(BM_FinishFiftyWordsToInsert)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
