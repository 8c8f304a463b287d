/*
 * Tests the WordPiece tokenizer. load_tokenizer reads and checks a tokenizer.json fixture into a
 * WordPieceTokenizer, and tokenize_word uses its vocab, special ids, continuing prefix and
 * per-word character limit to turn one word into ids. A file that is refused or unreadable comes
 * back as a TokenizerError carrying a kind and a sentence. One test runs a reference tokenizer
 * under node over a word list and compares its JSON array of id arrays with tokenize_word, word by
 * word.
 */
#include "punctuation/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fmt/format.h>
#include <memory>

#include "fixtures.hpp"
#include "json.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::fixture;
using Ids = std::vector<std::int64_t>;

// On a load error this records a test failure and returns a default-constructed tokenizer, so the
// calling test goes on with an empty tokenizer.
WordPieceTokenizer fixture_tokenizer(const std::string& name = "tokenizer.json") {
  auto tokenizer = load_tokenizer(fixture(name));
  if (!tokenizer) ADD_FAILURE() << tokenizer.error().message;
  return tokenizer ? std::move(*tokenizer) : WordPieceTokenizer{};
}

// Looks up a token that the fixture's vocabulary must hold.
std::int64_t id_of(const WordPieceTokenizer& t, const std::string& token) { return t.vocab.at(token); }

TEST(Tokenizer, LoadsTheFixture) {
  const auto t = fixture_tokenizer();
  EXPECT_EQ(t.unk_id, 1);
  EXPECT_EQ(t.cls_id, 2);
  EXPECT_EQ(t.sep_id, 3);
  EXPECT_EQ(t.continuing_prefix, "##");
  EXPECT_EQ(t.max_chars_per_word, 100u);
}

// Only format characters give no ids. A word with any unmatched remainder becomes one unk id,
// never a partial list. A word longer than max_chars_per_word, here 101 characters against 100, is
// unk as a whole.
TEST(Tokenizer, WordsBecomeIdsAsTheModelWasTrained) {
  const auto t = fixture_tokenizer();
  const auto hello = id_of(t, "hello");
  struct Case {
    std::string word;
    Ids ids;
  } cases[] = {
      {"\u200c\u200e\u200f", {}},                                    // only format characters
      {"Hello,", {hello, id_of(t, ",")}},
      {"Café", {id_of(t, "cafe")}},                                  // accent stripped after NFD
      {"unaffable", {id_of(t, "un"), id_of(t, "##aff"), id_of(t, "##able")}},
      {"کتاب\u200cها", {id_of(t, "کتاب"), id_of(t, "##ها")}},           // ZWNJ dropped
      {"چطوری\u061f", {id_of(t, "چطوری"), id_of(t, "\u061f")}},          // Arabic question mark is a piece
      {"hellox", {t.unk_id}},                                        // no partial ids
      {std::string(100, 'a'), Ids(1, id_of(t, "a"))},
      {std::string(101, 'a'), {t.unk_id}},
      {"a\u4e2db", {id_of(t, "a"), id_of(t, "\u4e2d"), id_of(t, "b")}},  // CJK spaced out
  };
  // The 100-character word splits into "a" followed by 99 "##a" pieces: 1 + 99 = 100 characters,
  // exactly the limit.
  cases[7].ids.insert(cases[7].ids.end(), 99, id_of(t, "##a"));
  for (const auto& c : cases) EXPECT_EQ(tokenize_word(t, c.word), c.ids) << c.word;
}

// Each malformed fixture must fail with kind invalid and an exact sentence. For model.onnx, which
// is not JSON, only the "tokenizer.json: " prefix is checked, because the rest of the message is
// the parser's own text.
TEST(Tokenizer, ConfigurationOtherThanTheModelsIsRefused) {
  const std::string unsupported = "tokenizer.json: unsupported normalizer or pre-tokenizer";
  struct Case {
    std::string file, message;
  } cases[] = {
      {"tokenizer-not-wordpiece.json", "tokenizer.json isn't a WordPiece tokenizer"},
      {"tokenizer-lowercase-false.json", unsupported},
      {"tokenizer-strip-accents-false.json", unsupported},
      {"tokenizer-clean-text-missing.json", unsupported},
      {"tokenizer-chinese-chars-false.json", unsupported},
      {"tokenizer-other-normalizer.json", unsupported},
      {"tokenizer-other-pre-tokenizer.json", unsupported},
      {"tokenizer-negative-id.json", unsupported},
      {"tokenizer-huge-id.json", unsupported},
      {"tokenizer-no-vocab.json", "tokenizer.json: no vocabulary"},
      {"tokenizer-no-sep.json", "tokenizer.json: [SEP] is missing"},
      {"tokenizer-no-cls.json", "tokenizer.json: [CLS] is missing"},
      {"tokenizer-unknown-unk.json", "tokenizer.json: <unk> is missing"},
      {"model.onnx", ""},  // not JSON: the parser's words follow the prefix
  };
  for (const auto& c : cases) {
    auto loaded = load_tokenizer(fixture(c.file));
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error().kind, TokenizerError::invalid) << c.file;
    if (c.message.empty()) EXPECT_TRUE(loaded.error().message.starts_with("tokenizer.json: ")) << loaded.error().message;
    else EXPECT_EQ(loaded.error().message, c.message) << c.file;
  }
  // Text after a complete JSON value also fails. rfind with position 0 matches only at the start,
  // so this checks the prefix.
  EXPECT_EQ(parse_tokenizer("{} x").error().rfind("tokenizer.json: ", 0), 0u);

  // A missing file gives kind unreadable, with the system's error text after the path.
  auto missing = load_tokenizer("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TokenizerError::unreadable);
  EXPECT_EQ(missing.error().message, "could not read /nonexistent/tokenizer.json: No such file or directory");
}

// Vocabulary values that are not usable integers are dropped. The prefix "@@" and the limit 5 are
// read from the file, so "unaff" at 5 characters still splits while "unaffable" at 9 is unk.
TEST(Tokenizer, OddVocabularyValuesAreSkippedAndSettingsRead) {
  const auto t = fixture_tokenizer("tokenizer-odd-values.json");
  EXPECT_FALSE(t.vocab.contains("fraction"));
  EXPECT_FALSE(t.vocab.contains("text"));
  EXPECT_FALSE(t.vocab.contains("nothing"));
  EXPECT_EQ(t.continuing_prefix, "@@");
  EXPECT_EQ(t.max_chars_per_word, 5u);
  EXPECT_EQ(tokenize_word(t, "unaff"), (Ids{id_of(t, "un"), id_of(t, "@@aff")}));
  EXPECT_EQ(tokenize_word(t, "unaffable"), Ids{t.unk_id});  // 9 characters > 5
}

// Runs a command and returns what it printed.
std::string output_of(const std::string& command) {
  // pclose is the deleter, so the pipe is closed on every return. fread is read until it yields 0
  // bytes.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

// The word list is split on '\n'. Only lines ending in a newline are taken, so any text after the
// last newline is skipped, and the word count must equal the number of reference arrays.
TEST(Tokenizer, AgreesWithTheReferenceTokenizerOnTheWordList) {
  const fs::path words_file = fixture("words.txt");
  const std::string printed = output_of(fmt::format("node '{}' '{}' '{}'", fixture("../reference_tokenizer.mjs").string(),
                                                    fixture("tokenizer.json").string(), words_file.string()));
  auto reference = json::parse(printed);
  ASSERT_TRUE(reference) << reference.error() << "\n" << printed;
  ASSERT_TRUE(reference->is_array());

  const auto t = fixture_tokenizer();
  const std::string list = test::read_file(words_file);
  std::vector<std::string> words;
  for (std::size_t start = 0, end; (end = list.find('\n', start)) != std::string::npos; start = end + 1)
    words.push_back(list.substr(start, end - start));
  ASSERT_EQ(words.size(), reference->as_array()->size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    Ids expected;
    for (const auto& id : *(*reference->as_array())[i].as_array()) expected.push_back(*json::read_i64(id));
    EXPECT_EQ(tokenize_word(t, words[i]), expected) << "word " << i << ": " << words[i];
  }
}

}  // namespace
}  // namespace qm
