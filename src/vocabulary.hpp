#pragma once
// The user's vocabulary: words and phrases with their preferred spelling.
// They are sent as hotwords, and recognised text is rewritten to the stored
// spelling of every phrase that has upper-case letters.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace qm {

inline constexpr std::size_t kMaxVocabularyEntries = 500;
inline constexpr std::size_t kMaxVocabularyChars = 60;

struct VocabularyEntry {
  std::string id;
  std::string text;
  std::uint64_t added = 0;
  bool operator==(const VocabularyEntry&) const = default;
};

// One phrase as it is matched: its lower-cased words, and the spelling that
// replaces a match.
struct CompiledPhrase {
  std::vector<std::u32string> words;
  std::string text;
};

struct CompiledVocabulary {
  std::vector<CompiledPhrase> phrases;  // longest first
  // Indexes into `phrases` (ascending) by the first character of the first word.
  std::unordered_map<char32_t, std::vector<std::uint32_t>> by_first_char;
};

struct Vocabulary {
  std::filesystem::path path;
  std::mutex entries_mutex;
  std::vector<VocabularyEntry> entries;  // guarded by entries_mutex, oldest first
  std::shared_mutex compiled_mutex;      // taken inside entries_mutex, never around it
  std::shared_ptr<const CompiledVocabulary> compiled;
};

std::filesystem::path vocabulary_file_path();  // data folder / "vocabulary.json"

// Reads the store (missing, unreadable or invalid: empty) and compiles it.
std::shared_ptr<Vocabulary> load_vocabulary(const std::filesystem::path& file = vocabulary_file_path());

std::expected<VocabularyEntry, std::string> add_vocabulary_word(
    Vocabulary& vocabulary, std::string_view text, const platform::Clock& clock = platform::system_clock(),
    platform::RandomSource& random = platform::system_random());
std::expected<void, std::string> remove_vocabulary_word(Vocabulary& vocabulary, std::string_view id);
std::vector<VocabularyEntry> list_vocabulary(Vocabulary& vocabulary);
std::vector<std::string> vocabulary_hotwords(Vocabulary& vocabulary);
std::shared_ptr<const CompiledVocabulary> compiled_vocabulary(Vocabulary& vocabulary);

// Rewrites every vocabulary phrase in `text` to its stored spelling.
std::string apply_vocabulary(const CompiledVocabulary& compiled, std::string_view text);

// The form two entries are compared in: NFD, marks (Mn) dropped, lower-cased.
std::string normalize_vocabulary_text(std::string_view text);

// Rebuilds and publishes the compiled form, then writes the file. The caller
// holds entries_mutex.
std::expected<void, std::string> save_vocabulary(Vocabulary& vocabulary, const std::vector<VocabularyEntry>& entries);

CompiledVocabulary compile_vocabulary(const std::vector<VocabularyEntry>& entries);

// vocabulary.json and its entries; an entry's JSON is also its reply form.
std::expected<std::vector<VocabularyEntry>, std::string> read_vocabulary_file(const json::Value& value);
nlohmann::ordered_json vocabulary_file_to_json(const std::vector<VocabularyEntry>& entries);
nlohmann::ordered_json vocabulary_entry_to_json(const VocabularyEntry& entry);

}  // namespace qm
