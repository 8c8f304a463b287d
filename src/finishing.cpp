#include "finishing.hpp"

#include <fmt/format.h>

#include "history.hpp"
#include "hotkey.hpp"
#include "log.hpp"
#include "snippets.hpp"
#include "stats.hpp"
#include "text.hpp"
#include "vocabulary.hpp"
#include "white_space.hpp"

namespace qm {
namespace {

std::string insert_event_payload(std::uint64_t id, const InsertOutcome& outcome, std::uint64_t ms) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["outcome"] = insert_outcome_json(outcome);
  j["ms"] = ms;
  return json::dump_compact(j);
}

// Speaking time: the wait for the final text after the finish request is
// not the user's.
double spoken_seconds(const DictationResult& result) {
  const std::chrono::nanoseconds finish = std::chrono::milliseconds(result.timings.finish_ms.value_or(0));
  if (finish > result.elapsed) return 0.0;
  return std::chrono::duration<double>(result.elapsed - finish).count();
}

// Why the text is not sent to be improved, or nothing.
std::optional<std::string_view> rewrite_refusal(const Prefs& prefs, Style style, bool exact, std::size_t words,
                                                bool typing, const FocusedApp& app) {
  if (!prefs.improve) return "improving is off";
  if (style == Style::as_spoken) return "as spoken here";
  if (exact) return "a snippet that stays exact";
  if (words < 2) return "too short";
  if (typing) return "inserted by typing, which Ctrl+Z can't take back in one step";
  if (is_terminal(app.exe)) return "this app can't undo a paste";
  return std::nullopt;
}

// Keeps the history entry, and the recording only while the user still
// shares clips: consent withdrawn during the dictation keeps no audio.
std::optional<std::string> record_history(DeliveryContext& context, const DictationResult& result, const Prefs& prefs,
                                          const std::string& text, const FocusedApp& app) {
  if (!prefs.history) return std::nullopt;
  History& history = *context.history;
  prune_history(history, prefs.history_days, platform::unix_seconds(history.clock()));
  // The launchers are read after the insertion, so the text goes in first.
  std::string id = add_history_entry(history, text, app_display_name(app, context.desktop.launchers()), app_category(app));
  if (result.recording && prefs.share_clips && context.recordings) {
    if (auto saved = context.recordings->save(id, *result.recording); !saved)
      log_message(fmt::format("[dictation {}] recording not kept: {}", result.id, saved.error()));
    context.recordings->prune([&history] { return history_recording_ids(history); });
  }
  return id;
}

// A result that arrives while the session is locked is dropped: whatever
// has the focus now is the lock screen's.
bool dropped_while_locked(DeliveryContext& context, std::uint64_t id) {
  if (!screen_locked()) return false;
  log_message(fmt::format("[dictation {}] dropped: the session is locked", id));
  context.events.emit("stream", stream_update_json(StreamUpdate{id, "cancelled"}));
  return true;
}

enum class KeyboardWait { free, locked, kept };

// Another program holds the whole keyboard: a screen locker, or a menu, a
// window switcher or a drag that gives it back soon. The text waits for it,
// at most kKeyboardWaitLimit, while the hooks watch for a locker.
KeyboardWait wait_for_keyboard(platform::Desktop& desktop, std::uint64_t id) {
  if (screen_locked()) return KeyboardWait::locked;
  if (!desktop.keyboard_held_elsewhere()) return KeyboardWait::free;
  log_message(fmt::format("[dictation {}] waiting for another program to give the keyboard back", id));
  LockerWatch watch;
  const auto deadline = desktop.now() + kKeyboardWaitLimit;
  // The program's end does not wait for the keyboard: the text is kept.
  while (desktop.now() < deadline && !delivery_ending()) {
    desktop.sleep_for(kKeyboardWaitStep);
    if (screen_locked()) return KeyboardWait::locked;
    if (!desktop.keyboard_held_elsewhere()) return KeyboardWait::free;
  }
  return KeyboardWait::kept;
}

// The text is not inserted (`why`): it is left on the clipboard for the
// user to paste, also for a clipboard manager to keep.
InsertOutcome leave_on_clipboard(platform::Desktop& desktop, std::string_view text, std::string_view why) {
  std::string message(why);
  if (set_clipboard_text(desktop, text, false)) message += fmt::format(" {}", kTextOnClipboard);
  return InsertOutcome::failed(std::move(message));
}

// The user's clipboard read ahead serves this dictation's paste, or nothing:
// it is not kept in memory after the dictation.
struct ForgetReadAhead {
  ClipboardReadAhead& ahead;
  ~ForgetReadAhead() { ahead.drop(); }
};

}  // namespace

void finish_dictation(std::shared_ptr<DeliveryContext> context, DictationResult result, bool insertion_enabled,
                      bool typing) {
  DeliveryContext& ctx = *context;
  const EndHold hold = EndHold::take();
  const ForgetReadAhead forget{ctx.clipboard_ahead};
  if (dropped_while_locked(ctx, result.id)) return;
  std::string text = has_non_white_space(result.text) ? clean_up_text(*ctx.text, result.text) : result.text;
  bool exact = false;
  if (auto snippet = apply_snippets(*ctx.snippets, text)) {
    text = std::move(snippet->text);
    exact = snippet->exact;
  }
  ctx.events.emit("stream", stream_update_json(stream_update_payload(
                                result.id, StreamDone{StreamOutcome{result.timings, text, result.error}})));
  if (!has_non_white_space(text) || !insertion_enabled) return;
  if (!hold) {
    // The end has gone past keeping texts: the clipboard is handed over.
    log_message(fmt::format("[dictation {}] not inserted: Quillmarsh was closing", result.id));
    return;
  }

  const FocusedApp app = read_focused_app(ctx.desktop);
  InsertOutcome outcome;
  std::chrono::steady_clock::time_point inserted_at;
  std::uint64_t generation = 0;
  std::uint64_t input_activity = 0;
  {
    std::lock_guard lock(delivery_lock());
    // Keys and pastes would go to the program that holds the keyboard. At a
    // locker (also one that locked while the text was being cleaned up) the
    // text is not even placed on the clipboard.
    const KeyboardWait wait = wait_for_keyboard(ctx.desktop, result.id);
    if (wait == KeyboardWait::locked) {
      log_message(fmt::format("[dictation {}] not inserted: the session is locked", result.id));
      return;
    }
    inserted_at = ctx.desktop.now();
    // Read here, not when the rewrite is requested: a dictation started
    // after this insertion must stop the replacement.
    generation = ctx.dictation_generation.load();
    // Any key or click of the user's after the insertion's own keys refuses
    // the rewrite, also one that comes before the insertion is over.
    outcome = delivery_ending()             ? leave_on_clipboard(ctx.desktop, text, kClosingBeforeInsertion)
              : wait == KeyboardWait::kept ? leave_on_clipboard(ctx.desktop, text, kKeyboardHeldElsewhere)
                                           : deliver_text(ctx.desktop, text, typing,
                                                          [&] { input_activity = input_activity_counter.load(); },
                                                          &ctx.clipboard_ahead);
    const std::size_t units = utf16_units(text).size();
    log_message(fmt::format("[dictation {}] insert by {}: {} ({} UTF-16 units)", result.id,
                            log_name(typing ? InsertMethod::type : InsertMethod::paste), debug_form(outcome), units));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.desktop.now() - inserted_at).count();
    ctx.events.emit("insert", insert_event_payload(result.id, outcome, static_cast<std::uint64_t>(ms)));
  }
  if (outcome.kind != InsertOutcome::Kind::inserted) {
    // What the program's end cut off is on the clipboard, which ends with
    // the program where no clipboard manager takes it: the history keeps it.
    if (outcome.kind == InsertOutcome::Kind::failed && delivery_ending())
      (void)record_history(ctx, result, settings_snapshot(), text, app);
    return;
  }

  const Prefs prefs = settings_snapshot();
  const std::size_t words = count_words(text);
  record_dictation_stats(*ctx.stats, words, spoken_seconds(result), local_date_key(0));
  const std::optional<std::string> history_id = record_history(ctx, result, prefs, text, app);

  const Style style = style_for_app(prefs.styles, app.exe, app_category(app));
  if (const auto refusal = rewrite_refusal(prefs, style, exact, words, typing, app)) {
    log_message(fmt::format("[dictation {}] style {} not applied: {}", result.id, log_name(style), *refusal));
    return;
  }
  auto url = improve_url(result.stream_url);
  if (!url) return;
  auto token = ctx.accounts ? ctx.accounts->valid_access_token() : std::nullopt;
  if (!token) return;
  ctx.events.emit("improve", improving_event_json(result.id));

  ImproveJob job;
  job.url = std::move(*url);
  job.token = std::move(*token);
  job.text = std::move(text);
  job.hotwords = vocabulary_hotwords(*ctx.text->vocabulary);
  job.app = app;
  job.history_id = history_id;
  job.inserted_at = inserted_at;
  job.context = context;
  job.dictation_id = result.id;
  job.generation = generation;
  job.input_activity = input_activity;
  job.style = style;
  ctx.runtime.spawn_blocking([job = std::move(job)]() mutable { run_improve(std::move(job)); });
}

namespace {

class DeliveryFinishing final : public DictationFinishing {
 public:
  explicit DeliveryFinishing(std::shared_ptr<DeliveryContext> context) : context_(std::move(context)) {}
  void dictation_started(bool pasting) override {
    context_->dictation_generation.fetch_add(1);
    if (!pasting) return;
    // The key is held for seconds: the user's clipboard is read meanwhile,
    // and the paste after the release need not wait for a large one.
    context_->clipboard_ahead.expect();
    context_->runtime.spawn_blocking([context = context_] {
      std::lock_guard lock(delivery_lock());
      context->clipboard_ahead.read(context->desktop);
    });
  }
  void finish_dictation(DictationResult result, bool insert_enabled, bool insert_by_typing) override {
    qm::finish_dictation(context_, std::move(result), insert_enabled, insert_by_typing);
  }
  std::shared_ptr<void> hold_end_for_result() override { return std::make_shared<EndHold>(EndHold::take()); }

 private:
  std::shared_ptr<DeliveryContext> context_;
};

}  // namespace

std::shared_ptr<DictationFinishing> make_dictation_finishing(std::shared_ptr<DeliveryContext> context) {
  return std::make_shared<DeliveryFinishing>(std::move(context));
}

}  // namespace qm
