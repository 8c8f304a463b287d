/*
 * Tests the user vocabulary. add_vocabulary_word cleans and checks a phrase, stamps it with the
 * fixture's fake clock and id source, and saves vocabulary.json. compiled_vocabulary and
 * apply_vocabulary rewrite matching phrases in a text to the stored spelling. load_vocabulary
 * moves a file it refuses to vocabulary.broken and starts empty.
 */
#include "vocabulary.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/sim/fake_clock.hpp"
#include "platform/sim/fake_random.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class VocabularyTest : public ::testing::Test {
 protected:
  std::expected<VocabularyEntry, std::string> add(std::string_view text) {
    return add_vocabulary_word(*vocabulary, text, clock, random);
  }
  std::string apply(std::string_view text) { return apply_vocabulary(*compiled_vocabulary(*vocabulary), text); }

  TempDir dir;
  platform::sim::FakeClock clock{1'773'000'000};
  platform::sim::CountingRandom random;
  std::shared_ptr<Vocabulary> vocabulary = load_vocabulary(dir / "vocabulary.json");
};

TEST_F(VocabularyTest, AddCleansTheTextAndWritesTheFile) {
  // Runs of spaces collapse to one, and surrounding spaces and the trailing colon are trimmed.
  auto entry = add("  Git   Hub: ");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->text, "Git Hub");
  // The expected id is 32 hex digits counting up from 00 to 0f, and added is the fake clock's
  // time.
  EXPECT_EQ(entry->id, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(entry->added, 1'773'000'000u);
  EXPECT_EQ(read_file(dir / "vocabulary.json"),
            "{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"id\": \"000102030405060708090a0b0c0d0e0f\",\n"
            "      \"text\": \"Git Hub\",\n      \"added\": 1773000000\n    }\n  ]\n}");
  // A fresh load reads it back.
  EXPECT_EQ(list_vocabulary(*load_vocabulary(dir / "vocabulary.json")), std::vector{*entry});
}

// Duplicates are found ignoring case and the short vowel mark, and the refusal quotes the stored
// spelling. Length counts characters: 61 'x' is refused, while 60 Persian letters, 120 bytes,
// pass. Four entries remain in the end.
TEST_F(VocabularyTest, AddRefusesWithTheUsersSentence) {
  ASSERT_TRUE(add("GitHub"));
  ASSERT_TRUE(add("کِتاب"));  // with a short vowel mark
  struct Case {
    std::string text, error;
  } cases[] = {
      {"   ", "Type a word or phrase."},
      {":::", "Type a word or phrase."},
      {"\u00a0\u2003\t", "Type a word or phrase."},
      {std::string(61, 'x'), "That's too long for one word or phrase."},
      {"github", "\u201cGitHub\u201d is already in your vocabulary."},
      {"  GITHUB:", "\u201cGitHub\u201d is already in your vocabulary."},
      {"کتاب", "\u201cکِتاب\u201d is already in your vocabulary."},
  };
  for (const auto& c : cases) EXPECT_EQ(add(c.text).error(), c.error) << c.text;
  // 60 characters (not bytes) are accepted: Persian letters take two bytes each.
  EXPECT_TRUE(add(std::string(60, 'y')));
  std::string persian;
  for (int i = 0; i < 60; ++i) persian += "\u0628";
  EXPECT_TRUE(add(persian));
  EXPECT_EQ(list_vocabulary(*vocabulary).size(), 4u);
}

// After 500 entries, the full check comes before the duplicate check but after the empty-text
// check, so "word1" gets the full sentence and " " gets the empty-text one.
TEST_F(VocabularyTest, FullVocabularyRefusesEvenDuplicatesButNotBadText) {
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(add(fmt::format("word{}", i)));
  EXPECT_EQ(add("another").error(), "The vocabulary is full. Remove a word to add another.");
  EXPECT_EQ(add("word1").error(), "The vocabulary is full. Remove a word to add another.");
  EXPECT_EQ(add(" ").error(), "Type a word or phrase.");
}

// A file written directly skips add's checks, for example a lower-case duplicate. Matching is
// whole-word and case-insensitive, and any run of spaces or tabs matches one space. Letters,
// digits and underscore next to Latin text block a match, but Persian letters, a Persian digit or
// a zero-width non-joiner do not. The longer phrase "new york city" wins over "new york".
TEST_F(VocabularyTest, RewritesPhrasesToTheirSpelling) {
  // A hand-edited file may hold entries that add would refuse.
  std::string entries;
  for (auto text : {"GitHub", "Visual Studio Code", "New York", "New York City", "github", "C_Sharp", "IPhone"})
    entries += fmt::format(R"({}{{"id": "{}", "text": "{}", "added": 0}})", entries.empty() ? "" : ",", text, text);
  write_file(dir / "vocabulary.json", fmt::format(R"({{"version": 1, "entries": [{}]}})", entries));
  vocabulary = load_vocabulary(dir / "vocabulary.json");
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"i use github daily", "i use GitHub daily"},
      {"githubber and my_github and github2 and 2github", "githubber and my_github and github2 and 2github"},
      {"github.", "GitHub."},
      {"(GITHUB),github", "(GitHub),GitHub"},
      {"visual   studio\tcode", "Visual Studio Code"},
      {"visual studio", "visual studio"},
      {"new york city", "New York City"},
      {"new york", "New York"},
      {"c_sharp", "C_Sharp"},
      // Next to Persian letters a Latin term is still a word of its own.
      {"از githubها و iphoneی", "از GitHubها و IPhoneی"},
      {"\u0130PHONE", "\u0130PHONE"},  // İ lower-cases to two characters: no match
      // A zero-width non-joiner or a Persian digit is no word character.
      {"github\u200cها github۲ github2", "GitHub\u200cها GitHub۲ github2"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.text), c.expected) << c.text;
  // Every entry is a hotword, also those never rewritten.
  EXPECT_EQ(vocabulary_hotwords(*vocabulary),
            (std::vector<std::string>{"GitHub", "Visual Studio Code", "New York", "New York City", "github",
                                      "C_Sharp", "IPhone"}));
}

TEST_F(VocabularyTest, CompiledFormKeepsTheFirstOfEqualPhrasesAndSortsLongestFirst) {
  // Phrases equal after folding case and spaces keep the first, so "Ab Cd" wins over "AB  CD".
  // Entries that lower-case to themselves, here "plain" and the Persian word, are left out, and
  // the rest are sorted longest first: 6, 5, then 2 characters.
  const auto compiled = compile_vocabulary({{"1", "Ab Cd", 0}, {"2", "AB  CD", 0}, {"3", "Xy", 0}, {"4", "Abc De", 0},
                                            {"5", "plain", 0}, {"6", "فارسی", 0}});
  std::vector<std::string> order;
  for (const auto& phrase : compiled.phrases) order.push_back(phrase.text);
  EXPECT_EQ(order, (std::vector<std::string>{"Abc De", "Ab Cd", "Xy"}));
}

// Removing saves the file even for an unknown id, so deleting the file and removing "no-such-id"
// writes it back with the kept entry.
TEST_F(VocabularyTest, RemoveRewritesTheFileEvenForAnUnknownId) {
  auto kept = add("GitHub");
  auto gone = add("GitLab");
  ASSERT_TRUE(kept && gone);
  ASSERT_TRUE(remove_vocabulary_word(*vocabulary, gone->id));
  EXPECT_EQ(list_vocabulary(*vocabulary), std::vector{*kept});
  EXPECT_EQ(apply("gitlab"), "gitlab");

  fs::remove(dir / "vocabulary.json");
  ASSERT_TRUE(remove_vocabulary_word(*vocabulary, "no-such-id"));
  EXPECT_EQ(list_vocabulary(*load_vocabulary(dir / "vocabulary.json")), std::vector{*kept});
}

TEST_F(VocabularyTest, FailedSaveKeepsTheEntryInMemoryAndInUse) {
  // The save path lies under a plain file, so making its folder fails. The entry stays in memory
  // and is still applied.
  vocabulary->path = dir / "blocker/vocabulary.json";
  write_file(dir / "blocker", "a file where the folder should be");
  auto added = add("GitHub");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("could not make ")) << added.error();
  EXPECT_EQ(list_vocabulary(*vocabulary).size(), 1u);
  EXPECT_EQ(apply("github"), "GitHub");
}

// The longest entry the program writes reads back; a file holding a far
// longer string is set aside before that string is built.
TEST_F(VocabularyTest, TheLongestEntryReadsBackAndFarLongerStringsAreSetAside) {
  std::string longest;
  // 60 four-byte characters make 240 bytes, the longest text that add takes. The later
  // 4097-character string makes load set the whole file aside.
  for (int i = 0; i < 60; ++i) longest += "\U0001F600";  // four bytes each
  const auto entry = add(longest);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(list_vocabulary(*load_vocabulary(dir / "vocabulary.json")), std::vector{*entry});

  write_file(dir / "vocabulary.json",
             R"({"version": 1, "entries": [{"id": "a", "text": ")" + std::string(4097, 'x') + R"(", "added": 5}]})");
  EXPECT_TRUE(list_vocabulary(*load_vocabulary(dir / "vocabulary.json")).empty());
  EXPECT_TRUE(fs::exists(dir / "vocabulary.broken"));
}

TEST(VocabularyFile, InvalidFilesAreSetAsideAndStartEmpty) {
  // The cases cover no "added", no "version", a negative "added", a repeated key and a top-level
  // array. Each is moved unchanged to vocabulary.broken.
  const char* cases[] = {
      R"({"version": 1, "entries": [{"id": "a", "text": "GitHub"}]})",  // no "added"
      R"({"entries": []})",
      R"({"version": 1, "entries": [{"id": "a", "text": "x", "added": -1}]})",
      R"({"version": 1, "version": 1, "entries": []})",
      R"([])",
  };
  for (const char* text : cases) {
    TempDir dir;
    write_file(dir / "vocabulary.json", text);
    auto vocabulary = load_vocabulary(dir / "vocabulary.json");
    EXPECT_TRUE(list_vocabulary(*vocabulary).empty()) << text;
    EXPECT_EQ(read_file(dir / "vocabulary.broken"), text);
  }
  TempDir dir;
  // An unknown version number and an extra entry key still load.
  write_file(dir / "vocabulary.json", R"({"version": 7, "entries": [{"id": "a", "text": "GitHub", "added": 5, "x": 1}]})");
  auto vocabulary = load_vocabulary(dir / "vocabulary.json");
  EXPECT_EQ(list_vocabulary(*vocabulary), (std::vector<VocabularyEntry>{{"a", "GitHub", 5}}));
  EXPECT_EQ(apply_vocabulary(*compiled_vocabulary(*vocabulary), "github"), "GitHub");
}

}  // namespace
}  // namespace qm
