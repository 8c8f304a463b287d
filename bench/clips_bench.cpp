// Kept recordings at their largest: encoding 120 s of audio to FLAC (on the
// finishing thread), clip_audio of a 120 s recording (on the main thread),
// and the history_list reply of 2,000 entries with a real has_clip check.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "bench_folder.hpp"
#include "flac.hpp"
#include "history.hpp"
#include "vault.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;

using bench::folder;

// 120 s of speech-like audio: tones with a slowly changing loudness and noise.
const std::vector<std::int16_t>& longest_recording() {
  static const std::vector<std::int16_t> samples = [] {
    std::vector<std::int16_t> out(kRecordingMaxSamples);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double t = static_cast<double>(i) / 16000.0;
      const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
      out[i] = static_cast<std::int16_t>(envelope * (7000 * std::sin(2 * M_PI * 180 * t) +
                                                     3000 * std::sin(2 * M_PI * 1200 * t)) +
                                         static_cast<double>(static_cast<int>(noise >> 21) - 1024));
    }
    return out;
  }();
  return samples;
}

void BM_EncodeFlac120s(benchmark::State& state) {
  const auto& samples = longest_recording();
  for (auto _ : state) benchmark::DoNotOptimize(encode_flac(samples));
}
BENCHMARK(BM_EncodeFlac120s)->Unit(benchmark::kMillisecond);

void BM_ClipAudio120s(benchmark::State& state) {
  Vault vault(folder() / "clips", true);
  const std::string id(32, 'a');
  if (!vault.save_recording_flac(id, longest_recording())) state.SkipWithError("could not save");
  for (auto _ : state) benchmark::DoNotOptimize(vault.read_recording_base64(id));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * fs::file_size(folder() / "clips" / (id + ".flac"))));
}
BENCHMARK(BM_ClipAudio120s)->Unit(benchmark::kMillisecond);

// Every other entry has a recording: one stat per entry, as the reply does.
void BM_HistoryListWithHasClip2000(benchmark::State& state) {
  auto history = load_history(folder() / "history.json");
  for (std::size_t i = 0; i < kHistoryCap; ++i)
    (void)add_history_entry(*history, fmt::format("سلام، این متن شماره {} است که چند کلمه دارد.", i),
                            std::string("Mail"), Category::email);
  Vault vault(folder() / "list-clips", true);
  const auto ids = history_recording_ids(*history);
  for (std::size_t i = 0; i < ids.size(); i += 2) (void)vault.save_recording_flac(ids[i], {longest_recording().data(), 160});
  for (auto _ : state) {
    auto items = list_history_items(*history, recording_check(vault));
    benchmark::DoNotOptimize(history_list_reply(items));
  }
}
BENCHMARK(BM_HistoryListWithHasClip2000)->Unit(benchmark::kMillisecond);

}  // namespace
