/*
 * Exercises the snippets module: how spoken phrases reduce to a matching form, whole-word
 * replacement in dictated text, the exact flag of an outcome, the user-facing refusals, the
 * 200-entry limit, and how snippets.json is written, reread, and set aside as snippets.broken when
 * invalid. Each SnippetsTest gets its own TempDir, a CountingRandom for add_snippet, and Snippets
 * loaded from a snippets.json that does not exist yet, so each test starts with an empty list.
 */
#include "snippets.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/sim/fake_random.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class SnippetsTest : public ::testing::Test {
 protected:
  std::expected<Snippet, std::string> add(std::string_view trigger, std::string text, bool exact = false) {
    return add_snippet(*snippets, trigger, std::move(text), exact, random);
  }
  // On a refusal the failure is recorded and an empty Snippet is returned, so later checks still
  // run and report.
  Snippet added(std::string_view trigger, std::string text, bool exact = false) {
    auto snippet = add(trigger, std::move(text), exact);
    EXPECT_TRUE(snippet) << snippet.error();
    return snippet.value_or(Snippet{});
  }

  TempDir dir;
  platform::sim::CountingRandom random;
  // dir is declared before snippets, so the folder exists when this initializer runs.
  std::shared_ptr<Snippets> snippets = load_snippets(dir / "snippets.json");
};

// Each case isolates one rule: case folding, symbols becoming separators, spaces collapsed and
// trimmed, Arabic letters mapped to Persian ones, digits to ASCII, ZWNJ to a space, and harakat,
// tatweel and direction marks dropped.
TEST(SnippetMatchingForm, UnifiesWhatSpeechRecognitionVaries) {
  struct Case {
    std::string phrase, form;
  } cases[] = {
      {"  My   Address! ", "my address"},
      {"e-mail", "e mail"},
      {"!!!", ""},
      {"كتاب يك", "کتاب یک"},                // Arabic kaf and yeh
      {"على", "علی"},                        // alef maksura
      {"۱۲۳ ٤٥", "123 45"},                 // Persian and Arabic-Indic digits
      {"می\u200cخواهم", "می خواهم"},          // ZWNJ
      {"سَلامـــ", "سلام"},                  // harakat and tatweel
      {"a+b=c $5", "a b c 5"},              // symbols
      {"\u200f\u200e", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_phrase(c.phrase), c.form) << c.phrase;
}

TEST_F(SnippetsTest, ReplacesTriggersAsWholeWords) {
  added("my address", "12 Main St");
  added("e-mail", "me@example.com");
  added("a", "letter a");
  added("good morning", "Good morning, team!");
  added("good", "GOOD");
  added("کتاب يك", "کتاب اول");
  added("room 12", "Room twelve");
  added("می\u200cخواهم", "I want");
  // "email" misses because "e-mail" normalizes to two words. The longer trigger "good morning"
  // wins over "good". "میخواهم" without its ZWNJ is one word and misses. A nullopt means that no
  // snippet applied.
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"Send it to My Address, please", "Send it to 12 Main St, please"},
      {"E-mail: here", "me@example.com: here"},
      {"email", std::nullopt},
      {"a.b", std::nullopt},  // a match must end at the last token of a word
      {"good morning team", "Good morning, team! team"},
      {"so good", "so GOOD"},
      {"کتاب یک را", "کتاب اول را"},
      {"room ۱۲", "Room twelve"},
      {"می\u200cخواهم بروم", "I want بروم"},  // one word of two tokens
      {"می خواهم", "I want"},
      {"میخواهم", std::nullopt},
      {"(my — address)", "(12 Main St)"},  // a word of only punctuation inside the match goes with it
      {"line\nmy   address", "line 12 Main St"},
      {"nothing\nhere", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto outcome = apply_snippets(*snippets, c.text);
    if (!c.expected) {
      EXPECT_EQ(outcome, std::nullopt) << c.text;
    } else {
      ASSERT_TRUE(outcome) << c.text;
      EXPECT_EQ(outcome->text, *c.expected) << c.text;
    }
  }
}

TEST_F(SnippetsTest, ExactOnlyWhenEverySnippetUsedIsExact) {
  added("sig", "Best, Sam", true);
  added("addr", "12 Main St", false);
  // Using only exact snippets, once or repeated, gives exact true; one non-exact snippet makes the
  // whole outcome non-exact.
  EXPECT_EQ(apply_snippets(*snippets, "sig"), (SnippetOutcome{"Best, Sam", true}));
  EXPECT_EQ(apply_snippets(*snippets, "sig sig"), (SnippetOutcome{"Best, Sam Best, Sam", true}));
  EXPECT_EQ(apply_snippets(*snippets, "addr and sig"), (SnippetOutcome{"12 Main St and Best, Sam", false}));
}

TEST_F(SnippetsTest, ValidationRefusesWithTheUsersSentence) {
  added("My Address", "12 Main St");
  struct Case {
    std::string trigger, text, error;
  } cases[] = {
      {"!!!", "x", "Type the phrase you will say."},
      {std::string(61, 'x'), "x", "That phrase is too long to say."},
      {"hi", " \n\t", "Type the text to insert."},
      {"hi", std::string(5001, 'x'), "That text is too long."},
      {"my-address!", "x", "You already have a snippet for \u201cMy Address\u201d."},
  };
  // The trigger limit is 60 characters and the text limit 5000, since 61 and 5001 fail. The
  // duplicate check compares normalized forms and quotes the stored trigger.
  for (const auto& c : cases) EXPECT_EQ(add(c.trigger, c.text).error(), c.error) << c.trigger;
  // Limits count characters, not bytes.
  std::string persian;
  for (int i = 0; i < 60; ++i) persian += "\u0628";
  // 60 Persian letters are 120 bytes yet pass. The list then holds only the first snippet and this
  // one, since refused adds store nothing.
  EXPECT_TRUE(add(persian, std::string(5000, 'x')));
  EXPECT_EQ(list_snippets(*snippets).size(), 2u);
}

TEST_F(SnippetsTest, FullListRefusesAddsButNotUpdates) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(add(fmt::format("trigger {}", i), "text"));
  // After 200 adds the next is refused, yet updating an existing entry still succeeds.
  EXPECT_EQ(add("one more", "text").error(), "The list is full. Remove a snippet to add another.");
  Snippet first = list_snippets(*snippets).front();
  first.text = "changed";
  EXPECT_TRUE(update_snippet(*snippets, first));
}

TEST_F(SnippetsTest, UpdateReplacesInPlaceAndRemoveRewritesTheFile) {
  const Snippet one = added("one", "1");
  const Snippet two = added("two", "2");
  EXPECT_EQ(read_file(dir / "snippets.json"),
            fmt::format("[\n  {{\n    \"id\": \"{}\",\n    \"trigger\": \"one\",\n    \"text\": \"1\",\n"
                        "    \"exact\": false\n  }},\n  {{\n    \"id\": \"{}\",\n    \"trigger\": \"two\",\n"
                        "    \"text\": \"2\",\n    \"exact\": false\n  }}\n]",
                        one.id, two.id));

  // The trigger is trimmed and its inner spaces collapsed to "ONE again", while the text keeps its
  // spaces. The entry stays in place before two.
  ASSERT_TRUE(update_snippet(*snippets, {one.id, "  ONE   again ", " uno ", true}));
  EXPECT_EQ(list_snippets(*snippets), (std::vector<Snippet>{{one.id, "ONE again", " uno ", true}, two}));
  // Its own trigger is no duplicate; another's is.
  EXPECT_TRUE(update_snippet(*snippets, {one.id, "one again", "uno", false}));
  EXPECT_EQ(update_snippet(*snippets, {one.id, "Two", "x", false}).error(),
            "You already have a snippet for \u201ctwo\u201d.");
  EXPECT_EQ(update_snippet(*snippets, {"gone", "three", "3", false}).error(), "That snippet no longer exists.");

  // With the file deleted, removing an unknown id still succeeds, and removing one rewrites
  // snippets.json, as the reload holding only two shows.
  fs::remove(dir / "snippets.json");
  ASSERT_TRUE(remove_snippet(*snippets, "no-such-id"));
  ASSERT_TRUE(remove_snippet(*snippets, one.id));
  EXPECT_EQ(list_snippets(*load_snippets(dir / "snippets.json")), std::vector{two});
}

// The longest snippet the program writes reads back; a file holding a far
// longer string is set aside before that string is built.
TEST_F(SnippetsTest, TheLongestSnippetReadsBackAndFarLongerStringsAreSetAside) {
  std::string trigger, text;
  for (int i = 0; i < 60; ++i) trigger += "\u0628";
  for (int i = 0; i < 5000; ++i) text += "\U0001F600";  // four bytes each
  const Snippet longest = added(trigger, text);
  EXPECT_EQ(list_snippets(*load_snippets(dir / "snippets.json")), std::vector{longest});

  // A 65537-byte text value makes the file invalid: the list loads empty and the file is set aside
  // as snippets.broken.
  write_file(dir / "snippets.json", R"([{"id": "a", "trigger": "hi", "text": ")" + std::string(65537, 'x') + "\"}]");
  EXPECT_TRUE(list_snippets(*load_snippets(dir / "snippets.json")).empty());
  EXPECT_TRUE(fs::exists(dir / "snippets.broken"));
}

TEST(SnippetsFile, ReadsMissingExactAsFalseAndSetsAsideInvalidFiles) {
  TempDir dir;
  write_file(dir / "snippets.json",
             R"([{"id": "a", "trigger": "hi", "text": "Hello", "other": 1}, {"id": "b", "trigger": "yo", "text": "Yo",)"
             R"( "exact": null}])");
  // A missing or null exact reads as false, and an unknown key such as "other" is ignored.
  EXPECT_EQ(list_snippets(*load_snippets(dir / "snippets.json")),
            (std::vector<Snippet>{{"a", "hi", "Hello", false}, {"b", "yo", "Yo", false}}));
  // Refused in turn are a missing text, a non-boolean exact, a repeated id key, and an object
  // where an array belongs. Each leaves an empty list and snippets.broken holding exactly those
  // bytes.
  const char* invalid[] = {
      R"([{"id": "a", "trigger": "hi"}])",
      R"([{"id": "a", "trigger": "hi", "text": "x", "exact": "yes"}])",
      R"([{"id": "a", "id": "b", "trigger": "hi", "text": "x"}])",
      R"({"id": "a"})",
  };
  for (const char* text : invalid) {
    TempDir broken;
    write_file(broken / "snippets.json", text);
    EXPECT_TRUE(list_snippets(*load_snippets(broken / "snippets.json")).empty()) << text;
    EXPECT_EQ(read_file(broken / "snippets.broken"), text);
  }
}

}  // namespace
}  // namespace qm
