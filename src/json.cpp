/*
 * Turns JSON text into a `Value` tree and reads typed data back out of it, with error sentences at
 * every step. `parse` first scans the raw text for an overlong string. It then drives nlohmann's
 * SAX parser into `DocumentBuilder`, which counts values, caps nesting and keeps repeated keys in
 * file order. The `read_*` functions, `read_variant` and `Fields` check that tree and return
 * either a result or a sentence. `in_field` prefixes those sentences with a place, and
 * `plain_error` or `loggable_error` rewrites a finished sentence for the user or for the log. The
 * two dump functions write `nlohmann::ordered_json`, replacing invalid UTF-8 rather than throwing.
 */
#include "json.hpp"

#include <charconv>
#include <unordered_set>
#include <fmt/format.h>

#include "unicode.hpp"

namespace qm::json {
namespace {

// Builds a Value from nlohmann's SAX events, enforcing the depth limit and
// keeping repeated keys.
class DocumentBuilder {
 public:
  // `values_left_` counts down from `max_values` as values arrive. `max_values_` is kept only so
  // the refusal message can name the limit.
  explicit DocumentBuilder(std::size_t max_values) : max_values_(max_values), values_left_(max_values) {}

  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(std::int64_t{v})); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(std::uint64_t{v})); }
  // The number's source text is dropped; only the parsed double is stored.
  bool number_float(number_float_t v, const string_t&) { return put(Value(double{v})); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  // The size argument is ignored, and every container counts as one value whatever it holds.
  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool key(string_t& k) {
    // The key waits here until the next value event. `place` then moves it into the new member,
    // and the following `key` event overwrites it.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_array() { return close(); }

  // nlohmann calls this on any syntax error, and its false return ends the parse. Only the cleaned
  // message reaches `result`.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    std::string_view what = error.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto end = what.find("] "); what.starts_with("[json.exception") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    // "...; last read: '<text>'; expected ..." quotes the text itself, which
    // may be a user's words: the kind of error and its place are enough.
    if (auto excerpt = what.find("; last read: "); excerpt != std::string_view::npos) what = what.substr(0, excerpt);
    return fail(std::string(what));
  }

  // Callable only on an rvalue (`std::move(builder).result()`), because it moves out the root or
  // the error message.
  std::expected<Value, std::string> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }

 private:
  bool fail(std::string message) {
    // Only the first failure is kept, so a later call cannot replace the message that stopped the
    // parse.
    if (!error_) error_ = std::move(message);
    return false;
  }

  // Places a finished value into the container being built, or as the root.
  Value* place(Value value) {
    // An empty stack means no container is open, so this is the top-level value.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (auto* object = std::get_if<Object>(&parent.data())) {
      object->push_back(Member{std::move(pending_key_), std::move(value)});
      return &object->back().value;
    }
    // The stack holds only values pushed by `open`. A parent that is not an object is therefore an
    // array.
    auto& array = std::get<Array>(parent.data());
    array.push_back(std::move(value));
    return &array.back();
  }

  bool count_value() {
    // With `max_values` 3, "[1,2]" uses all three values (the array and two numbers). "[1,2,3]"
    // fails on the fourth with "too many values: more than 3".
    if (values_left_ == 0) return fail(fmt::format("too many values: more than {}", max_values_));
    --values_left_;
    return true;
  }

  bool put(Value value) {
    if (!count_value()) return false;
    place(std::move(value));
    return true;
  }

  bool open(Value container) {
    // The depth is checked before the value is counted. With `kMaxDepth` 128, the 128th nested
    // container opens and the 129th is refused.
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded: more than 128 nested levels");
    if (!count_value()) return false;
    // Pointers into the parent stay valid: a container is only appended to
    // while it is the innermost open one.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    // The parser sends an end event only for a container it started, so the stack is never empty
    // here.
    stack_.pop_back();
    return true;
  }

  const std::size_t max_values_;
  std::size_t values_left_;
  Value root_;
  // Pointers to the open containers, innermost last. Each one points into `root_` or into its
  // parent's vector.
  std::vector<Value*> stack_;
  std::string pending_key_;
  // Set by `fail` and returned by `result` in place of the root.
  std::optional<std::string> error_;
};

// The UTF-8 bytes that a code escape with the four hexadecimal digits
// `hex` stands for: a surrogate counts 2, so that a pair makes its 4. Bad
// digits count 1; the parser refuses them.
std::size_t escaped_utf8_bytes(std::string_view hex) {
  // Examples: "0041" counts 1, "00e9" counts 2, "4e2d" counts 3, and "d83d" counts 2, so a
  // surrogate pair adds up to 4.
  unsigned code = 0;
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
  // This also catches fewer than four digits at the end of the text, and digits followed by other
  // characters.
  if (error != std::errc() || end != hex.data() + hex.size() || hex.size() != 4) return 1;
  if (code < 0x80) return 1;
  if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) return 2;
  return 3;
}

// Where the first string (or key) of more than `limit` bytes begins, without
// building it. In JSON text a quotation mark outside a string begins one,
// and inside, a backslash escapes the character after it; in a text that is
// no JSON at all the answer may be wrong, which only changes why it fails.
std::optional<std::size_t> find_long_string(std::string_view text, std::size_t limit) {
  // Each pass starts at an opening quote. The inner loop stops on the closing quote, so the next
  // search begins just after that string.
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
    const std::size_t start = at;
    std::size_t bytes = 0;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) {
        ++at;
        if (text[at] == 'u') {
          bytes += escaped_utf8_bytes(text.substr(at + 1, 4));
          // This lands on the last hex digit. The `continue` then moves past it through the loop's
          // `++at`.
          at += 4;
          continue;
        }
      }
      ++bytes;
      if (bytes > limit) return start;
    }
    if (bytes > limit) return start;
  }
  return std::nullopt;
}

std::string quoted_for_error(std::string_view text) {
  // Writes the string as a JSON literal with quotes and escapes, so "abc" becomes "\"abc\"".
  // Invalid UTF-8 is replaced instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// A linear scan: among repeated keys the first wins. A non-object gives null.
const Value* Value::find(std::string_view key) const {
  if (const auto* object = as_object()) {
    for (const auto& member : *object) {
      if (member.key == key) return &member.value;
    }
  }
  return nullptr;
}

std::expected<Value, std::string> parse(std::string_view text, std::size_t max_values, std::size_t max_string_bytes) {
  // nlohmann skips a byte-order mark silently; a store file may not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1 (byte-order mark)");
  if (max_string_bytes < text.size()) {
    if (const auto start = find_long_string(text, max_string_bytes))
      return std::unexpected(fmt::format("string too long: more than {} bytes, at byte {}", max_string_bytes, *start));
  }
  DocumentBuilder builder(max_values);
  // `strict` (true) requires the whole text to be one value with only white space after it, and
  // comments are not allowed. The builder keeps the outcome, so the return value is not needed.
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  return std::move(builder).result();
}

std::string describe(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Examples: -3 gives "integer `-3`", and "hi" gives "string \"hi\"" with JSON escapes.
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return fmt::format("boolean `{}`", v);
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
          return fmt::format("integer `{}`", v);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("floating point `{}`", v);
        else if constexpr (std::is_same_v<T, std::string>) return "string " + quoted_for_error(v);
        else if constexpr (std::is_same_v<T, Array>) return "a sequence";
        else return "a map";
      },
      value.data());
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::expected<bool, std::string> read_bool(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value.data())) return *b;
  return std::unexpected(invalid_type(value, "a boolean"));
}

std::expected<std::string, std::string> read_string(const Value& value) {
  if (const auto* s = value.as_string()) return *s;
  return std::unexpected(invalid_type(value, "a string"));
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Value& value) {
  if (value.is_null()) return std::optional<std::string>{};
  return read_string(value);
}

std::expected<std::uint64_t, std::string> read_u64(const Value& value) {
  // A negative integer gets "invalid value" rather than "invalid type", since it is a number of
  // the wrong range.
  if (const auto* u = std::get_if<std::uint64_t>(&value.data())) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&value.data()))
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", *i));
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::uint32_t, std::string> read_u32(const Value& value) {
  if (const auto* u = std::get_if<std::uint64_t>(&value.data())) {
    // 4294967295 passes, while 4294967296 gives "invalid value: integer `4294967296`, expected
    // u32".
    if (*u <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*u);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", *u));
  }
  if (const auto* i = std::get_if<std::int64_t>(&value.data()))
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", *i));
  return std::unexpected(invalid_type(value, "u32"));
}

std::expected<std::int64_t, std::string> read_i64(const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value.data())) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&value.data())) {
    // Non-negative integers arrive as uint64. Values above 9223372036854775807 are refused.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", *u));
  }
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<double, std::string> read_f64(const Value& value) {
  if (const auto* d = std::get_if<double>(&value.data())) return *d;
  // Whole numbers are accepted as well and converted to double.
  if (const auto* i = std::get_if<std::int64_t>(&value.data())) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value.data())) return static_cast<double>(*u);
  return std::unexpected(invalid_type(value, "f64"));
}

std::expected<std::size_t, std::string> read_variant(const Value& value, std::span<const std::string_view> names) {
  const std::string* name = value.as_string();
  if (!name) {
    // The long form: {"name": null}.
    const auto* object = value.as_object();
    // The long form must have exactly one member, and that member's value must be null. `{"a": 1}`
    // and `{}` are type errors.
    if (!object || object->size() != 1 || !object->front().value.is_null())
      return std::unexpected(invalid_type(value, "variant identifier"));
    name = &object->front().key;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index of the first matching name is returned.
    if (names[i] == *name) return i;
  }
  std::string expected;
  // With two names the message is "`a` or `b`", with three "one of `a`, `b`, `c`", and with one
  // just "`a`".
  if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = names.size() > 2 ? "one of " : "";
    for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", *name, expected));
}

std::expected<Fields, std::string> Fields::open(const Value& value, std::string_view struct_name,
                                                std::initializer_list<std::string_view> names, bool allow_sequence) {
  Fields fields;
  // Every listed field starts with a null slot, meaning missing. The returned `Fields` keeps
  // pointers into `value` and the views in `names`, so both must outlive it.
  fields.fields_.reserve(names.size());
  for (auto name : names) fields.fields_.emplace_back(name, nullptr);

  if (const auto* object = value.as_object()) {
    // A set of the keys seen keeps the check linear: objects from outside
    // may hold a great many keys.
    std::unordered_set<std::string_view> seen;
    seen.reserve(object->size());
    for (const Member& member : *object) {
      // A repeated key is refused even when it is not a listed field. The set holds views of the
      // object's own keys.
      if (!seen.insert(member.key).second) return std::unexpected(fmt::format("duplicate field `{}`", member.key));
      for (auto& [name, slot] : fields.fields_) {
        // Keys that match no listed name are skipped without error.
        if (name == member.key) slot = &member.value;
      }
    }
    return fields;
  }
  if (const auto* array = value.as_array(); array && allow_sequence) {
    // With three names, a two-element array leaves the third field missing. A four-element array
    // gives "invalid length 4, expected struct X with 3 elements".
    if (array->size() > names.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", array->size(),
                                         struct_name, names.size()));
    for (std::size_t i = 0; i < array->size(); ++i) fields.fields_[i].second = &(*array)[i];
    return fields;
  }
  // This includes an array when `allow_sequence` is false.
  return std::unexpected(invalid_type(value, fmt::format("struct {}", struct_name)));
}

const Value* Fields::get(std::string_view name) const {
  for (const auto& [field, slot] : fields_) {
    // A name that was never listed and a listed but missing field both give nullptr.
    if (field == name) return slot;
  }
  return nullptr;
}

std::expected<const Value*, std::string> Fields::require(std::string_view name) const {
  if (const Value* v = get(name)) return v;
  return std::unexpected(fmt::format("missing field `{}`", name));
}

const Value* Fields::optional(std::string_view name) const {
  const Value* v = get(name);
  // An explicit null reads the same as an absent field.
  return v && !v->is_null() ? v : nullptr;
}

std::string in_field(std::string_view name, std::string_view error) {
  constexpr std::string_view kPlace = "field `";
  if (error.starts_with(kPlace)) {
    const std::string_view inner = error.substr(kPlace.size());
    // in_field("files", "field `[0].size`: x") gives "field `files[0].size`: x".
    // in_field("punctuation", "field `files[0].size`: x") gives "field
    // `punctuation.files[0].size`: x".
    return fmt::format("{}{}{}{}", kPlace, name, inner.starts_with('[') ? "" : ".", inner);
  }
  // A bare error gets a place: in_field("size", "missing field `id`") gives "field `size`: missing
  // field `id`".
  return fmt::format("{}{}`: {}", kPlace, name, error);
}

namespace {

// What a reader expected ("u32", "a string", "struct Manifest") in plain words.
std::string plain_expected(std::string_view expected) {
  // For example, "u32" becomes "a whole number from 0 to 4294967295".
  if (expected == "u64") return fmt::format("a whole number from 0 to {}", std::numeric_limits<std::uint64_t>::max());
  if (expected == "u32") return fmt::format("a whole number from 0 to {}", std::numeric_limits<std::uint32_t>::max());
  if (expected == "i64") return "a whole number";
  if (expected == "f64") return "a number";
  if (expected == "a string") return "text";
  if (expected == "a boolean") return "true or false";
  if (expected == "a sequence") return "a list";
  if (expected == "a map" || expected.starts_with("struct ")) return "an object";
  if (expected == "variant identifier") return "a name";
  return std::string(expected);  // the names of a variant: "`paste` or `type`"
}

// The name between backticks after `lead` ("missing field `size`" -> "size").
std::optional<std::string_view> named_after(std::string_view error, std::string_view lead) {
  // named_after("duplicate field `a`", "duplicate field ") gives "a". A missing closing backtick
  // gives none.
  if (!error.starts_with(lead) || !error.substr(lead.size()).starts_with('`')) return std::nullopt;
  const std::string_view rest = error.substr(lead.size() + 1);
  const std::size_t end = rest.find('`');
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

}  // namespace

std::string plain_error(std::string_view document, std::string_view error) {
  std::string where(document);
  constexpr std::string_view kPlace = "field `";
  // "field `files[0].size`: invalid type: ..." becomes the place "`files[0].size` in
  // manifest.json" and the remaining error "invalid type: ...".
  if (const std::size_t end = error.find("`: "); error.starts_with(kPlace) && end != std::string_view::npos) {
    where = fmt::format("`{}` in {}", error.substr(kPlace.size(), end - kPlace.size()), document);
    error.remove_prefix(end + 3);
  }
  // The parser's errors are about the whole text.
  constexpr std::string_view kParseError = "parse error at ";
  if (error.starts_with(kParseError)) {
    const std::string_view at = error.substr(kParseError.size());
    return fmt::format("{} is not valid JSON ({})", document, at.substr(0, at.find(':')));
  }
  if (error.starts_with("parse error")) return fmt::format("{} is not valid JSON", document);
  if (error.ends_with("(byte-order mark)"))
    return fmt::format("{} is not valid JSON (it begins with a byte-order mark)", document);
  if (error.starts_with("recursion limit exceeded")) return fmt::format("{} is nested too deeply", document);
  // Both size limits produce the same user message.
  if (error.starts_with("too many values") || error.starts_with("string too long"))
    return fmt::format("{} is too large", document);
  if (const auto field = named_after(error, "missing field ")) return fmt::format("{} has no `{}`", where, *field);
  if (const auto field = named_after(error, "duplicate field ")) return fmt::format("{} names `{}` twice", where, *field);
  constexpr std::string_view kExpected = ", expected ";
  // `rfind` takes the last ", expected ", so a quoted string value that itself holds those words
  // cannot be taken for the reader's expectation.
  if (const std::size_t at = error.rfind(kExpected); at != std::string_view::npos)
    return fmt::format("{} is not {}", where, plain_expected(error.substr(at + kExpected.size())));
  return fmt::format("{} is not in the expected form", where);
}

std::string loggable_error(std::string_view error) {
  std::string out;
  out.reserve(error.size());
  for (std::size_t i = 0; i < error.size(); ++i) {
    const char c = error[i];
    if (c == '"') {
      // A quoted string value, with its own escapes.
      std::size_t end = i + 1;
      while (end < error.size() && error[end] != '"') end += error[end] == '\\' ? 2 : 1;
      out += "\"…\"";
      // `i` stops on the closing quote, and the loop's `++i` moves past it.
      i = std::min(end, error.size());
    } else if (c == '`') {
      // A field the reader itself asked for is named; anything else between
      // backticks came from the text.
      const std::size_t end = std::min(error.find('`', i + 1), error.size());
      const std::string_view inner = error.substr(i + 1, end - i - 1);
      // Only the name after "missing field " survives. For example, "invalid value: integer `-3`,
      // expected u64" becomes "invalid value: integer `…`, expected u64". The test looks at the
      // output so far.
      out += std::string_view(out).ends_with("missing field ") ? fmt::format("`{}`", inner) : std::string("`…`");
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  // Two-space indent, non-ASCII kept as UTF-8, and invalid UTF-8 replaced instead of throwing.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  // An indent of -1 writes everything on one line, with the same UTF-8 handling.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string clean_utf8(std::string_view text) {
  // Most text is clean already: copied without decoding it.
  if (unicode::is_utf8(text)) return std::string(text);
  // Invalid text is decoded and re-encoded through the unicode helpers.
  return unicode::encode_utf8(unicode::decode_utf8(text));
}

}  // namespace qm::json
