// Text clean-up costs: vocabulary spellings and snippets on a long
// dictation, the tokenizer's throughput, and punctuation latency with the
// fixture model (the session is created once per process).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "punctuation/mod.hpp"
#include "punctuation/tokenizer.hpp"
#include "snippets.hpp"
#include "unicode.hpp"
#include "vocabulary.hpp"

namespace {

namespace fs = std::filesystem;

// The fixtures are located from the source directory, so the benchmarks find them whatever the
// working directory is.
const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests/text/fixtures";

// A dictation of `count` words mixing Latin and Persian, attached
// punctuation and vocabulary terms.
std::string dictation(int count) {
  // Word i is words[i % 17], so 1000 words run through the list 58 full times plus its first 14;
  // "trigger number 42" and "my address" appear as adjacent words, so the snippet triggers below
  // find matches.
  const char* words[] = {"hello", "world", "سلام", "کتاب\u200cها", "github", "term17x", "مثال،", "چطوری؟",
                         "unaffable", "café", "و", "است", "my", "address", "trigger", "number", "42"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    // The space goes before every word but the first, so the text has no leading or trailing
    // blank.
    if (i) text += ' ';
    text += words[i % std::size(words)];
  }
  return text;
}

void BM_ApplyVocabulary500Entries1000Words(benchmark::State& state) {
  std::vector<qm::VocabularyEntry> entries;
  // Together with GitHub this makes 500 entries; the dictation holds "term17x" and "github", which
  // differ from these spellings only in case.
  for (int i = 0; i < 499; ++i) entries.push_back({"", fmt::format("Term{}X", i), 0});
  entries.push_back({"", "GitHub", 0});
  const auto compiled = qm::compile_vocabulary(entries);
  const std::string text = dictation(1000);
  for (auto _ : state) benchmark::DoNotOptimize(qm::apply_vocabulary(compiled, text));
}
BENCHMARK(BM_ApplyVocabulary500Entries1000Words)->Unit(benchmark::kMicrosecond);

void BM_ApplySnippets200Snippets1000Words(benchmark::State& state) {
  // The process id in the name keeps runs that happen at the same time from sharing one file.
  const fs::path file = fs::temp_directory_path() / fmt::format("quillmarsh-bench-snippets-{}.json", ::getpid());
  auto snippets = qm::load_snippets(file);
  for (int i = 0; i < 199; ++i) {
    // Trigger 42 of these 199 is one the dictation contains.
    snippets->list.push_back({fmt::format("{:032x}", i), fmt::format("trigger number {}", i), "text", false});
  }
  snippets->list.push_back({"ff", "my address", "12 Main St", true});
  const std::string text = dictation(1000);
  for (auto _ : state) benchmark::DoNotOptimize(qm::apply_snippets(*snippets, text));
}
BENCHMARK(BM_ApplySnippets200Snippets1000Words)->Unit(benchmark::kMicrosecond);

void BM_TokenizeWords(benchmark::State& state) {
  const auto tokenizer = qm::load_tokenizer(kFixtures / "tokenizer.json");
  if (!tokenizer) {
    state.SkipWithError(tokenizer.error().message.c_str());
    return;
  }
  // Decoding and splitting happen once, outside the loop, so only tokenize_word is timed.
  const std::u32string text = qm::unicode::decode_utf8(dictation(1000));
  const auto words = qm::unicode::split_white_space(text);
  for (auto _ : state) {
    for (auto word : words) benchmark::DoNotOptimize(qm::tokenize_word(*tokenizer, word));
  }
  // Items are words, so the reported rate is words per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}
BENCHMARK(BM_TokenizeWords)->Unit(benchmark::kMicrosecond);

void BM_Punctuate(benchmark::State& state) {
  // Static, so the model is loaded once and shared by the three argument runs.
  static const auto model =
      qm::load_punctuation_model(kFixtures, QM_ORT_LIBRARY, 2, qm::kLabelBiases);
  if (!model) {
    state.SkipWithError(model.error().message.c_str());
    return;
  }
  const std::string text = dictation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = qm::punctuate(**model, text);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
// Each argument is the dictation's word count.
BENCHMARK(BM_Punctuate)->Arg(10)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
