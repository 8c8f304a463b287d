/*
 * Keeps the user's vocabulary as a JSON list of entries and derives from it a compiled form that
 * rewrites recognised text to the stored spellings. Each add or remove changes the entries under
 * entries_mutex, then save_vocabulary compiles the new list and publishes it before writing the
 * file. The compiled form sits behind a shared_ptr swapped under compiled_mutex, so a reader keeps
 * a snapshot that later edits never change. compile_vocabulary keeps only entries that
 * lower-casing changes, orders them longest first and indexes them by first character.
 * apply_vocabulary walks the text from word start to word start and replaces the first phrase that
 * matches in that order.
 */
#include "vocabulary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ids.hpp"
#include "log.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace qm {
namespace {

std::expected<VocabularyEntry, std::string> read_entry(const json::Value& value) {
  // The record must have exactly these three fields. Errors from any of the reads come out of
  // finish().
  auto fields = json::Fields::open(value, "Entry", {"id", "text", "added"}, true);
  if (!fields) return std::unexpected(std::move(fields.error()));
  VocabularyEntry entry;
  json::RecordReader read(*fields);
  read.required("id", entry.id, json::read_string);
  read.required("text", entry.text, json::read_string);
  read.required("added", entry.added, json::read_u64);
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return entry;
}

void publish(Vocabulary& vocabulary, CompiledVocabulary compiled) {
  // The shared_ptr is built outside the lock, so the exclusive lock is held only for the pointer
  // swap.
  auto shared = std::make_shared<const CompiledVocabulary>(std::move(compiled));
  std::unique_lock lock(vocabulary.compiled_mutex);
  vocabulary.compiled = std::move(shared);
}

bool is_word_char(char32_t c) {
  // Only ASCII letters, digits and underscore count; this is the word boundary used both before a
  // match starts and after it ends.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text as matching sees it: each character, and its lower-case mapping
// when that is exactly one character (else a value no word holds).
struct MatchText {
  std::u32string_view chars;
  std::u32string lowered;
  // A text character matches a (lower-case) word character when equal, or
  // when its lower-case mapping is that one character.
  bool matches(std::size_t pos, char32_t word_char) const {
    // lowered has one slot per character of chars, so pos indexes both.
    return chars[pos] == word_char || lowered[pos] == word_char;
  }
};

// Above the largest code point, 0x10FFFF, so no word character ever equals it.
constexpr char32_t kNoSingleLower = 0xFFFFFFFF;

// The end of a match of `phrase` at `start`, or 0 when it does not match.
std::size_t match_at(const CompiledPhrase& phrase, const MatchText& text, std::size_t start) {
  const std::size_t size = text.chars.size();
  std::size_t pos = start;
  for (std::size_t w = 0; w < phrase.words.size(); ++w) {
    if (w > 0) {
      // Words of the phrase must be separated in the text by at least one white-space character;
      // any run of them is accepted.
      if (pos >= size || !unicode::is_white_space(text.chars[pos])) return 0;
      while (pos < size && unicode::is_white_space(text.chars[pos])) ++pos;
    }
    for (char32_t c : phrase.words[w]) {
      if (pos >= size || !text.matches(pos, c)) return 0;
      ++pos;
    }
  }
  // Example: for the words {"new", "york"} and the text "new   York city", matching from 0 ends at
  // 10, before the space, and returns 10. For "New Yorker" the next character is 'e', so it
  // returns 0.
  if (pos < size && is_word_char(text.chars[pos])) return 0;
  return pos;
}

const std::vector<std::uint32_t>* bucket(const CompiledVocabulary& compiled, char32_t c) {
  auto it = compiled.by_first_char.find(c);
  return it == compiled.by_first_char.end() ? nullptr : &it->second;
}

}  // namespace

std::filesystem::path vocabulary_file_path() { return data_folder_path() / "vocabulary.json"; }

nlohmann::ordered_json vocabulary_entry_to_json(const VocabularyEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["text"] = entry.text;
  out["added"] = entry.added;
  return out;
}

nlohmann::ordered_json vocabulary_file_to_json(const std::vector<VocabularyEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) list.push_back(vocabulary_entry_to_json(entry));
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  // read_vocabulary_file requires this field but does not act on its value.
  file["version"] = 1;
  file["entries"] = std::move(list);
  return file;
}

std::expected<std::vector<VocabularyEntry>, std::string> read_vocabulary_file(const json::Value& value) {
  auto fields = json::Fields::open(value, "File", {"version", "entries"}, true);
  if (!fields) return std::unexpected(std::move(fields.error()));
  std::uint32_t version = 0;  // required, then ignored
  std::vector<VocabularyEntry> entries;
  json::RecordReader read(*fields);
  read.required("version", version, json::read_u32);
  read.required("entries", entries, [](const json::Value& list) { return json::read_array(list, read_entry); });
  if (auto done = std::move(read).finish(); !done) return std::unexpected(std::move(done.error()));
  return entries;
}

CompiledVocabulary compile_vocabulary(const std::vector<VocabularyEntry>& entries) {
  CompiledVocabulary compiled;
  for (const auto& entry : entries) {
    const std::u32string text = unicode::decode_utf8(entry.text);
    const std::u32string lower = unicode::to_lower(text);
    // Text that lower-casing leaves alone (lower-case, or a script without
    // case) is never rewritten; it still serves as a hotword.
    if (lower == text) continue;
    CompiledPhrase phrase;
    for (auto word : unicode::split_white_space(lower)) phrase.words.emplace_back(word);
    if (phrase.words.empty()) continue;
    // Entries come oldest first, so of two entries with the same lower-cased words, the older
    // one's spelling wins.
    const bool taken = std::ranges::any_of(compiled.phrases, [&](const auto& p) { return p.words == phrase.words; });
    if (taken) continue;
    phrase.text = entry.text;
    compiled.phrases.push_back(std::move(phrase));
  }
  auto key = [](const CompiledPhrase& p) {
    // The key counts the characters of the words plus one per word: {"new", "york"} gives 2 + 3 +
    // 4 = 9.
    std::size_t chars = p.words.size();
    for (const auto& word : p.words) chars += word.size();
    return chars;
  };
  // Sorting longest first lets a longer phrase win over a shorter one that starts at the same
  // place. A stable sort keeps older entries first among equal lengths.
  std::ranges::stable_sort(compiled.phrases, std::greater<>{}, key);
  for (std::uint32_t i = 0; i < compiled.phrases.size(); ++i)
    compiled.by_first_char[compiled.phrases[i].words.front().front()].push_back(i);
  return compiled;
}

std::shared_ptr<Vocabulary> load_vocabulary(const std::filesystem::path& file) {
  auto vocabulary = std::make_shared<Vocabulary>();
  vocabulary->path = file;
  // An entry holds at most 60 characters (240 bytes); no string of the file
  // comes near 4 KiB.
  vocabulary->entries =
      load_json_store_as<std::vector<VocabularyEntry>>(file, &read_vocabulary_file, {.string_bytes = 4096})
          .value_or(std::vector<VocabularyEntry>{});
  // A missing or invalid file leaves an empty list; it is compiled anyway so compiled is never
  // null.
  publish(*vocabulary, compile_vocabulary(vocabulary->entries));
  return vocabulary;
}

std::string normalize_vocabulary_text(std::string_view text) {
  // Accents are stripped before lower-casing: "Café" and "cafe" give the same form.
  return unicode::encode_utf8(unicode::to_lower(unicode::strip_accent_marks(unicode::decode_utf8(text))));
}

std::expected<void, std::string> save_vocabulary(Vocabulary& vocabulary, const std::vector<VocabularyEntry>& entries) {
  publish(vocabulary, compile_vocabulary(entries));
  return save_json_store(vocabulary.path, vocabulary_file_to_json(entries));
}

std::expected<VocabularyEntry, std::string> add_vocabulary_word(Vocabulary& vocabulary, std::string_view text,
                                                                const platform::Clock& clock,
                                                                platform::RandomSource& random) {
  std::u32string characters = unicode::decode_utf8(text);
  // A colon becomes a space before collapsing, so "foo:bar" is stored as "foo bar".
  std::ranges::replace(characters, U':', U' ');
  const std::u32string cleaned = unicode::collapse_white_space(characters);
  if (cleaned.empty()) return std::unexpected("Type a word or phrase.");
  // The limit counts code points after cleaning, not UTF-8 bytes.
  if (cleaned.size() > kMaxVocabularyChars) return std::unexpected("That's too long for one word or phrase.");
  const std::string cleaned_text = unicode::encode_utf8(cleaned);

  std::lock_guard lock(vocabulary.entries_mutex);
  // The size and duplicate checks run under the lock, so two concurrent adds cannot both pass
  // them.
  if (vocabulary.entries.size() >= kMaxVocabularyEntries)
    return std::unexpected("The vocabulary is full. Remove a word to add another.");
  const std::string form = normalize_vocabulary_text(cleaned_text);
  for (const auto& entry : vocabulary.entries) {
    if (normalize_vocabulary_text(entry.text) == form)
      return std::unexpected(fmt::format("\u201c{}\u201d is already in your vocabulary.", entry.text));
  }
  VocabularyEntry entry{new_record_id(random), cleaned_text, platform::unix_seconds(clock)};
  vocabulary.entries.push_back(entry);
  // A failed save keeps the entry in memory; the next good save writes it.
  if (auto saved = save_vocabulary(vocabulary, vocabulary.entries); !saved) return std::unexpected(saved.error());
  return entry;
}

std::expected<void, std::string> remove_vocabulary_word(Vocabulary& vocabulary, std::string_view id) {
  std::lock_guard lock(vocabulary.entries_mutex);
  // An unknown id removes nothing, but the list is still saved and recompiled.
  std::erase_if(vocabulary.entries, [&](const VocabularyEntry& entry) { return entry.id == id; });
  return save_vocabulary(vocabulary, vocabulary.entries);
}

std::vector<VocabularyEntry> list_vocabulary(Vocabulary& vocabulary) {
  std::lock_guard lock(vocabulary.entries_mutex);
  return vocabulary.entries;
}

std::vector<std::string> vocabulary_hotwords(Vocabulary& vocabulary) {
  std::lock_guard lock(vocabulary.entries_mutex);
  std::vector<std::string> words;
  words.reserve(vocabulary.entries.size());
  // Every entry is a hotword, including those that compile_vocabulary leaves out.
  for (const auto& entry : vocabulary.entries) words.push_back(entry.text);
  return words;
}

std::shared_ptr<const CompiledVocabulary> compiled_vocabulary(Vocabulary& vocabulary) {
  std::shared_lock lock(vocabulary.compiled_mutex);
  return vocabulary.compiled;
}

std::string apply_vocabulary(const CompiledVocabulary& compiled, std::string_view text) {
  if (text.empty() || compiled.phrases.empty()) return std::string(text);
  const std::u32string chars = unicode::decode_utf8(text);
  // Lower-case mappings are computed once for the whole text, not again for each phrase tried.
  MatchText match_text{chars, std::u32string(chars.size(), kNoSingleLower)};
  for (std::size_t k = 0; k < chars.size(); ++k) {
    if (auto lower = unicode::single_lower(chars[k])) match_text.lowered[k] = *lower;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    // Matches start only where the previous character is not a word character. Checks use the
    // original characters, also after a replacement.
    if (i > 0 && is_word_char(chars[i - 1])) {
      unicode::append_utf8(c, out);
      ++i;
      continue;
    }
    // Phrases that can start here, tried in compiled order: those starting
    // with the character itself and those starting with its lower case.
    const auto* same = bucket(compiled, c);
    const char32_t lower = match_text.lowered[i];
    // When the character is its own lower case, the same bucket would be tried twice, so the
    // second lookup is skipped.
    const auto* lowered = lower != kNoSingleLower && lower != c ? bucket(compiled, lower) : nullptr;
    std::size_t a = 0, b = 0, end = 0;
    const CompiledPhrase* matched = nullptr;
    while (!matched && ((same && a < same->size()) || (lowered && b < lowered->size()))) {
      std::uint32_t index;
      if (!lowered || b >= lowered->size()) index = (*same)[a++];
      else if (!same || a >= same->size()) index = (*lowered)[b++];
      else index = (*same)[a] < (*lowered)[b] ? (*same)[a++] : (*lowered)[b++];
      end = match_at(compiled.phrases[index], match_text, i);
      if (end > 0) matched = &compiled.phrases[index];
    }
    if (matched) {
      out += matched->text;
      // Scanning resumes after the matched text, so replaced text is never matched again.
      i = end;
    } else {
      unicode::append_utf8(c, out);
      ++i;
    }
  }
  return out;
}

}  // namespace qm
