#pragma once
// JSON for the whole program.
//
// Reading is strict: a text is exactly one JSON value with nothing but JSON
// white space around it, no byte-order mark, at most 128 nested levels. The
// document keeps every object member in file order, repeated keys included,
// so that each reader can decide: records refuse a repeated key, maps let the
// later value win. Errors are sentences in the style of the reader that wrote
// the files first ("missing field `id`", "invalid type: null, expected a
// string"), and the stores log them.
//
// Writing goes through nlohmann::ordered_json (keys in the order inserted):
// `dump_pretty` gives the store layout, `dump_compact` the replies and event
// payloads. Neither throws: text that is not valid UTF-8 is repaired.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::json {

inline constexpr std::size_t kMaxDepth = 128;

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // file order, repeated keys kept

class Value {
 public:
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;

  Value() : data_(nullptr) {}
  explicit Value(Data data) : data_(std::move(data)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }
  // Integers written without fraction or exponent: negative ones are
  // int64, non-negative ones uint64. Everything else numeric is double.
  bool is_integer() const { return std::holds_alternative<std::int64_t>(data_) || std::holds_alternative<std::uint64_t>(data_); }
  bool is_number() const { return is_integer() || std::holds_alternative<double>(data_); }

  const Data& data() const { return data_; }
  Data& data() { return data_; }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }

  // The first member with this key (for objects), or null.
  const Value* find(std::string_view key) const;

 private:
  Data data_;
};

struct Member {
  std::string key;
  Value value;
};

// Parses `text` as exactly one JSON value (see the header comment). A text
// of more than `max_values` values (scalars and containers) is refused as
// soon as the parser meets the one too many, so that the document's memory
// stays bounded whatever the text holds: each value costs about 40 bytes of
// tree (70 as an object member) while it may take 2 bytes of text. A text
// holding a string or key of more than `max_string_bytes` bytes (escapes
// counted as the UTF-8 they stand for) is refused before parsing: building
// one string of tens of megabytes costs seconds and several times its size.
std::expected<Value, std::string> parse(std::string_view text,
                                        std::size_t max_values = std::numeric_limits<std::size_t>::max(),
                                        std::size_t max_string_bytes = std::numeric_limits<std::size_t>::max());

// "string \"abc\"", "integer `-3`", "floating point `1.5`", "boolean `true`",
// "null", "a sequence", "a map": how a value is named in a type error.
std::string describe(const Value& value);
// "invalid type: <describe(value)>, expected <expected>"
std::string invalid_type(const Value& value, std::string_view expected);

std::expected<bool, std::string> read_bool(const Value& value);
std::expected<std::string, std::string> read_string(const Value& value);
std::expected<std::uint64_t, std::string> read_u64(const Value& value);
std::expected<std::uint32_t, std::string> read_u32(const Value& value);
std::expected<std::int64_t, std::string> read_i64(const Value& value);
std::expected<double, std::string> read_f64(const Value& value);  // any JSON number
// A JSON string or null; null reads as none.
std::expected<std::optional<std::string>, std::string> read_optional_string(const Value& value);

// Whether a reader's error says where in the document it happened, as
// "field `punctuation.files[0].size`: <error>". Documents from outside name
// their places, so that the user's sentence can (`plain_error`); our own
// stores keep the reader's bare sentences.
enum class Places { unnamed, named };

// The error of the field or element `name` ("size", "[0]") of a value, with
// any place the error already names taken as inside it.
std::string in_field(std::string_view name, std::string_view error);

// A JSON array whose every element `read` accepts, in order; the first
// refusal is the error.
template <class Read>
auto read_array(const Value& value, Read read, Places places = Places::unnamed)
    -> std::expected<std::vector<typename std::invoke_result_t<Read, const Value&>::value_type>, std::string> {
  const Array* array = value.as_array();
  if (!array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<typename std::invoke_result_t<Read, const Value&>::value_type> items;
  items.reserve(array->size());
  for (const Value& element : *array) {
    auto item = read(element);
    if (!item) {
      if (places == Places::unnamed) return std::unexpected(std::move(item.error()));
      return std::unexpected(in_field("[" + std::to_string(items.size()) + "]", item.error()));
    }
    items.push_back(std::move(*item));
  }
  return items;
}

// An enumeration written by name: the name as a string, or an object whose
// only key is the name with the value null. Returns the index into `names`.
std::expected<std::size_t, std::string> read_variant(const Value& value, std::span<const std::string_view> names);

// The fields of one record ("struct <name>"): an object whose keys are looked
// up by name (unknown keys skipped, any repeated key an error), or, when
// `allow_sequence`, an array holding the values in field order (fewer values
// leave the trailing fields missing; more is an error).
class Fields {
 public:
  static std::expected<Fields, std::string> open(const Value& value, std::string_view struct_name,
                                                 std::initializer_list<std::string_view> names,
                                                 bool allow_sequence = false);

  // The value of a field; nullptr when it is missing.
  const Value* get(std::string_view name) const;
  // A field that must be present: "missing field `name`" otherwise.
  std::expected<const Value*, std::string> require(std::string_view name) const;
  // A field whose absence and null both mean "none".
  const Value* optional(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, const Value*>> fields_;
};

// Reads the fields of one record into their targets and keeps the first
// error, so that a reader is one line per field:
//   json::RecordReader r(*fields);
//   r.required("id", entry.id, json::read_string);
//   r.optional("app", entry.app, json::read_string);
//   if (auto done = r.finish(); !done) return std::unexpected(done.error());
class RecordReader {
 public:
  explicit RecordReader(const Fields& fields, Places places = Places::unnamed) : fields_(fields), places_(places) {}

  // A field that must be present.
  template <class T, class Reader>
  void required(std::string_view name, T& target, Reader reader) {
    if (!error_.empty()) return;
    auto field = fields_.require(name);
    if (!field) error_ = std::move(field.error());
    else assign(name, target, reader(**field));
  }
  // A field whose absence and null both mean none.
  template <class T, class Reader>
  void optional(std::string_view name, std::optional<T>& target, Reader reader) {
    if (!error_.empty()) return;
    if (const Value* value = fields_.optional(name)) assign(name, target, reader(*value));
    else target.reset();
  }
  // A field that keeps the target's default when missing.
  template <class T, class Reader>
  void defaulted(std::string_view name, T& target, Reader reader) {
    if (!error_.empty()) return;
    if (const Value* value = fields_.get(name)) assign(name, target, reader(*value));
  }

  std::expected<void, std::string> finish() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return {};
  }

 private:
  template <class T, class Read>
  void assign(std::string_view name, T& target, Read&& read) {
    if (read) target = std::move(*read);
    else if (places_ == Places::unnamed) error_ = std::move(read.error());
    else error_ = in_field(name, read.error());
  }

  const Fields& fields_;
  Places places_;
  std::string error_;
};

// A reader's or the parser's error in the user's words, for a document from
// outside whose name is `document`: the place (with `Places::named`) and
// what it should hold, without the reader's type names. "`schema` in
// manifest.json is not a whole number from 0 to 4294967295", "latest.json is
// not valid JSON (line 1, column 2)".
std::string plain_error(std::string_view document, std::string_view error);

// A reader's error as the log may show it: quoted values and names taken
// from the text become "…" (a file or a message may hold a user's words or
// codes); the kind of error, its place and the reader's own field names stay.
std::string loggable_error(std::string_view error);

// Writers. Both repair invalid UTF-8 instead of failing.
std::string dump_pretty(const nlohmann::ordered_json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// Replaces every invalid UTF-8 sequence with U+FFFD. Text that comes from the
// platform (window titles, device names, file names) is cleaned with this
// before it enters a record.
std::string clean_utf8(std::string_view text);

}  // namespace qm::json
