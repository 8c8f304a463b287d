/*
 * Tests the history store, loaded from and saved to history.json with a fake clock and a counting
 * random source, so ids and dates can be predicted. Adding, removing, clearing, pruning and
 * trimming all hand each dropped id to a hook, which can be attached only once. Elements that
 * break the reading rules are left out, and a history.broken file appears beside the store. When a
 * save fails, the in-memory change and the hook still happen and the error is returned. The
 * retention settings tests point the process-wide settings at each test's own folder before they
 * change the days or turn history off.
 */
#include "history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "log.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/fake_random.hpp"
#include "support/data_folder.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The fake clock starts at this Unix second; element dates in the tests are counted back from it.
constexpr std::uint64_t kNow = 1'773'000'000;

// A history.json element with the given id and date.
std::string element(const std::string& id, std::uint64_t date) {
  // The doubled braces are fmt escapes for literal braces. The optional fields are null and the
  // category is other, which is the layout the store itself writes.
  return fmt::format(R"({{"id":"{}","date":{},"raw":"r","text":"t","app":null,"category":"other","style":null,"clip_code":null}})",
                     id, date);
}

std::string array_of(const std::vector<std::string>& elements) {
  std::string out = "[";
  // A comma goes in only once out holds more than the opening bracket, so {a, b} gives "[a,b]" and
  // an empty list gives "[]".
  for (const auto& e : elements) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

class HistoryTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "history.json"; }
  // Every load in a test shares the same fake clock and counting random source, so ids and dates
  // follow on from one load to the next.
  std::shared_ptr<History> load() { return load_history(file(), clock, random); }
  // Attaches a hook that records every id it receives.
  void record_removals(History& history) {
    // The hook receives one id per call, and removed keeps them in the order they came.
    attach_vault_to_history(history, [this](const std::string& id) { removed.push_back(id); });
  }

  TempDir dir;
  platform::sim::FakeClock clock{static_cast<std::int64_t>(kNow)};
  platform::sim::CountingRandom random;
  std::vector<std::string> removed;
};

// New entries go to the front, so the one added 5 seconds later is listed first. The counting
// random source makes the first id from the bytes 00..0f and the second from 10..1f. Improving the
// text changes text and style but leaves raw as it was spoken.
TEST_F(HistoryTest, FileIsWrittenInTheStoreLayoutWithNullsAndReadsBack) {
  auto history = load();
  const std::string first = add_history_entry(*history, "salam", std::string("Mail"), Category::email);
  clock.advance(5);
  const std::string second = add_history_entry(*history, "dovom", std::nullopt, Category::code);
  set_improved_history_text(*history, first, "Salam.", Style::formal);
  set_history_clip_code(*history, second, "c0de");

  EXPECT_EQ(first, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"101112131415161718191a1b1c1d1e1f\",\n"
            "    \"date\": 1773000005,\n"
            "    \"raw\": \"dovom\",\n"
            "    \"text\": \"dovom\",\n"
            "    \"app\": null,\n"
            "    \"category\": \"code\",\n"
            "    \"style\": null,\n"
            "    \"clip_code\": \"c0de\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"000102030405060708090a0b0c0d0e0f\",\n"
            "    \"date\": 1773000000,\n"
            "    \"raw\": \"salam\",\n"
            "    \"text\": \"Salam.\",\n"
            "    \"app\": \"Mail\",\n"
            "    \"category\": \"email\",\n"
            "    \"style\": \"formal\",\n"
            "    \"clip_code\": null\n"
            "  }\n"
            "]");
  // Loading with only a path must give back exactly what is held in memory.
  EXPECT_EQ(list_history(*load_history(file())), list_history(*history));
  EXPECT_EQ(history_recording_ids(*history), (std::vector<std::string>{second, first}));
}

// Each element is written alone into a fresh folder. A valid element loads as the single entry; an
// invalid one leaves the history empty and produces history.broken. The date must be a
// non-negative integer that fits in 64 bits, id, raw and text must be strings, category and style
// must be known names or null, and app must be text or null. Unknown keys are accepted, a repeated
// key or the array form is refused, and a category written as an object with one key is accepted.
TEST_F(HistoryTest, ReadingRulesForElements) {
  struct Case {
    std::string element;
    bool valid;
  };
  const std::string base = R"("id":"a","date":5,"raw":"r","text":"t")";
  const Case cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"app":null,"category":null,"style":null,"clip_code":null})", true},
      {"{" + base + R"(,"words":12,"app":"Mail"})", true},
      {"{" + base + R"(,"category":{"messaging":null}})", true},
      {R"({"id":"a","raw":"r","text":"t"})", false},
      {R"({"id":"a","date":-1,"raw":"r","text":"t"})", false},
      {R"({"id":"a","date":1.5,"raw":"r","text":"t"})", false},
      {R"({"id":"a","date":18446744073709551616,"raw":"r","text":"t"})", false},
      {R"({"id":"a","date":"5","raw":"r","text":"t"})", false},
      {R"({"id":7,"date":5,"raw":"r","text":"t"})", false},
      {R"({"id":"a","date":5,"raw":null,"text":"t"})", false},
      {"{" + base + R"(,"category":"games"})", false},
      {"{" + base + R"(,"style":"loud"})", false},
      {"{" + base + R"(,"app":1})", false},
      {"{" + base + R"(,"id":"b"})", false},
      {R"(["a",5,"r","t"])", false},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps an earlier case's history.broken from showing up in the
    // next one.
    TempDir fresh;
    write_file(fresh / "history.json", "[" + c.element + "]");
    auto history = load_history(fresh / "history.json", clock, random);
    EXPECT_EQ(list_history(*history).size(), c.valid ? 1u : 0u) << c.element;
    EXPECT_EQ(fs::exists(fresh / "history.broken"), !c.valid) << c.element;
  }
  // An element without an application reads as none; the unknown key is
  // gone after the next save.
  write_file(file(), "[{" + base + R"(,"words":12})" + "]");
  auto history = load();
  EXPECT_FALSE(list_history(*history)[0].app);
  // Setting the clip code on an existing id saves the file, and the rewrite drops the unknown key.
  set_history_clip_code(*history, "a", std::nullopt);
  EXPECT_EQ(read_file(file()).find("words"), std::string::npos);
}

TEST_F(HistoryTest, AddingCutsTheListTo2000AndHandsTheCutIdsToTheHook) {
  std::vector<std::string> elements;
  // The {:04} padding gives the ids "0000".."2499", and the dates fall by one second per element,
  // so the list order matches the id order.
  for (int i = 0; i < 2500; ++i) elements.push_back(element(fmt::format("{:04}", i), kNow - i));
  write_file(file(), array_of(elements));
  auto history = load();
  EXPECT_EQ(list_history(*history).size(), 2500u);  // loaded whole
  record_removals(*history);

  // The new entry plus "0000".."1998" make 2000. The 501 ids from "1999" to "2499" reach the hook
  // in list order.
  const std::string id = add_history_entry(*history, "new", std::nullopt, Category::other);
  const auto entries = list_history(*history);
  ASSERT_EQ(entries.size(), 2000u);
  EXPECT_EQ(entries.front().id, id);
  EXPECT_EQ(entries.back().id, "1998");
  ASSERT_EQ(removed.size(), 501u);
  EXPECT_EQ(removed.front(), "1999");
  EXPECT_EQ(removed.back(), "2499");
  EXPECT_EQ(list_history(*load_history(file())).size(), 2000u);

  removed.clear();
  add_history_entry(*history, "another", std::nullopt, Category::other);
  // Once the list is at 2000, each add cuts exactly one entry, the oldest.
  EXPECT_EQ(removed, std::vector<std::string>{"1998"});
}

TEST_F(HistoryTest, PruneKeepsTheCutoffSecondAndSavesOnlyWhenSomethingLeft) {
  // The cutoff is 30 days before kNow. An element dated exactly at the cutoff stays, while one a
  // second older and one at the epoch are removed.
  const std::uint64_t cutoff = kNow - 30 * 86'400;
  write_file(file(), array_of({element("kept", cutoff), element("older", cutoff - 1), element("epoch", 0)}));
  auto history = load();
  record_removals(*history);

  prune_history(*history, 30, kNow);
  EXPECT_EQ(history_recording_ids(*history), std::vector<std::string>{"kept"});
  EXPECT_EQ(removed, (std::vector<std::string>{"older", "epoch"}));

  // With the file deleted, its absence afterwards shows that a prune which removed nothing did not
  // save.
  fs::remove(file());
  prune_history(*history, 30, kNow);  // nothing to remove: no save
  prune_history(*history, 4'294'967'295u, kNow);  // the cutoff saturates at 0
  EXPECT_FALSE(fs::exists(file()));
  // Neither of the later prunes called the hook again.
  EXPECT_EQ(removed.size(), 2u);
}

TEST_F(HistoryTest, ClockBefore1970GivesDateZero) {
  // A clock before 1970 gives the date 0. A 1-day prune at 86401 then has cutoff 1, so the entry
  // goes.
  clock.set_unix_seconds(-100);
  auto history = load();
  add_history_entry(*history, "x", std::nullopt, Category::other);
  EXPECT_EQ(list_history(*history)[0].date, 0u);
  prune_history(*history, 1, 86'401);
  EXPECT_TRUE(list_history(*history).empty());
}

TEST_F(HistoryTest, RemoveAndClearAlwaysSaveAndCallTheHook) {
  // Two elements share the id "twin". One removal drops both of them and calls the hook once.
  write_file(file(), array_of({element("twin", 5), element("solo", 4), element("twin", 3)}));
  auto history = load();
  record_removals(*history);

  ASSERT_TRUE(remove_history_entry(*history, "twin"));
  EXPECT_EQ(history_recording_ids(*history), std::vector<std::string>{"solo"});
  EXPECT_EQ(removed, std::vector<std::string>{"twin"});

  fs::remove(file());
  // Removing an unknown id still rewrites the file and still passes that id to the hook.
  ASSERT_TRUE(remove_history_entry(*history, "nobody"));
  EXPECT_EQ(removed.back(), "nobody");
  EXPECT_EQ(list_history(*load_history(file())).size(), 1u);  // rewritten unchanged

  ASSERT_TRUE(clear_history(*history));
  EXPECT_EQ(removed.back(), "solo");
  fs::remove(file());
  // Clearing an already empty history still writes "[]".
  ASSERT_TRUE(clear_history(*history));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(HistoryTest, FailedSavesAreReportedWhileTheChangeAndTheHookStillHappen) {
  // A plain file sits where the store's folder must be made, so every save fails while the memory
  // still changes.
  write_file(dir / "blocker", "a file where the data folder should be");
  auto history = load_history(dir / "blocker/history.json", clock, random);
  record_removals(*history);
  const std::string id = add_history_entry(*history, "kept in memory", std::nullopt, Category::other);
  ASSERT_EQ(list_history(*history).size(), 1u);

  auto removed_result = remove_history_entry(*history, id);
  ASSERT_FALSE(removed_result);
  EXPECT_TRUE(removed_result.error().starts_with("could not make ")) << removed_result.error();
  EXPECT_TRUE(list_history(*history).empty());
  EXPECT_EQ(removed, std::vector<std::string>{id});

  add_history_entry(*history, "again", std::nullopt, Category::other);
  auto cleared = clear_history(*history);
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("could not make "));
  EXPECT_TRUE(list_history(*history).empty());
  // One id comes from the remove and one from clearing the "again" entry.
  EXPECT_EQ(removed.size(), 2u);
}

TEST_F(HistoryTest, HookIsSetOnceAndRunsOutsideTheLock) {
  auto history = load();
  std::vector<std::size_t> sizes_seen;
  // Reading the history from the hook would deadlock if the lock were held.
  attach_vault_to_history(*history, [&](const std::string&) { sizes_seen.push_back(list_history(*history).size()); });
  // The second attach is ignored, because its FAIL would fire if this hook replaced the first. The
  // add cuts nothing, so only clear calls the hook, and the hook sees 0 because the list is
  // already emptied.
  attach_vault_to_history(*history, [&](const std::string&) { FAIL() << "replaced the hook"; });
  add_history_entry(*history, "x", std::nullopt, Category::other);
  ASSERT_TRUE(clear_history(*history));
  EXPECT_EQ(sizes_seen, std::vector<std::size_t>{0});
}

TEST_F(HistoryTest, UnknownIdsChangeNothing) {
  write_file(file(), array_of({element("a", 5)}));
  auto history = load();
  // With the file deleted, a call for an unknown id would show up as a recreated file if it saved.
  fs::remove(file());
  set_history_clip_code(*history, "b", "code");
  set_improved_history_text(*history, "b", "x", Style::clean);
  EXPECT_FALSE(find_history_entry(*history, "b"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(find_history_entry(*history, "a")->text, "t");
}

TEST_F(HistoryTest, ListReplyAddsHasClipFromTheRecordingsStore) {
  write_file(file(), array_of({element("with", 5), element("without", 4)}));
  auto history = load();
  // The predicate decides has_clip for each id. The reply is the compact store layout with
  // has_clip added last.
  const auto items = list_history_items(*history, [](const std::string& id) { return id == "with"; });
  EXPECT_EQ(history_list_reply(items),
            R"([{"id":"with","date":5,"raw":"r","text":"t","app":null,"category":"other","style":null,)"
            R"("clip_code":null,"has_clip":true},{"id":"without","date":4,"raw":"r","text":"t","app":null,)"
            R"("category":"other","style":null,"clip_code":null,"has_clip":false}])");
}

TEST_F(HistoryTest, PlatformTextWithBrokenUtf8IsCleanedOnAdd) {
  auto history = load();
  // Invalid bytes become U+FFFD at add time, so the saved file reads back equal to memory.
  add_history_entry(*history, "ok\xFF", std::string("App\xC3"), Category::other);
  const Entry entry = list_history(*history)[0];
  EXPECT_EQ(entry.raw, "ok\uFFFD");
  EXPECT_EQ(entry.app, "App\uFFFD");
  EXPECT_EQ(list_history(*load_history(file())), list_history(*history));
}

// Retention settings touch the process-wide settings: a data folder per test.
class HistorySettingsTest : public HistoryTest {
 protected:
  void SetUp() override {
    // Settings are process-wide, so each test points them at its own temp folder before touching
    // them.
    test::use_data_folder(dir.path());
  }
};

TEST_F(HistorySettingsTest, DaysAreClampedAndStored) {
  auto history = load();
  // Days are clamped to 1..365: 0 becomes 1, and both 366 and the largest u32 become 365.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {30, 30}, {365, 365}, {366, 365}, {4'294'967'295u, 365}};
  for (auto [given, stored] : cases) {
    ASSERT_TRUE(apply_history_settings(*history, given, true));
    EXPECT_EQ(settings_snapshot().history_days, stored) << given;
  }
  EXPECT_NE(read_file(dir / "settings.json").find("\"history_days\": 365"), std::string::npos);
}

TEST_F(HistorySettingsTest, EnabledPrunesWithTheClampedDaysDisabledClears) {
  write_file(file(), array_of({element("today", kNow), element("two-days", kNow - 2 * 86'400)}));
  auto history = load();
  record_removals(*history);
  // Pruning uses the clamped 1 day, so "two-days" goes and "today" stays. Turning history off then
  // clears the rest, and the hook sees both in that order.
  ASSERT_TRUE(apply_history_settings(*history, 0, true));  // 0 days means 1
  EXPECT_EQ(history_recording_ids(*history), std::vector<std::string>{"today"});
  ASSERT_TRUE(apply_history_settings(*history, 30, false));
  EXPECT_TRUE(list_history(*history).empty());
  EXPECT_FALSE(settings_snapshot().history);
  EXPECT_EQ(removed, (std::vector<std::string>{"two-days", "today"}));
}

TEST(HistorySettingsArgument, BothKeysRequiredDaysAnUnsigned32BitInteger) {
  auto read = [](const char* text) { return read_history_settings(*json::parse(text)); };
  // Both keys are required, days must fit u32, and other keys are ignored. A missing key, a
  // negative or fractional days, 2^32 days, or a string for enabled is refused.
  EXPECT_EQ(*read(R"({"enabled":false,"days":4294967295,"other":1})"), (HistorySettings{false, 4'294'967'295u}));
  for (const char* text : {R"({"enabled":true})", R"({"days":3})", R"({"enabled":true,"days":-1})",
                           R"({"enabled":true,"days":1.5})", R"({"enabled":true,"days":4294967296})",
                           R"({"enabled":"yes","days":3})"}) {
    EXPECT_FALSE(read(text)) << text;
  }
}

TEST(HistorySettingsSave, FailedSettingsSaveLeavesTheHistoryAlone) {
  TempDir dir;
  write_file(dir / "blocker", "a file where the data folder should be");
  test::use_data_folder(dir / "blocker/data");
  write_file(dir / "history.json", array_of({element("old", 0)}));
  platform::sim::FakeClock clock{static_cast<std::int64_t>(kNow)};
  platform::sim::CountingRandom random;
  auto history = load_history(dir / "history.json", clock, random);
  // Turning history off here would clear the one entry. Because the settings save fails first, the
  // entry dated 0 stays.
  auto result = apply_history_settings(*history, 7, false);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("could not make "));
  EXPECT_EQ(list_history(*history).size(), 1u);
  EXPECT_FALSE(settings_snapshot().history);  // the new value stays in memory
}

}  // namespace
}  // namespace qm
