/*
 * Tracks and reports the state of the optional punctuation model, and cleans dictated text with
 * the vocabulary and, when the model is ready, with punctuation. Status changes go through
 * set_punctuation_status, which stores them under status_mutex and emits a "punctuation" event.
 * The model pointer sits behind model_mutex. ensure_punctuation_model starts at most one
 * background task at a time, guarded by the atomic loading flag. finish_punctuation_task clears
 * that flag and publishes the final state.
 */
#include "text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "log.hpp"
#include "model_download.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "unicode.hpp"

namespace qm {
namespace fs = std::filesystem;
namespace {

// Texts with fewer words than this, such as "hello there", skip punctuation and keep only the
// vocabulary spelling.
constexpr std::size_t kMinWordsToPunctuate = 3;

std::string_view state_name(PunctuationStatus::State state) {
  switch (state) {
    case PunctuationStatus::State::off: return "off";
    case PunctuationStatus::State::unsupported: return "unsupported";
    case PunctuationStatus::State::downloading: return "downloading";
    case PunctuationStatus::State::loading: return "loading";
    case PunctuationStatus::State::ready: return "ready";
    case PunctuationStatus::State::failed: return "failed";
  }
  // Reached only for a value outside the listed states.
  return "off";
}

// Returning a copy of the shared pointer keeps the model alive for the caller even if another
// thread replaces it after the lock is released.
std::shared_ptr<const PunctuationModel> loaded_model(Text& text) {
  std::shared_lock lock(text.model_mutex);
  return text.model;
}

}  // namespace

// Download progress is included only while downloading. The retry fields appear only from attempt
// 2 on, and the message only in the failed state.
nlohmann::ordered_json punctuation_status_to_json(const PunctuationStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = state_name(status.state);
  if (status.state == PunctuationStatus::State::downloading) {
    out["done"] = status.done;
    out["total"] = status.total;
    if (status.attempt > 1) {
      out["attempt"] = status.attempt;
      out["wait"] = status.wait_seconds;
      out["reason"] = status.retry_reason;
    }
  } else if (status.state == PunctuationStatus::State::failed) {
    out["message"] = status.message;
  }
  return out;
}

std::shared_ptr<Text> new_text_state(EventSink& events, std::shared_ptr<Vocabulary> vocabulary,
                                     std::optional<fs::path> resource_folder) {
  auto text = std::make_shared<Text>(events, std::move(vocabulary), std::move(resource_folder));
  // The status is assigned directly, so no event is emitted for this initial value.
  text->status = settings_snapshot().punctuation ? PunctuationStatus::loading() : PunctuationStatus::off();
  return text;
}

void set_punctuation_status(Text& text, PunctuationStatus status) {
  // The payload is built before status is moved from. It is emitted after the lock is released, so
  // the status mutex is held only for the assignment.
  std::string payload = json::dump_compact(punctuation_status_to_json(status));
  {
    std::lock_guard lock(text.status_mutex);
    text.status = std::move(status);
  }
  text.events.emit("punctuation", std::move(payload));
}

PunctuationStatus get_punctuation_status(Text& text) {
  std::lock_guard lock(text.status_mutex);
  return text.status;
}

fs::path punctuation_model_folder() {
  // The environment variable, when set, replaces the models folder.
  if (const char* folder = std::getenv("QUILLMARSH_PUNCT_DIR")) return fs::path(folder);
  return models_folder_path() / "punctuation";
}

// The checks run in a fixed order: a disabled setting reports off, then a missing runtime library
// reports unsupported, then an already loaded model reports ready. Only after all three is a
// download or load task spawned.
void ensure_punctuation_model(const std::shared_ptr<Text>& text) {
  if (!settings_snapshot().punctuation) {
    set_punctuation_status(*text, PunctuationStatus::off());
    return;
  }
  const auto library = find_onnxruntime_dll(text->resource_folder);
  if (!library) {
    log_message(fmt::format("[text] punctuation is not available: {} is missing from the installation",
                            kOnnxRuntimeLibraryName));
    set_punctuation_status(*text, PunctuationStatus::unsupported());
    return;
  }
  if (loaded_model(*text)) {
    set_punctuation_status(*text, PunctuationStatus::ready());
    return;
  }
  // exchange returns the flag's previous value, so only one caller starts a task.
  // finish_punctuation_task clears the flag again.
  if (text->loading.exchange(true)) return;  // a task is already working
  // The lambda holds its own copy of the shared pointer, so the Text outlives the task.
  runtime().spawn([text, library = *library] { punctuation_download_task(text, library); });
}

void load_punctuation_model_in_background(const std::shared_ptr<Text>& text, const fs::path& folder,
                                          const fs::path& library) {
  set_punctuation_status(*text, PunctuationStatus::loading());
  // The task ends when the blocking work does, however it ends: a load that
  // fails by throwing still clears the loading flag and reports.
  struct Completion {
    std::shared_ptr<Text> text;
    std::optional<std::expected<void, std::string>> outcome;
    // Runs when the last copy of the completion goes, after the blocking work returns or unwinds.
    // An outcome still empty at that point means the work never set one.
    ~Completion() {
      finish_punctuation_task(*text, outcome.value_or(std::unexpected("loading stopped: the load failed")));
    }
  };
  runtime().spawn_blocking([completion = std::make_shared<Completion>(text), folder, library] {
    auto model = load_punctuation_model_blocking(folder, library);
    if (!model) {
      completion->outcome = std::unexpected(std::move(model.error()));
      return;
    }
    {
      std::unique_lock lock(completion->text->model_mutex);
      // The model is stored under the exclusive lock, so loaded_model readers see either the old
      // pointer or the new one.
      completion->text->model = std::move(*model);
    }
    completion->outcome.emplace();
  });
}

void finish_punctuation_task(Text& text, const std::expected<void, std::string>& outcome) {
  text.loading = false;
  if (outcome) {
    // If punctuation was switched off while loading, off is reported even though the model stays
    // loaded.
    set_punctuation_status(text, settings_snapshot().punctuation ? PunctuationStatus::ready()
                                                                 : PunctuationStatus::off());
    return;
  }
  log_message(fmt::format("[text] punctuation model: {}", outcome.error()));
  set_punctuation_status(text, PunctuationStatus::failed(outcome.error()));
}

// The status follows the request even when saving the setting fails, and the save error is
// returned afterwards.
std::expected<void, std::string> set_punctuation_enabled(const std::shared_ptr<Text>& text, bool on) {
  auto saved = save_punctuation_setting(on);
  if (on) ensure_punctuation_model(text);
  else set_punctuation_status(*text, PunctuationStatus::off());
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::string clean_up_text(Text& text, std::string_view raw) {
  // Vocabulary spelling always applies. Every later step that cannot run, such as the setting
  // being off, too few words, no loaded model or a failed punctuate, falls back to this spelled
  // text.
  std::string spelled = apply_vocabulary(*compiled_vocabulary(*text.vocabulary), raw);
  if (!settings_snapshot().punctuation) return spelled;
  if (unicode::split_white_space(unicode::decode_utf8(spelled)).size() < kMinWordsToPunctuate) return spelled;
  const auto model = loaded_model(text);
  if (!model) return spelled;
  const auto started = std::chrono::steady_clock::now();
  auto punctuated = punctuate(*model, spelled);
  if (!punctuated) {
    log_message(fmt::format("[text] punctuation failed: {}", punctuated.error()));
    return spelled;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_message(fmt::format("[text] punctuation took {} ms", ms.count()));
  return std::move(*punctuated);
}

}  // namespace qm
