#pragma once
// Daily statistics (stats.json): words, dictations and seconds spoken per
// local calendar day, the 42 most recent days kept.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "platform/clock.hpp"

namespace qm {

inline constexpr std::size_t kStatsDaysKept = 42;

struct Day {
  std::uint64_t words = 0;
  std::uint64_t dictations = 0;
  double seconds = 0.0;
  bool operator==(const Day&) const = default;
};

// Day keys ("2026-03-05") compare as text, which is date order.
using DayMap = std::map<std::string, Day>;

std::expected<Day, std::string> read_day(const json::Value& value);
std::expected<DayMap, std::string> read_stats(const json::Value& value);
nlohmann::ordered_json day_to_json(const Day& day);
nlohmann::ordered_json stats_to_json(const DayMap& days);

class Stats {
 public:
  Stats(std::filesystem::path path, DayMap days) : path_(std::move(path)), days_(std::move(days)) {}
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  const std::filesystem::path& path() const { return path_; }
  DayMap days() const;

 private:
  friend void record_dictation_stats(Stats&, std::uint64_t, double, const std::string&);
  friend std::vector<std::pair<std::string, Day>> stats_for_days(const Stats&, const std::vector<std::string>&);

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  DayMap days_;  // guarded by mutex_
};

// stats.json in the data folder.
std::filesystem::path stats_file_path();
// Reads the map at `path` (missing, unreadable or invalid: empty).
std::shared_ptr<Stats> load_stats(std::filesystem::path path = stats_file_path());

// Adds one inserted dictation to the day `key`; a dictation of 0 words
// changes nothing. Saves; a failed save is logged only.
void record_dictation_stats(Stats& stats, std::uint64_t words, double seconds, const std::string& key);

// Today's local date moved back by `days_back` days, as a day key.
std::string local_date_key(std::int64_t days_back, const platform::Clock& clock = platform::system_clock());

struct WeekSummary {
  std::vector<std::pair<std::string, Day>> days;  // as requested, absent days zero
  std::uint64_t words = 0;
  std::uint64_t dictations = 0;
  std::optional<std::uint64_t> words_per_minute;  // none below 30 seconds spoken
};

// The requested days in the order given; a day without data is all zeros.
std::vector<std::pair<std::string, Day>> stats_for_days(const Stats& stats, const std::vector<std::string>& keys);
WeekSummary summarize_stats_days(const Stats& stats, const std::vector<std::string>& keys);
// The command stats_week.
WeekSummary week_stats(const Stats& stats, const std::vector<std::string>& dates);
// The compact reply of stats_week.
std::string week_summary_reply(const WeekSummary& summary);

}  // namespace qm
