/*
 * Keeps per-day dictation counts in a mutex-guarded map, loaded once from a JSON store and
 * rewritten whole after each recorded dictation. read_stats and read_day decode the file, while
 * stats_to_json and day_to_json encode it. record_dictation_stats adds to one day key under the
 * lock, trims the map to the newest kStatsDaysKept keys and saves. Readers take a copy or a
 * selection of days under the same lock. summarize_stats_days sums a requested set of keys and
 * derives words per minute, and week_summary_reply turns that into compact JSON.
 */
#include "stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "log.hpp"
#include "store.hpp"

namespace qm {
namespace {

// Below this many seconds in total, summarize_stats_days gives no words per minute.
constexpr double kMinSecondsForSpeed = 30.0;
// Keeps date arithmetic inside the calendar range of std::chrono (about
// 27,000 years either way); no caller comes near it.
constexpr std::int64_t kMaxDaysBack = 10'000'000;

// Counts read from stats.json may be anything up to 2^64 - 1: sums stop there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test a > max - b is the overflow check done without overflowing: with a = max - 1 and b =
  // 2 it holds, so the sum is max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::expected<Day, std::string> read_day(const json::Value& value) {
  auto fields = json::Fields::open(value, "Day", {"words", "dictations", "seconds"}, true);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Day day;
  json::RecordReader read(*fields);
  read.required("words", day.words, json::read_u64);
  read.required("dictations", day.dictations, json::read_u64);
  read.required("seconds", day.seconds, json::read_f64);
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return day;
}

std::expected<DayMap, std::string> read_stats(const json::Value& value) {
  const json::Object* members = value.as_object();
  // Anything but an object is refused, and one bad day refuses the whole map, so load_stats falls
  // back to an empty map and the store sets the file aside.
  if (!members) return std::unexpected(json::invalid_type(value, "a map"));
  DayMap days;
  for (const json::Member& member : *members) {
    auto day = read_day(member.value);
    if (!day) return std::unexpected(std::move(day.error()));
    days[member.key] = *day;  // a repeated day: the later one wins
  }
  return days;
}

nlohmann::ordered_json day_to_json(const Day& day) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["words"] = day.words;
  out["dictations"] = day.dictations;
  out["seconds"] = day.seconds;  // a double: always written with a fraction (12.0)
  return out;
}

nlohmann::ordered_json stats_to_json(const DayMap& days) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // DayMap iterates keys in text order and ordered_json keeps insertion order, so the file lists
  // days oldest first.
  for (const auto& [key, day] : days) out[key] = day_to_json(day);
  return out;
}

// Returns a copy, so the caller reads it without holding the lock.
DayMap Stats::days() const {
  std::lock_guard lock(mutex_);
  return days_;
}

std::filesystem::path stats_file_path() { return data_folder_path() / "stats.json"; }

// Any failed read gives an empty map; the path is kept so that later saves go back to the same
// file.
std::shared_ptr<Stats> load_stats(std::filesystem::path path) {
  // 42 days take a few kilobytes; a larger file is not read, and none of
  // its strings is longer.
  auto days = load_json_store_as<DayMap>(path, &read_stats, {.bytes = std::size_t{1} << 20}).value_or(DayMap{});
  return std::make_shared<Stats>(std::move(path), std::move(days));
}

void record_dictation_stats(Stats& stats, std::uint64_t words, double seconds, const std::string& key) {
  // The return comes before the lock: a zero-word dictation neither counts as a dictation nor
  // triggers a save.
  if (words == 0) return;
  std::lock_guard lock(stats.mutex_);
  // operator[] creates a zeroed Day for a key not seen before.
  Day& day = stats.days_[key];
  day.words = saturating_add(day.words, words);
  day.dictations = saturating_add(day.dictations, 1);
  // Negative, not-a-number and infinite durations add nothing; the sum stays
  // finite, since a non-finite number cannot be written as JSON.
  if (seconds > 0 && std::isfinite(seconds)) {
    // If the sum overflows to infinity, min brings it back to the largest finite double.
    day.seconds = std::min(day.seconds + seconds, std::numeric_limits<double>::max());
  }
  while (stats.days_.size() > kStatsDaysKept) stats.days_.erase(stats.days_.begin());
  // The save runs while the lock is held, so two recordings cannot write their maps to the file
  // out of order.
  if (auto saved = save_json_store(stats.path_, stats_to_json(stats.days_)); !saved) {
    log_message("[stats] " + saved.error());
  }
}

std::string local_date_key(std::int64_t days_back, const platform::Clock& clock) {
  using namespace std::chrono;
  const platform::LocalDate today = clock.local_date();
  const sys_days day_number{year_month_day{year{today.year}, month{today.month}, day{today.day}}};
  // The offset is clamped to keep sys_days arithmetic in range. The subtraction crosses month and
  // year ends, so one day back from the first of a month gives that month's predecessor's last
  // day; a negative offset moves forward.
  const year_month_day date{day_number - days{std::clamp(days_back, -kMaxDaysBack, kMaxDaysBack)}};
  // The padding (4-digit year, 2-digit month and day) is what makes text order equal date order.
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::vector<std::pair<std::string, Day>> stats_for_days(const Stats& stats, const std::vector<std::string>& keys) {
  std::lock_guard lock(stats.mutex_);
  std::vector<std::pair<std::string, Day>> days;
  days.reserve(keys.size());
  for (const std::string& key : keys) {
    auto it = stats.days_.find(key);
    // find is used rather than operator[], so a missing key yields a zero Day without being
    // inserted.
    days.emplace_back(key, it == stats.days_.end() ? Day{} : it->second);
  }
  return days;
}

WeekSummary summarize_stats_days(const Stats& stats, const std::vector<std::string>& keys) {
  WeekSummary summary;
  // Only this copy takes the lock; the sums below work on the copy.
  summary.days = stats_for_days(stats, keys);
  double seconds = 0;
  for (const auto& [key, day] : summary.days) {
    summary.words = saturating_add(summary.words, day.words);
    summary.dictations = saturating_add(summary.dictations, day.dictations);
    seconds += day.seconds;
  }
  if (seconds >= kMinSecondsForSpeed) {
    // Halves round away from zero (4.5 gives 5); the speed saturates.
    const double speed = std::round(static_cast<double>(summary.words) / (seconds / 60.0));
    // 2^64 is exact as a double, while UINT64_MAX is not. Any speed at or above 2^64 cannot be
    // converted, so it is clamped instead.
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    summary.words_per_minute =
        speed >= kLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(speed);
  }
  return summary;
}

WeekSummary week_stats(const Stats& stats, const std::vector<std::string>& dates) {
  return summarize_stats_days(stats, dates);
}

std::string week_summary_reply(const WeekSummary& summary) {
  nlohmann::ordered_json days = nlohmann::ordered_json::array();
  // Each day becomes a [key, day] pair, keeping the requested order.
  for (const auto& [key, day] : summary.days) days.push_back(nlohmann::ordered_json::array({key, day_to_json(day)}));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["days"] = std::move(days);
  out["words"] = summary.words;
  out["dictations"] = summary.dictations;
  // Null when the total spoken time was under kMinSecondsForSpeed.
  out["words_per_minute"] =
      summary.words_per_minute ? nlohmann::ordered_json(*summary.words_per_minute) : nlohmann::ordered_json(nullptr);
  return json::dump_compact(out);
}

}  // namespace qm
