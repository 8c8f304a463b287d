/*
 * Keeps the spoken snippets in memory and in their JSON file, checks edits, and rewrites dictated
 * text by putting each snippet's text where its trigger was said. Every function that reads or
 * changes the list takes the Snippets mutex, and each change writes the whole list back while
 * still holding it. Matching runs both the text and every trigger through TokenBuffer, so the two
 * meet in one normalized form. Triggers are then ordered longest first and indexed by their first
 * token, and the text is scanned word by word from left to right.
 */
#include "snippets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "ids.hpp"
#include "log.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace qm {
namespace {

// The tokens of a phrase's matching form: the per-character rules, then
// lower-casing, then the runs between white space. Each token is appended to
// `chars` and recorded as its (offset, length) there; `scratch` is reused
// between calls so that matching a long text allocates little.
struct TokenBuffer {
  // Holds the tokens of every appended phrase back to back with no separators; spans say where
  // each token starts and how long it is.
  std::u32string chars;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // offset, length
  std::u32string scratch, lowered;

  // The view points into chars, so it stays valid only until the next append may grow chars.
  std::u32string_view token(std::size_t i) const { return std::u32string_view(chars).substr(spans[i].first, spans[i].second); }

  void end_token(std::size_t start) {
    // Empty runs (leading, trailing or repeated white space) give no token.
    if (chars.size() > start)
      spans.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(chars.size() - start));
  }

  // Returns how many tokens the phrase gave.
  std::size_t append(std::u32string_view phrase) {
    // Example: "Hello, World!" becomes "hello  world " and then the two tokens "hello" and
    // "world". An Arabic-Indic digit three turns into "3".
    scratch.clear();
    for (char32_t c : phrase) {
      if (c >= 0x200C && c <= 0x200F) scratch.push_back(U' ');  // ZWNJ, ZWJ, LRM, RLM
      else if (c == 0x0643) scratch.push_back(0x06A9);          // Arabic kaf -> keheh
      else if (c == 0x0649 || c == 0x064A) scratch.push_back(0x06CC);  // alef maksura, yeh -> Farsi yeh
      else if (c >= 0x0660 && c <= 0x0669) scratch.push_back(U'0' + (c - 0x0660));
      else if (c >= 0x06F0 && c <= 0x06F9) scratch.push_back(U'0' + (c - 0x06F0));
      else if (c == 0x0640 || (c >= 0x064B && c <= 0x065F) || c == 0x0670) continue;  // tatweel, harakat
      else if (unicode::is_punctuation_or_symbol(c)) scratch.push_back(U' ');
      else scratch.push_back(c);
    }
    unicode::to_lower(scratch, lowered);
    const std::size_t before = spans.size();
    std::size_t start = chars.size();
    for (char32_t c : lowered) {
      if (!unicode::is_white_space(c)) {
        chars.push_back(c);
        continue;
      }
      end_token(start);
      start = chars.size();
    }
    end_token(start);
    return spans.size() - before;
  }
};

// There is one entry per token of the dictated text, at the same index as that token's span in the
// text's buffer. word is the index of the white-space word the token came from, and first and last
// say whether it opens or closes that word, so a match can be held to whole words.
struct Token {
  std::uint32_t word = 0;
  bool first = false;
  bool last = false;
};

// A trigger with at least one token. Its tokens are the spans first_token through first_token +
// token_count - 1 of the trigger buffer.
struct Candidate {
  const Snippet* snippet;
  std::size_t first_token;  // in the candidates' token buffer
  std::size_t token_count;
};

// Returns the run of punctuation and symbols at the start of an original word, e.g. "(" of
// "(hello"; trailing_marks does the same at the end.
std::u32string_view leading_marks(std::u32string_view word) {
  std::size_t n = 0;
  while (n < word.size() && unicode::is_punctuation_or_symbol(word[n])) ++n;
  return word.substr(0, n);
}

std::u32string_view trailing_marks(std::u32string_view word) {
  std::size_t n = word.size();
  while (n > 0 && unicode::is_punctuation_or_symbol(word[n - 1])) --n;
  return word.substr(n);
}

// Gives the length in code points, the unit that kMaxTriggerChars and kMaxSnippetTextChars count
// in.
std::size_t char_count(std::string_view text) { return unicode::decode_utf8(text).size(); }

// Writes the whole list; every caller holds the mutex.
std::expected<void, std::string> save(const Snippets& snippets) {
  return save_json_store(snippets.path, snippets_file_to_json(snippets.list));
}

}  // namespace

std::filesystem::path snippets_file_path() { return data_folder_path() / "snippets.json"; }

nlohmann::ordered_json snippet_to_json(const Snippet& snippet) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = snippet.id;
  out["trigger"] = snippet.trigger;
  out["text"] = snippet.text;
  out["exact"] = snippet.exact;
  return out;
}

nlohmann::ordered_json snippets_file_to_json(const std::vector<Snippet>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& snippet : list) out.push_back(snippet_to_json(snippet));
  return out;
}

std::expected<Snippet, std::string> read_snippet(const json::Value& value) {
  auto fields = json::Fields::open(value, "Snippet", {"id", "trigger", "text", "exact"}, true);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Snippet snippet;
  std::optional<bool> exact;
  json::RecordReader read(*fields);
  read.required("id", snippet.id, json::read_string);
  read.required("trigger", snippet.trigger, json::read_string);
  read.required("text", snippet.text, json::read_string);
  read.optional("exact", exact, json::read_bool);
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  snippet.exact = exact.value_or(false);
  return snippet;
}

std::expected<std::vector<Snippet>, std::string> read_snippets_file(const json::Value& value) {
  return json::read_array(value, read_snippet);
}

std::shared_ptr<Snippets> load_snippets(const std::filesystem::path& file) {
  auto snippets = std::make_shared<Snippets>();
  // The path is kept so every later save goes to the file the list came from. A missing or
  // unreadable file yields an empty list rather than an error.
  snippets->path = file;
  // A snippet's text holds at most 5,000 characters (20,000 bytes); no
  // string of the file comes near 64 KiB.
  snippets->list = load_json_store_as<std::vector<Snippet>>(file, &read_snippets_file, {.string_bytes = 65536})
                       .value_or(std::vector<Snippet>{});
  return snippets;
}

// Joins the tokens with single spaces, e.g. "Hello,  World!" gives "hello world". This is the form
// in which triggers are compared for duplicates.
std::string normalize_phrase(std::string_view phrase) {
  TokenBuffer buffer;
  const std::size_t count = buffer.append(unicode::decode_utf8(phrase));
  std::string form;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) form.push_back(' ');
    form += unicode::encode_utf8(buffer.token(i));
  }
  return form;
}

std::string collapse_spaces(std::string_view text) {
  return unicode::encode_utf8(unicode::collapse_white_space(unicode::decode_utf8(text)));
}

std::expected<void, std::string> validate_snippet(const std::vector<Snippet>& list, const Snippet& candidate,
                                                  std::optional<std::string_view> leave_out) {
  // The checks run in this order, so a trigger with no letters or digits is reported before any
  // length or text problem.
  const std::string form = normalize_phrase(candidate.trigger);
  if (form.empty()) return std::unexpected("Type the phrase you will say.");
  if (char_count(candidate.trigger) > kMaxTriggerChars) return std::unexpected("That phrase is too long to say.");
  if (unicode::split_white_space(unicode::decode_utf8(candidate.text)).empty())
    return std::unexpected("Type the text to insert.");
  if (char_count(candidate.text) > kMaxSnippetTextChars) return std::unexpected("That text is too long.");
  // leave_out is set only for an update, which replaces a snippet and so may run with a full list.
  if (!leave_out && list.size() >= kMaxSnippets)
    return std::unexpected("The list is full. Remove a snippet to add another.");
  for (const auto& other : list) {
    if (leave_out && other.id == *leave_out) continue;
    // Duplicates are judged on the normalized form, so "Sign off" clashes with "SIGN   off". The
    // message quotes the existing trigger.
    if (normalize_phrase(other.trigger) == form)
      return std::unexpected(fmt::format("You already have a snippet for \u201c{}\u201d.", other.trigger));
  }
  return {};
}

std::vector<Snippet> list_snippets(Snippets& snippets) {
  std::lock_guard lock(snippets.mutex);
  return snippets.list;
}

std::expected<Snippet, std::string> add_snippet(Snippets& snippets, std::string_view trigger, std::string text,
                                                bool exact, platform::RandomSource& random) {
  // The id and the collapsed trigger are made before the lock is taken. Validation and the push
  // both happen under the lock, so two adds cannot both pass the duplicate check.
  Snippet snippet{new_record_id(random), collapse_spaces(trigger), std::move(text), exact};
  std::lock_guard lock(snippets.mutex);
  if (auto valid = validate_snippet(snippets.list, snippet, std::nullopt); !valid)
    return std::unexpected(valid.error());
  snippets.list.push_back(snippet);
  // A failed save keeps the snippet in memory; the next good save writes it.
  if (auto saved = save(snippets); !saved) return std::unexpected(saved.error());
  return snippet;
}

std::expected<void, std::string> update_snippet(Snippets& snippets, Snippet snippet) {
  snippet.trigger = collapse_spaces(snippet.trigger);
  std::lock_guard lock(snippets.mutex);
  // Validation leaves out the snippet's own id, so keeping its trigger unchanged is not a
  // duplicate. An id that is gone is only found after validation.
  if (auto valid = validate_snippet(snippets.list, snippet, snippet.id); !valid) return std::unexpected(valid.error());
  auto it = std::ranges::find(snippets.list, snippet.id, &Snippet::id);
  if (it == snippets.list.end()) return std::unexpected("That snippet no longer exists.");
  *it = std::move(snippet);
  // The list is changed in memory before the save, so a failed save still leaves the update in
  // place.
  return save(snippets);
}

std::expected<void, std::string> remove_snippet(Snippets& snippets, std::string_view id) {
  std::lock_guard lock(snippets.mutex);
  std::erase_if(snippets.list, [&](const Snippet& s) { return s.id == id; });
  return save(snippets);
}

std::optional<SnippetOutcome> apply_snippets(Snippets& snippets, std::string_view text) {
  std::lock_guard lock(snippets.mutex);
  if (snippets.list.empty()) return std::nullopt;

  // The text is split on white space first. Each word may give zero, one or several tokens, and
  // tokens records which word each one came from.
  const std::u32string chars = unicode::decode_utf8(text);
  const std::vector<std::u32string_view> words = unicode::split_white_space(chars);
  TokenBuffer text_tokens;
  text_tokens.chars.reserve(chars.size());
  text_tokens.spans.reserve(words.size());
  std::vector<Token> tokens;
  tokens.reserve(words.size());
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::size_t count = text_tokens.append(words[w]);
    for (std::size_t k = 0; k < count; ++k) tokens.push_back({static_cast<std::uint32_t>(w), k == 0, k + 1 == count});
  }

  // All triggers are appended before by_first_token is built, because its keys are views into
  // trigger_tokens.chars that a later append could move.
  TokenBuffer trigger_tokens;
  std::vector<Candidate> candidates;
  for (const auto& snippet : snippets.list) {
    const std::size_t first = trigger_tokens.spans.size();
    const std::size_t count = trigger_tokens.append(unicode::decode_utf8(snippet.trigger));
    if (count > 0) candidates.push_back({&snippet, first, count});
  }
  // Sorts longest first. The stable sort keeps the adding order among triggers of equal length, so
  // with the first full match taken below, a longer trigger beats a shorter one and an earlier one
  // wins a tie.
  std::ranges::stable_sort(candidates, std::greater<>{}, &Candidate::token_count);
  // Candidates by their first token, in candidate order, so a word only
  // meets the triggers that can start with it.
  std::unordered_map<std::u32string_view, std::vector<const Candidate*>> by_first_token;
  for (const auto& candidate : candidates)
    by_first_token[trigger_tokens.token(candidate.first_token)].push_back(&candidate);

  // The output is built as UTF-8 directly, words joined by single spaces.
  std::string output;
  output.reserve(text.size() + 16);
  bool first_word = true;
  auto start_word = [&] {
    if (!first_word) output.push_back(' ');
    first_word = false;
  };
  auto write_word = [&](std::u32string_view word) {
    start_word();
    for (char32_t c : word) unicode::append_utf8(c, output);
  };
  std::vector<const Snippet*> used;
  std::size_t k = 0, next_word = 0;
  auto write_words_until = [&](std::size_t end) {
    for (; next_word < end; ++next_word) write_word(words[next_word]);
  };
  // A word of punctuation only gives no tokens and so never starts a match. write_words_until
  // copies such words when a later word is reached or at the end.
  while (k < tokens.size()) {
    const std::size_t w = tokens[k].word;
    write_words_until(w);
    const Candidate* matched = nullptr;
    // A match must start at the first token of a word and end at the last token of a word.
    // Example: "hello,world" gives "hello" and "world" from one word, so a trigger "hello" does
    // not match there.
    if (tokens[k].first) {
      if (auto it = by_first_token.find(text_tokens.token(k)); it != by_first_token.end()) {
        for (const Candidate* candidate : it->second) {
          const std::size_t n = candidate->token_count;
          if (k + n > tokens.size() || !tokens[k + n - 1].last) continue;
          bool equal = true;
          for (std::size_t j = 0; j < n && equal; ++j)
            equal = text_tokens.token(k + j) == trigger_tokens.token(candidate->first_token + j);
          if (equal) {
            matched = candidate;
            break;
          }
        }
      }
    }
    if (matched) {
      // The replacement keeps the punctuation before the first word and
      // after the last one of the match.
      const std::size_t e = tokens[k + matched->token_count - 1].word;
      start_word();
      for (char32_t c : leading_marks(words[w])) unicode::append_utf8(c, output);
      output += matched->snippet->text;
      for (char32_t c : trailing_marks(words[e])) unicode::append_utf8(c, output);
      used.push_back(matched->snippet);
      while (k < tokens.size() && tokens[k].word <= e) ++k;
      next_word = e + 1;
    } else {
      while (k < tokens.size() && tokens[k].word == w) ++k;
      write_word(words[w]);
      next_word = w + 1;
    }
  }
  // The output joins words with single spaces, so the text's line breaks and runs of spaces are
  // lost whenever a snippet matched.
  write_words_until(words.size());

  if (used.empty()) return std::nullopt;
  // A single used snippet that is not exact makes the whole outcome not exact.
  const bool exact = std::ranges::all_of(used, [](const Snippet* s) { return s->exact; });
  return SnippetOutcome{std::move(output), exact};
}

}  // namespace qm
