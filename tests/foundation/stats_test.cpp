/*
 * Checks per-day dictation statistics. record_dictation_stats adds words, one dictation and
 * seconds to a date key and saves stats.json at once, keeping only the 42 newest keys. week_stats
 * sums a list of keys into totals and a words-per-minute figure, and week_summary_reply renders
 * these as compact JSON. Loading accepts an object or a three-element array per day, and an
 * invalid file is moved to stats.broken with no days kept. Counts saturate at the largest u64
 * instead of wrapping, and local_date_key turns a day offset from a clock's local date into a key.
 */
#include "stats.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/sim/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

class StatsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "stats.json"; }
  TempDir dir;
};

TEST_F(StatsTest, FileHoldsDaysInDateOrderWithFractionalSeconds) {
  auto stats = load_stats(file());
  // 2026-03-05 is recorded first, yet it is written after 2026-03-04, because days are kept in key
  // order. Its totals are 7+1 words, 2 dictations and 12.0+0.5 seconds.
  record_dictation_stats(*stats, 7, 12.0, "2026-03-05");
  record_dictation_stats(*stats, 3, 2.5, "2026-03-04");
  record_dictation_stats(*stats, 1, 0.5, "2026-03-05");
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"2026-03-04\": {\n"
            "    \"words\": 3,\n"
            "    \"dictations\": 1,\n"
            "    \"seconds\": 2.5\n"
            "  },\n"
            "  \"2026-03-05\": {\n"
            "    \"words\": 8,\n"
            "    \"dictations\": 2,\n"
            "    \"seconds\": 12.5\n"
            "  }\n"
            "}");
  record_dictation_stats(*stats, 1, 0.0, "2026-03-06");
  // Whole seconds keep their ".0", so the value still reads back as a fractional number.
  EXPECT_NE(read_file(file()).find("\"seconds\": 0.0"), std::string::npos);
  // A reload from the file matches the in-memory days exactly.
  EXPECT_EQ(load_stats(file())->days(), stats->days());
}

TEST_F(StatsTest, WhatADictationAdds) {
  auto stats = load_stats(file());
  // A dictation with zero words adds no day, no dictation and no file.
  record_dictation_stats(*stats, 0, 10.0, "2026-03-05");  // no words: nothing at all
  EXPECT_TRUE(stats->days().empty());
  EXPECT_FALSE(fs::exists(file()));

  const double no_time[] = {-3.0, std::nan(""), std::numeric_limits<double>::infinity()};
  // Negative, NaN and infinite durations add no time, but each still counts its words and one
  // dictation: 3×2 words, 3 dictations, 0.0 seconds.
  for (double seconds : no_time) record_dictation_stats(*stats, 2, seconds, "2026-03-05");
  EXPECT_EQ(stats->days().at("2026-03-05"), (Day{6, 3, 0.0}));

  // The sum stays a number that can be written and read back.
  record_dictation_stats(*stats, 1, std::numeric_limits<double>::max(), "2026-03-05");
  // Adding max to max would overflow to infinity; the sum stays at max instead.
  record_dictation_stats(*stats, 1, std::numeric_limits<double>::max(), "2026-03-05");
  EXPECT_EQ(load_stats(file())->days().at("2026-03-05").seconds, std::numeric_limits<double>::max());
}

TEST_F(StatsTest, OnlyThe42NewestDaysRemain) {
  auto stats = load_stats(file());
  // Days 2026-01-01 through 2026-01-42's limit: exactly 42 keys, so nothing is dropped yet.
  for (int day = 1; day <= 42; ++day) record_dictation_stats(*stats, 1, 1.0, fmt::format("2026-01-{:02}", day));
  EXPECT_EQ(stats->days().size(), 42u);

  // Older than all kept days: added and removed at once, yet saved.
  fs::remove(file());
  // The file was removed, so the check below shows that the save still happens even though the new
  // day is pruned at once.
  record_dictation_stats(*stats, 1, 1.0, "2025-12-31");
  EXPECT_EQ(stats->days().count("2025-12-31"), 0u);
  EXPECT_EQ(load_stats(file())->days().size(), 42u);

  // A 43rd, newer key pushes out the oldest, 2026-01-01.
  record_dictation_stats(*stats, 1, 1.0, "2026-02-12");
  const DayMap days = load_stats(file())->days();
  EXPECT_EQ(days.size(), 42u);
  EXPECT_EQ(days.begin()->first, "2026-01-02");
}

TEST_F(StatsTest, WeekSummaries) {
  struct Case {
    std::uint64_t words;
    double seconds;
    std::optional<std::uint64_t> speed;
  };
  // Under 30 seconds gives no speed. Otherwise words×60/seconds is rounded: 100 words in 45 s is
  // 133.3, so 133; 3 words in 40 s is 4.5, so 5; 1 word in 30 s is exactly 2.
  const Case cases[] = {{100, 29.9, std::nullopt}, {100, 45.0, 133}, {3, 40.0, 5}, {1, 30.0, 2}};
  for (const Case& c : cases) {
    // The Stats is built directly from a map, so week_stats needs no load.
    Stats stats(dir / "unused.json", {{"2026-03-05", Day{c.words, 1, c.seconds}}});
    EXPECT_EQ(week_stats(stats, {"2026-03-05"}).words_per_minute, c.speed) << c.words << " " << c.seconds;
  }

  Stats stats(dir / "unused.json", {{"2026-03-04", Day{10, 2, 20.0}}, {"2026-03-05", Day{5, 1, 10.5}}});
  EXPECT_EQ(week_summary_reply(week_stats(stats, {})), R"({"days":[],"words":0,"dictations":0,"words_per_minute":null})");
  // A missing key counts as an empty day and a repeated key counts again: 10+5+10 words over
  // 20+10.5+20 seconds is 25×60/50.5 ≈ 29.7, which rounds to 30.
  EXPECT_EQ(week_summary_reply(week_stats(stats, {"2026-03-03", "2026-03-04", "2026-03-05", "2026-03-04"})),
            R"({"days":[["2026-03-03",{"words":0,"dictations":0,"seconds":0.0}],)"
            R"(["2026-03-04",{"words":10,"dictations":2,"seconds":20.0}],)"
            R"(["2026-03-05",{"words":5,"dictations":1,"seconds":10.5}],)"
            R"(["2026-03-04",{"words":10,"dictations":2,"seconds":20.0}]],)"
            R"("words":25,"dictations":5,"words_per_minute":30})");
}

// Counts read from stats.json may be near 2^64: sums stop at the largest
// value instead of wrapping to small ones.
TEST_F(StatsTest, SumsOfStoredCountsSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Both days hold kMax−1 words and kMax−1 dictations, so summing them would wrap without
  // saturation.
  write_file(file(), fmt::format(R"({{"2026-03-04":{{"words":{0},"dictations":{0},"seconds":60.0}},)"
                                 R"("2026-03-05":{{"words":{0},"dictations":{0},"seconds":60.0}}}})",
                                 kMax - 1));
  auto stats = load_stats(file());
  const WeekSummary week = week_stats(*stats, {"2026-03-04", "2026-03-05"});
  EXPECT_EQ(week.words, kMax);
  EXPECT_EQ(week.dictations, kMax);

  record_dictation_stats(*stats, 5, 1.0, "2026-03-05");
  record_dictation_stats(*stats, 5, 1.0, "2026-03-05");
  // kMax−1 plus 5 stops at kMax, while the seconds add normally: 60+1+1 = 62.
  EXPECT_EQ(load_stats(file())->days().at("2026-03-05"), (Day{kMax, kMax, 62.0}));
}

TEST(LocalDateKey, CountsBackThroughMonthAndYearEnds) {
  struct Case {
    platform::LocalDate today;
    std::int64_t back;
    const char* key;
  };
  // The cases cover leap years (2024 and 2000, but not 1900, a century not divisible by 400), year
  // ends, a negative offset counting forward, and a 366-day step across non-leap 2025.
  const Case cases[] = {
      {{2026, 3, 5}, 0, "2026-03-05"},   {{2024, 3, 1}, 1, "2024-02-29"}, {{2026, 3, 1}, 1, "2026-02-28"},
      {{2026, 1, 1}, 1, "2025-12-31"},   {{2000, 3, 1}, 1, "2000-02-29"}, {{1900, 3, 1}, 1, "1900-02-28"},
      {{2026, 3, 5}, 6, "2026-02-27"},   {{2025, 12, 31}, -1, "2026-01-01"}, {{2026, 3, 5}, 366, "2025-03-04"},
  };
  for (const Case& c : cases) {
    platform::sim::FakeClock clock(0, c.today);
    EXPECT_EQ(local_date_key(c.back, clock), c.key) << c.key;
  }
  platform::sim::FakeClock clock;
  // Even the most negative offset still yields a key.
  EXPECT_FALSE(local_date_key(std::numeric_limits<std::int64_t>::min(), clock).empty());
}

TEST_F(StatsTest, ReadingRules) {
  // Later duplicate date keys win, any string is accepted as a key, unknown fields inside a day
  // are ignored, and [4, 2, 0.5] is the array form words, dictations, seconds.
  write_file(file(), R"({"2026-03-05": {"words": 1, "dictations": 1, "seconds": 1, "extra": [1]},
                        "any key": [4, 2, 0.5], "2026-03-05": {"words": 9, "dictations": 3, "seconds": 2.5}})");
  const DayMap days = load_stats(file())->days();
  EXPECT_EQ(days.at("2026-03-05"), (Day{9, 3, 2.5}));  // the later one wins
  EXPECT_EQ(days.at("any key"), (Day{4, 2, 0.5}));

  // These are a missing field, a duplicate field, arrays of the wrong length, a negative or
  // fractional count, string seconds, seconds that overflow a double, a null day, and a non-object
  // root.
  const char* invalid[] = {
      R"({"d": {"words": 1, "dictations": 1}})",
      R"({"d": {"words": 1, "dictations": 1, "seconds": 1, "words": 2}})",
      R"({"d": [1, 1]})",
      R"({"d": [1, 1, 1, 1]})",
      R"({"d": {"words": -1, "dictations": 1, "seconds": 1}})",
      R"({"d": {"words": 1, "dictations": 1.5, "seconds": 1}})",
      R"({"d": {"words": 1, "dictations": 1, "seconds": "1"}})",
      R"({"d": {"words": 1, "dictations": 1, "seconds": 1e400}})",
      R"({"d": null})",
      R"([])",
  };
  for (const char* text : invalid) {
    // A fresh folder for each case keeps the plain stats.broken name free, so the copy is not
    // given a numbered name.
    TempDir fresh;
    write_file(fresh / "stats.json", text);
    EXPECT_TRUE(load_stats(fresh / "stats.json")->days().empty()) << text;
    EXPECT_EQ(read_file(fresh / "stats.broken"), text);
  }
}

}  // namespace
}  // namespace qm
