#pragma once
// Spoken snippets: a trigger phrase that, said as whole words, is replaced by
// a stored text. Matching ignores case, punctuation, Persian and Arabic
// letter variants and digit forms; the longest trigger wins.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "platform/random.hpp"

namespace qm {

inline constexpr std::size_t kMaxSnippets = 200;
inline constexpr std::size_t kMaxTriggerChars = 60;
inline constexpr std::size_t kMaxSnippetTextChars = 5000;

struct Snippet {
  std::string id;
  std::string trigger;
  std::string text;
  bool exact = false;
  bool operator==(const Snippet&) const = default;
};

struct Snippets {
  std::filesystem::path path;
  std::mutex mutex;
  std::vector<Snippet> list;  // guarded by mutex, in the order of adding
};

// What apply_snippets did to a text: the new text, and whether every snippet
// used in it is exact (which stops the style rewrite).
struct SnippetOutcome {
  std::string text;
  bool exact = false;
  bool operator==(const SnippetOutcome&) const = default;
};

std::filesystem::path snippets_file_path();  // data folder / "snippets.json"

std::shared_ptr<Snippets> load_snippets(const std::filesystem::path& file = snippets_file_path());
std::vector<Snippet> list_snippets(Snippets& snippets);
std::expected<Snippet, std::string> add_snippet(Snippets& snippets, std::string_view trigger, std::string text,
                                                bool exact,
                                                platform::RandomSource& random = platform::system_random());
std::expected<void, std::string> update_snippet(Snippets& snippets, Snippet snippet);
// An id that no snippet has is not an error; the file is written either way.
std::expected<void, std::string> remove_snippet(Snippets& snippets, std::string_view id);

// None when no trigger matched: the caller keeps its text exactly as it was.
std::optional<SnippetOutcome> apply_snippets(Snippets& snippets, std::string_view text);

// The matching form of a phrase (letter variants unified, digits made ASCII,
// marks dropped, punctuation and symbols made spaces, lower-cased, spaces
// collapsed).
std::string normalize_phrase(std::string_view phrase);
std::expected<void, std::string> validate_snippet(const std::vector<Snippet>& list, const Snippet& candidate,
                                                  std::optional<std::string_view> leave_out);
std::string collapse_spaces(std::string_view text);

// snippets.json: a JSON array of snippets; snippet_to_json is also the reply form.
std::expected<std::vector<Snippet>, std::string> read_snippets_file(const json::Value& value);
std::expected<Snippet, std::string> read_snippet(const json::Value& value);
nlohmann::ordered_json snippets_file_to_json(const std::vector<Snippet>& list);
nlohmann::ordered_json snippet_to_json(const Snippet& snippet);

}  // namespace qm
