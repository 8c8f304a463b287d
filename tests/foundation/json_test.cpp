/*
 * Tests the strict JSON reader and the helpers that read objects into structs. parse accepts
 * exactly one value, limits nesting depth and string length, and keeps repeated keys. Fields
 * checks an object's field names and RecordReader reads each one with a typed reader. plain_error
 * turns their messages into sentences naming the field path and the file. The pretty and compact
 * writers and clean_utf8 are tested on layout, floats and invalid UTF-8.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qm::json {
namespace {

// For example, nested(2) gives "[[]]", and nested(128) sits exactly at the depth limit.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(StrictReader, AcceptsOneValueWithWhitespaceAround) {
  // Each number keeps its kind: a non-negative integer reads as uint64, a negative one as int64
  // and a fraction as double.
  auto v = parse(" \t\r\n{\"a\": [1, -2, 3.5, \"x\", null, true]} \n ");
  ASSERT_TRUE(v) << v.error();
  const Array* a = v->find("a")->as_array();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::get<std::uint64_t>((*a)[0].data()), 1u);
  EXPECT_EQ(std::get<std::int64_t>((*a)[1].data()), -2);
  EXPECT_EQ(std::get<double>((*a)[2].data()), 3.5);
}

TEST(StrictReader, RefusesWhatIsNotExactlyOneValue) {
  // Refused: empty text, trailing text, two values, a leading byte-order mark, a trailing comma, a
  // missing comma, a cut-off literal and a missing colon.
  for (const char* text : {"", "{} x", "{}{}", "\xEF\xBB\xBF{}", "{\"a\":1,}", "[1 2]", "nul", "{\"a\" 1}"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

TEST(StrictReader, DepthLimitIs128Levels) {
  EXPECT_TRUE(parse(nested(128)));
  auto too_deep = parse(nested(129));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("recursion limit"), std::string::npos);
  // 100000 levels are refused through the same limit, without running out of stack.
  EXPECT_FALSE(parse(nested(100000)));  // no stack exhaustion either
}

// Strings are measured as the UTF-8 they stand for, before anything is
// built: escapes count as what they decode to, keys count too.
TEST(StrictReader, RefusesAStringLongerThanTheLimitBeforeParsing) {
  struct Case {
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      {R"(["abcd", "efgh"])", true},
      {R"(["abcde"])", false},
      {R"({"abcde": 1})", false},
      {R"(["a\"\\b"])", true},             // an escaped quotation mark does not end the string
      {R"(["a\"\\bc"])", false},
      {R"(["\u0627\u0628"])", true},        // two letters of two bytes each
      {R"(["\u0627\u0628c"])", false},
      {R"(["\ud83d\ude00"])", true},        // one emoji of four bytes, written as a surrogate pair
      {R"(["\u20ac\u20ac"])", false},       // three bytes each
      {"[\"\u0628\u0628\"]", true},       // the letters written as UTF-8
      {"[\"\u0628\u0628x\"]", false},
      {R"([1, "abcd", {"k": "efgh"}] )", true},
      {R"(["abcdefg)", false},
  };
  // The last argument, 4, is the string limit in bytes. "a\"\\b" decodes to 4 bytes and fits,
  // while adding c makes 5. The error offset 4 in the next check is where the opening quote of
  // "abcde" stands.
  for (const Case& c : cases) EXPECT_EQ(parse(c.text, 1000, 4).has_value(), c.fits) << c.text;
  EXPECT_EQ(parse(R"([1, "abcde"])", 1000, 4).error(), "string too long: more than 4 bytes, at byte 4");
}

TEST(StrictReader, KeepsRepeatedKeysForTheReaderToJudge) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  // The reader keeps both members, and Fields::open is what refuses the duplicate.
  EXPECT_EQ(v->as_object()->size(), 2u);
  auto fields = Fields::open(*v, "Thing", {"a"});
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error(), "duplicate field `a`");
}

TEST(Fields, RequiredOptionalAndTypeErrors) {
  auto v = parse(R"({"name":"x","extra":{"deep":[1]},"email":null})");
  ASSERT_TRUE(v);
  // The unlisted "extra" is ignored. optional gives nullptr for a null value, and require gives an
  // error for a missing field.
  auto fields = Fields::open(*v, "Thing", {"name", "email", "size"});
  ASSERT_TRUE(fields);
  EXPECT_EQ(*read_string(**fields->require("name")), "x");
  EXPECT_EQ(fields->optional("email"), nullptr);
  EXPECT_EQ(fields->require("size").error(), "missing field `size`");

  auto wrong = Fields::open(*parse("5"), "Pending", {"verifier"});
  EXPECT_EQ(wrong.error(), "invalid type: integer `5`, expected struct Pending");
  EXPECT_EQ(read_u64(*parse("-1")).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_FALSE(read_u64(*parse("1.0")));
  // 2^32 is one past the u32 range, while 4294967295 fits exactly.
  EXPECT_FALSE(read_u32(*parse("4294967296")));
  EXPECT_EQ(*read_u32(*parse("4294967295")), 4294967295u);
  EXPECT_EQ(read_string(*parse("null")).error(), "invalid type: null, expected a string");
}

TEST(Fields, SequenceFormFillsFieldsInOrder) {
  auto v = parse(R"([1, 2])");
  // With the sequence flag, array elements fill fields by position, so [1,2] sets words and
  // dictations and leaves seconds unset. More elements than fields is refused, and so is an array
  // without the flag.
  auto fields = Fields::open(*v, "Day", {"words", "dictations", "seconds"}, true);
  ASSERT_TRUE(fields);
  EXPECT_NE(fields->get("dictations"), nullptr);
  EXPECT_EQ(fields->get("seconds"), nullptr);
  EXPECT_FALSE(Fields::open(*parse("[1,2,3,4]"), "Day", {"words", "dictations", "seconds"}, true));
  EXPECT_FALSE(Fields::open(*v, "Day", {"words", "dictations", "seconds"}, false));
}

TEST(Variants, NameOrSingleKeyObject) {
  static constexpr std::string_view names[] = {"paste", "type"};
  // A variant is its name as a string, or an object with that name as the only key and a null
  // value. The result is the index into names.
  EXPECT_EQ(*read_variant(*parse(R"("type")"), names), 1u);
  EXPECT_EQ(*read_variant(*parse(R"({"paste":null})"), names), 0u);
  EXPECT_EQ(read_variant(*parse(R"("typo")"), names).error(), "unknown variant `typo`, expected `paste` or `type`");
  EXPECT_EQ(read_variant(*parse("3"), names).error(), "invalid type: integer `3`, expected variant identifier");
  EXPECT_FALSE(read_variant(*parse(R"({"paste":1})"), names));
}

// A document from outside, read with its places named: {"schema": u32,
// "files": [{"name": text, "size": u64}, ...]}. Empty: it was read.
struct Listed {
  std::string name;
  std::uint64_t size = 0;
};

std::expected<Listed, std::string> read_listed(const Value& value) {
  auto fields = Fields::open(value, "Listed", {"name", "size"});
  if (!fields) return std::unexpected(fields.error());
  Listed listed;
  // Places::named is what makes the error messages name their place, such as files[1].size.
  RecordReader read(*fields, Places::named);
  read.required("name", listed.name, read_string);
  read.required("size", listed.size, read_u64);
  // finish gives an error if any read failed, and otherwise the filled struct is returned.
  if (auto done = std::move(read).finish(); !done) return std::unexpected(done.error());
  return listed;
}

std::string user_sentence(std::string_view text) {
  auto value = parse(text);
  if (!value) return plain_error("list.json", value.error());
  auto fields = Fields::open(*value, "List", {"schema", "files"});
  if (!fields) return plain_error("list.json", fields.error());
  std::uint32_t schema = 0;
  std::vector<Listed> files;
  RecordReader read(*fields, Places::named);
  read.required("schema", schema, read_u32);
  read.required("files", files, [](const Value& v) { return read_array(v, read_listed, Places::named); });
  auto done = std::move(read).finish();
  // An empty result means the document read; anything else is the sentence that plain_error built
  // for list.json.
  return done ? "" : plain_error("list.json", done.error());
}

TEST(PlainErrors, NameTheFieldAndTheFileInTheUsersWords) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema":1,"files":[{"name":"a","size":3}]})", ""},
      {R"({"schema":4294967296,"files":[]})", "`schema` in list.json is not a whole number from 0 to 4294967295"},
      {R"({"schema":1,"files":[{"name":"a","size":1},{"name":"b","size":18446744073709551616}]})",
       "`files[1].size` in list.json is not a whole number from 0 to 18446744073709551615"},
      {R"({"schema":1,"files":[{"name":"a","size":-1}]})",
       "`files[0].size` in list.json is not a whole number from 0 to 18446744073709551615"},
      {R"({"schema":1,"files":[{"name":"a"}]})", "`files[0]` in list.json has no `size`"},
      {R"({"schema":1,"files":[{"name":2,"size":1}]})", "`files[0].name` in list.json is not text"},
      {R"({"schema":1,"files":[7]})", "`files[0]` in list.json is not an object"},
      {R"({"schema":1,"files":{}})", "`files` in list.json is not a list"},
      {R"({"files":[]})", "list.json has no `schema`"},
      {R"({"schema":1,"schema":1,"files":[]})", "list.json names `schema` twice"},
      {"[]", "list.json is not an object"},
      {"nope", "list.json is not valid JSON (line 1, column 2)"},
      {"{\n\"schema\":", "list.json is not valid JSON (line 2, column 10)"},
      {"\xEF\xBB\xBF{}", "list.json is not valid JSON (it begins with a byte-order mark)"},
      {nested(129), "list.json is nested too deeply"},
  };
  for (const auto& [text, sentence] : cases) EXPECT_EQ(user_sentence(text), sentence) << text;
}

TEST(Writers, PrettyLayoutAndFloats) {
  // ordered_json keeps the keys in insertion order. 3.0 keeps its decimal point, pretty output
  // indents by two spaces, and compact output has no spaces at all.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["b"] = nlohmann::ordered_json::array();
  v["a"] = nlohmann::ordered_json::object();
  v["s"] = "ی\"\n";
  v["f"] = 3.0;
  v["g"] = 12.5;
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"b\": [],\n  \"a\": {},\n  \"s\": \"ی\\\"\\n\",\n  \"f\": 3.0,\n  \"g\": 12.5\n}");
  EXPECT_EQ(dump_compact(v), R"({"b":[],"a":{},"s":"ی\"\n","f":3.0,"g":12.5})");
}

TEST(Writers, NeverFailOnBrokenUtf8) {
  const std::string broken = "ok\xFF\xC3(\xED\xA0\x80" "end";
  // Each invalid byte becomes U+FFFD: \xFF gives one, the lone \xC3 before '(' gives one, and
  // \xED\xA0\x80 gives three. Valid text passes through unchanged.
  EXPECT_EQ(clean_utf8(broken), "ok\uFFFD\uFFFD(\uFFFD\uFFFD\uFFFDend");
  EXPECT_EQ(clean_utf8("سلام ‌ok"), "سلام ‌ok");
  // Overlong, beyond U+10FFFF, and cut off at the end: none passes as clean.
  for (const std::string_view bad : {"\xC0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80", "a\xD8"})
    EXPECT_NE(clean_utf8(bad), bad);
  // Writing a JSON string that holds invalid UTF-8 does not throw.
  EXPECT_NO_THROW(dump_compact(nlohmann::ordered_json(broken)));
}

}  // namespace
}  // namespace qm::json
