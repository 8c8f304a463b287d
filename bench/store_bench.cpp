// The stores at their largest: a history of 2000 entries and 42 days of
// statistics, loaded, listed and saved; the strict JSON reader against
// nlohmann's own parser on the same 1 MiB document; and hostile history
// files just under the size limit, with the peak memory they cost.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "bench_folder.hpp"
#include "history.hpp"
#include "json.hpp"
#include "stats.hpp"
#include "store.hpp"
#include "stream.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;

using bench::folder;

// Dictation-sized Persian text.
std::string sample_text(int i) {
  return fmt::format("سلام، این متن شماره {} است که برای آزمایش سرعت نوشته شده و چند کلمه دارد.", i);
}

std::vector<Entry> sample_entries(std::size_t count) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    Entry e;
    e.id = fmt::format("{:032x}", i);
    e.date = 1'773'000'000 - i * 60;
    e.raw = sample_text(static_cast<int>(i));
    e.text = i % 3 == 0 ? e.raw + " (improved)" : e.raw;
    e.app = i % 2 == 0 ? std::optional<std::string>("Mail") : std::nullopt;
    e.category = Category::email;
    if (i % 3 == 0) e.style = Style::formal;
    entries.push_back(std::move(e));
  }
  return entries;
}

fs::path history_fixture() {
  const fs::path path = folder() / "history.json";
  if (!fs::exists(path)) (void)save_json_store(path, history_to_json(sample_entries(kHistoryCap)));
  return path;
}

fs::path stats_fixture() {
  const fs::path path = folder() / "stats.json";
  if (!fs::exists(path)) {
    DayMap days;
    for (int d = 0; d < static_cast<int>(kStatsDaysKept); ++d)
      days[fmt::format("2026-{:02}-{:02}", 1 + d / 28, 1 + d % 28)] = Day{100u + d, 7, 61.5 + d};
    (void)save_json_store(path, stats_to_json(days));
  }
  return path;
}

void BM_HistoryLoad2000(benchmark::State& state) {
  const fs::path path = history_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(load_history(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_HistoryLoad2000)->Unit(benchmark::kMillisecond);

// The history_list reply, with a recording check per entry.
void BM_HistoryList2000(benchmark::State& state) {
  auto history = load_history(history_fixture());
  for (auto _ : state) {
    auto items = list_history_items(*history, [](const std::string& id) { return id.back() == '0'; });
    benchmark::DoNotOptimize(history_list_reply(items));
  }
}
BENCHMARK(BM_HistoryList2000)->Unit(benchmark::kMillisecond);

// One change of a full history: the whole file is written and synced.
void BM_HistorySave2000(benchmark::State& state) {
  auto history = load_history(history_fixture());
  for (auto _ : state) benchmark::DoNotOptimize(remove_history_entry(*history, "no such id"));
}
BENCHMARK(BM_HistorySave2000)->Unit(benchmark::kMillisecond);

void BM_StatsLoad42Days(benchmark::State& state) {
  const fs::path path = stats_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(load_stats(path));
}
BENCHMARK(BM_StatsLoad42Days)->Unit(benchmark::kMicrosecond);

// The stats_week reply over all 42 days.
void BM_StatsList42Days(benchmark::State& state) {
  auto stats = load_stats(stats_fixture());
  std::vector<std::string> keys;
  for (const auto& [key, day] : stats->days()) keys.push_back(key);
  for (auto _ : state) benchmark::DoNotOptimize(week_summary_reply(week_stats(*stats, keys)));
}
BENCHMARK(BM_StatsList42Days)->Unit(benchmark::kMicrosecond);

// One recorded dictation: the whole map is written and synced.
void BM_StatsSave42Days(benchmark::State& state) {
  auto stats = load_stats(stats_fixture());
  const std::string today = stats->days().rbegin()->first;
  for (auto _ : state) record_dictation_stats(*stats, 5, 2.0, today);
}
BENCHMARK(BM_StatsSave42Days)->Unit(benchmark::kMicrosecond);

// A 1 MiB document of history-like records with nested values.
const std::string& megabyte_document() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i > 0) out += ",";
      out += fmt::format(
          R"({{"id":"{:032x}","date":{},"text":"{}","score":{},"tags":["a","b",null,true],"nested":{{"x":-{},"y":[1.5,2,3]}}}})",
          i, 1'773'000'000 + i, sample_text(i), i * 0.25, i);
    }
    return out + "]";
  }();
  return text;
}

void BM_StrictReader1MiB(benchmark::State& state) {
  const std::string& text = megabyte_document();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReader1MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse1MiB(benchmark::State& state) {
  const std::string& text = megabyte_document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse1MiB)->Unit(benchmark::kMillisecond);

// A 1 MiB object of about 95,000 distinct keys, as a server message: the
// record reader's repeated-key check must stay linear (target: under 50 ms).
void BM_RecordReaderDistinctKeys1MiB(benchmark::State& state) {
  static const std::string text = [] {
    std::string out = R"({"type":"partial","text":"x")";
    for (int i = 0; out.size() < (1u << 20); ++i) out += fmt::format(R"(,"k{:x}":0)", i);
    return out + "}";
  }();
  for (auto _ : state) benchmark::DoNotOptimize(parse_server_message(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordReaderDistinctKeys1MiB)->Unit(benchmark::kMillisecond);

// --- hostile store files within the size limit ---

// Resident memory from /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::int64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line[field.size()] == ':') return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Resets the peak resident size to the current one. The heap an earlier
// load freed goes back to the system first: a load that reused it would
// show no peak at all.
void reset_peak_memory() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

enum class Hostile { zeros, empty_objects, one_wide_object, long_strings, long_entries, one_string, strings_at_limit };

// A history.json of `shape`, just under the 64 MiB limit.
fs::path hostile_fixture(Hostile shape) {
  const fs::path path = folder() / fmt::format("hostile-{}.json", static_cast<int>(shape));
  if (fs::exists(path)) return path;
  const std::size_t target = StoreLimits{}.bytes - 4096;
  std::string text;
  text.reserve(target + 65536);
  const auto [open, close] = shape == Hostile::one_wide_object ? std::pair("{", "}")
                             : shape == Hostile::one_string    ? std::pair("\"", "\"")
                                                               : std::pair("[", "]");
  text += open;
  const std::string long_text(7000, 'x');
  // Persian text with escapes in it, as a dictation's text is written.
  const std::string text_piece = sample_text(0) + "\\n\\u0627";
  for (std::size_t i = 0; text.size() < target - 16384; ++i) {
    if (i > 0 && shape != Hostile::one_string) text += ',';
    switch (shape) {
      case Hostile::zeros: text += '0'; break;
      case Hostile::empty_objects: text += "{}"; break;
      case Hostile::one_wide_object: text += "\"\":0"; break;
      case Hostile::long_strings: text += '"' + std::string(400, 'x') + '"'; break;
      // Entries of the right shape with long texts: read into records whole.
      case Hostile::long_entries:
        text += fmt::format(R"({{"id":"{:032x}","date":1773000000,"raw":"{}","text":"{}"}})", i, long_text, long_text);
        break;
      case Hostile::one_string: text += text_piece; break;
      // The longest strings a history may hold: four fill the file.
      case Hostile::strings_at_limit: text += '"' + std::string(StoreLimits{}.string_bytes - 8, 'x') + '"'; break;
    }
  }
  text += close;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Each run copies the hostile file into place (untimed) and loads it; the
// counters give the file's size and the most memory the load held beyond
// what the process held before.
void BM_HostileHistoryLoad(benchmark::State& state) {
  const auto shape = static_cast<Hostile>(state.range(0));
  const fs::path source = hostile_fixture(shape);
  const fs::path path = folder() / "hostile" / "history.json";
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directories(path.parent_path());
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    reset_peak_memory();
    const std::int64_t before = status_bytes("VmRSS");
    state.ResumeTiming();
    benchmark::DoNotOptimize(load_history(path));
    state.PauseTiming();
    peak = std::max(peak, status_bytes("VmHWM") - before);
    fs::remove_all(path.parent_path());
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(source)) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_HostileHistoryLoad)
    ->ArgName("shape")
    ->DenseRange(0, 6)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
