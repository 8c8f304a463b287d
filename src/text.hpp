#pragma once
// The text clean-up's shared state: the punctuation model's slot and status,
// the "punctuation" event, the decision to load the model, and the clean-up
// of a final transcript (vocabulary spellings, then punctuation).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "events.hpp"
#include "json.hpp"
#include "punctuation/mod.hpp"
#include "vocabulary.hpp"

namespace qm {

struct PunctuationStatus {
  enum class State { off, unsupported, downloading, loading, ready, failed };
  State state = State::off;
  std::uint64_t done = 0;   // downloading only
  std::uint64_t total = 0;  // downloading only
  // Downloading only: the attempt at the file in progress (1 to 6), and
  // while a retry waits, the seconds until it starts (0 once it runs).
  std::uint32_t attempt = 1;
  std::uint64_t wait_seconds = 0;
  std::string message;  // failed only
  std::string retry_reason;  // downloading past the first attempt: why the one before failed

  static PunctuationStatus off() { return {State::off}; }
  static PunctuationStatus unsupported() { return {State::unsupported}; }
  static PunctuationStatus downloading(std::uint64_t done, std::uint64_t total, std::uint32_t attempt = 1,
                                       std::uint64_t wait_seconds = 0, std::string retry_reason = {}) {
    return {State::downloading, done, total, attempt, wait_seconds, {}, std::move(retry_reason)};
  }
  static PunctuationStatus loading() { return {State::loading}; }
  static PunctuationStatus ready() { return {State::ready}; }
  static PunctuationStatus failed(std::string message) { return {State::failed, 0, 0, 1, 0, std::move(message)}; }
  bool operator==(const PunctuationStatus&) const = default;
};

// {"state":"downloading","done":1,"total":2}, {"state":"failed","message":"…"}, {"state":"ready"};
// a download past its first attempt at a file adds "attempt", "wait" and
// why the attempt before failed: {"state":"downloading","done":1,"total":2,
// "attempt":3,"wait":4,"reason":"the model server answered 500 Internal Server Error"}.
nlohmann::ordered_json punctuation_status_to_json(const PunctuationStatus& status);

struct Text {
  EventSink& events;
  std::shared_ptr<Vocabulary> vocabulary;
  // The desktop shell's resource folder, where the runtime library may lie.
  std::optional<std::filesystem::path> resource_folder;

  std::shared_mutex model_mutex;
  std::shared_ptr<const PunctuationModel> model;  // guarded by model_mutex; set once loaded, kept for good
  std::mutex status_mutex;
  PunctuationStatus status;  // guarded by status_mutex
  std::atomic<bool> loading{false};  // a model task is running
};

// Status "loading" with the punctuation setting on, else "off". Emits nothing.
std::shared_ptr<Text> new_text_state(EventSink& events, std::shared_ptr<Vocabulary> vocabulary,
                                     std::optional<std::filesystem::path> resource_folder);

// Stores the status, then emits "punctuation" with it (every time).
void set_punctuation_status(Text& text, PunctuationStatus status);
PunctuationStatus get_punctuation_status(Text& text);

// Brings the model towards "ready": "off" with the setting off,
// "unsupported" without the runtime library, "ready" with a model loaded,
// otherwise starts the model task unless one is running.
void ensure_punctuation_model(const std::shared_ptr<Text>& text);

// The body of the command that switches punctuation: saves the setting and,
// whatever the save's outcome, ensures the model or reports "off".
std::expected<void, std::string> set_punctuation_enabled(const std::shared_ptr<Text>& text, bool on);

// Vocabulary spellings, then punctuation for three words or more when the
// setting is on and a model is loaded. Never loses the text.
std::string clean_up_text(Text& text, std::string_view raw);

// Where the model files lie: QUILLMARSH_PUNCT_DIR when set, else
// Models/punctuation.
std::filesystem::path punctuation_model_folder();

// The model task's last steps, for the task that fetches missing files
// first: loads the files of `folder` on the blocking pool (status
// "loading"), stores the model and ends the task.
void load_punctuation_model_in_background(const std::shared_ptr<Text>& text, const std::filesystem::path& folder,
                                          const std::filesystem::path& library);
// Ends the model task: clears the loading flag, then sets "ready" (or "off"
// when the setting was switched off meanwhile), or logs the failure and sets
// "failed" with its sentence.
void finish_punctuation_task(Text& text, const std::expected<void, std::string>& outcome);

}  // namespace qm
