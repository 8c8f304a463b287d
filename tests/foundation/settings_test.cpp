/*
 * Checks how the settings store reads, checks, writes and names preferences. Each fixture test
 * points the data folder at a fresh temporary directory, calls settings_snapshot or a save_*
 * function, and compares the file on disk byte for byte. Reading accepts partial objects and an
 * array form and drops unknown keys, but rejects wrong types, out-of-range numbers and duplicate
 * top-level keys. A rejected file is renamed to settings.broken and the defaults apply.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log.hpp"
#include "support/data_folder.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Settings are process-wide and load once: every test runs in its own
// process with its own data folder.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must run before any settings call, so that the one load reads this test's folder.
    test::use_data_folder(dir.path());
  }
  fs::path file() const { return dir / "settings.json"; }
  TempDir dir;
};

// The pretty form uses a two-space indent and a fixed key order, writes empty maps as {} and
// writes an unset microphone as null.
constexpr const char* kDefaultsAfterImproveOff =
    "{\n"
    "  \"punctuation\": true,\n"
    "  \"styles\": {\n"
    "    \"by_category\": {},\n"
    "    \"by_app\": {}\n"
    "  },\n"
    "  \"improve\": false,\n"
    "  \"history\": true,\n"
    "  \"history_days\": 30,\n"
    "  \"key\": \"right_ctrl\",\n"
    "  \"microphone\": null,\n"
    "  \"onboarded\": false,\n"
    "  \"share_clips\": false\n"
    "}";

TEST_F(Settings, DefaultsAreNotWrittenUntilTheFirstChange) {
  // A snapshot of the defaults creates no file; only the save below writes one.
  EXPECT_EQ(settings_snapshot(), default_prefs());
  EXPECT_FALSE(fs::exists(file()));
  auto changed = save_improve_setting(false);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->improve);
  EXPECT_EQ(read_file(file()), kDefaultsAfterImproveOff);
}

TEST_F(Settings, CompactFormHasNoWhitespace) {
  Prefs p = default_prefs();
  p.microphone = "USB Mic";
  p.styles.by_category[Category::email] = Style::formal;
  // The compact form keeps the pretty form's key order, and a style entry is written under the
  // category's lowercase name.
  EXPECT_EQ(prefs_compact(p),
            R"({"punctuation":true,"styles":{"by_category":{"email":"formal"},"by_app":{}},"improve":true,)"
            R"("history":true,"history_days":30,"key":"right_ctrl","microphone":"USB Mic","onboarded":false,)"
            R"("share_clips":false})");
}

TEST_F(Settings, ReadsPartialFilesAndDropsUnknownKeys) {
  // "volume" is unknown and is dropped. history_days is accepted at 1000, and an empty microphone
  // string is read as set-but-empty.
  write_file(file(), R"({"improve": false, "volume": {"any": [1]}, "history_days": 1000, "microphone": ""})");
  Prefs p = settings_snapshot();
  EXPECT_FALSE(p.improve);
  EXPECT_EQ(p.history_days, 1000u);
  EXPECT_EQ(p.microphone, std::optional<std::string>(""));
  EXPECT_TRUE(p.punctuation);
  // mark_onboarded forces a rewrite, which shows that the unknown key is not carried into the
  // saved file.
  ASSERT_TRUE(mark_onboarded());
  EXPECT_EQ(read_file(file()).find("volume"), std::string::npos);
}

TEST_F(Settings, LaterStyleWinsInsideAMapAndByAppSurvives) {
  // A duplicate key inside a style map is allowed and the later value wins, unlike a duplicate
  // top-level key, which is rejected below.
  write_file(file(), R"({"styles":{"by_category":{"email":"clean","email":"formal"},"by_app":{"code.exe":"as_spoken"}}})");
  Prefs p = settings_snapshot();
  EXPECT_EQ(p.styles.by_category.at(Category::email), Style::formal);
  ASSERT_TRUE(save_style_setting(Category::code, Style::clean));
  // Reading back through read_prefs checks that the by_app entry survived the save of a category
  // style.
  auto reread = json::parse(read_file(file()));
  ASSERT_TRUE(reread);
  auto again = read_prefs(*reread);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->styles.by_app.at("code.exe"), Style::as_spoken);
  EXPECT_EQ(again->styles.by_category.at(Category::code), Style::clean);
}

TEST_F(Settings, ArrayFormAndLongEnumFormRead) {
  // The array form is positional: punctuation, styles as [by_category, by_app], improve, history,
  // history_days, key. Fields left off keep their defaults, as onboarded shows, and key may be an
  // object holding a single variant name with null.
  write_file(file(), R"([false, [{}, {}], true, true, 7, {"caps_lock": null}])");
  Prefs p = settings_snapshot();
  EXPECT_FALSE(p.punctuation);
  EXPECT_EQ(p.history_days, 7u);
  EXPECT_EQ(p.key, DictationKey::caps_lock);
  EXPECT_FALSE(p.onboarded);
}

TEST_F(Settings, InvalidFilesAreMovedAsideAndDefaultsUsed) {
  // These are wrong types, a negative, fractional or one-past-u32 history_days, an unknown
  // variant, category or style, null where a value is required, a duplicate top-level key, an
  // array one element too long, and a bare scalar.
  const char* cases[] = {
      R"({"history": "yes"})",
      R"({"history_days": -1})",
      R"({"history_days": 1.5})",
      R"({"history_days": 4294967296})",
      R"({"history_days": "30"})",
      R"({"key": "left_ctrl"})",
      R"({"punctuation": null})",
      R"({"microphone": 3})",
      R"({"styles": {"by_category": {"games": "clean"}}})",
      R"({"styles": {"by_app": {"x": "loud"}}})",
      R"({"styles": null})",
      R"({"improve": true, "improve": false})",
      R"([true, {}, true, true, 30, "right_ctrl", null, false, false, 1])",
      R"(true)",
  };
  for (const char* text : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    // Each case parses as JSON, so the rejection comes from read_prefs and not from the parser.
    EXPECT_FALSE(read_prefs(*value)) << text;
  }
  write_file(file(), cases[0]);
  EXPECT_EQ(settings_snapshot(), default_prefs());
  EXPECT_FALSE(fs::exists(file()));
  // The bad text is kept intact under the .broken name instead of being deleted.
  EXPECT_EQ(read_file(dir / "settings.broken"), cases[0]);
}

TEST_F(Settings, EmptyMicrophoneIsStoredAsNone) {
  // Saving an empty string clears the microphone, so it is written as null. Contrast reading,
  // which keeps "" as a value.
  auto p = save_microphone_setting(std::string());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->microphone.has_value());
  EXPECT_NE(read_file(file()).find("\"microphone\": null"), std::string::npos);
}

TEST(SettingsSave, FailedSaveKeepsTheNewValueInMemory) {
  TempDir dir;
  write_file(dir / "file", "a file where the data folder's parent should be");
  // The data folder's parent is a regular file, so creating the folder has to fail.
  test::use_data_folder(dir / "file/data");
  auto result = save_dictation_key(DictationKey::right_shift);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("could not make ")) << result.error();
  // The save fails, yet the snapshot already holds the new key.
  EXPECT_EQ(settings_snapshot().key, DictationKey::right_shift);
}

TEST(SettingsNames, LogNamesAreThePlainVariantNames) {
  // log_name gives the PascalCase variant name, while to_name gives the lowercase name used in the
  // file.
  EXPECT_EQ(log_name(Style::as_spoken), "AsSpoken");
  EXPECT_EQ(log_name(InsertMethod::paste), "Paste");
  EXPECT_EQ(log_name(DictationKey::caps_lock), "CapsLock");
  EXPECT_EQ(to_name(Category::documents), "documents");
}

}  // namespace
}  // namespace qm
