/*
 * Carries out the dictation controller's work: a key event runs the key-session state machine and,
 * on a start, spawns a streaming session, shows the pill and tells the microphone thread to start.
 * Microphone events then feed each audio block into the optional recording and into the current
 * session, and the end of a take becomes Finish or Cancel for that session. Session events come
 * back through on_stream_event, which publishes "stream" updates and, on a final text, ends the
 * key session and hands the result to finishing on a detached thread. Every step compares
 * dictation ids, so late events of an old dictation leave a newer one alone.
 */
#include "dictation.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <stdexcept>

#include "addresses.hpp"
#include "delivery.hpp"
#include "json.hpp"
#include "log.hpp"
#include "threads.hpp"
#include "unicode.hpp"
#include "vocabulary.hpp"
#include "white_space.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// Any microphone command sent before create_dictation_controller has stored the channel throws
// logic_error instead of reaching an empty channel; the channel is returned by reference.
const MicCommands& mic_commands_of(const Dictations& dictations) {
  if (!dictations.mic_commands) throw std::logic_error("the microphone starts before the key does");
  return dictations.mic_commands;
}

// A closed microphone channel means the thread has gone; nothing to tell.
void send_mic(const Dictations& dictations, MicCommand command) { mic_commands_of(dictations)->send(std::move(command)); }

void emit_key_action(const Dictations& dictations, KeyDecision decision) {
  dictations.services.events->emit("key-action", key_action_json(decision));
}

void emit_stream_update(const Dictations& dictations, const StreamUpdate& update) {
  dictations.services.events->emit("stream", stream_update_json(update));
}

// Skips a session whose channel is already closed, so a Cancel or Finish aimed at a session that
// has ended sends nothing.
void send_if_open(const StreamSender& sender, StreamCommand command) {
  if (sender.is_open()) sender.send(std::move(command));
}

// An unset optional becomes JSON null, so stream_update_json writes every key whether or not it
// has a value.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json optional_json(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// "Some(412)" or "None", as the timings have always been logged.
std::string debug_optional(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// "{} words, {} Persian letters, {} Latin letters, {} question marks"
std::string describe_final_text(std::string_view text) {
  // Decodes to code points first, so a Persian letter counts once however many UTF-8 bytes it
  // takes. The Persian count takes the whole U+0600 to U+06FF block, so the Arabic question mark
  // lands there and only ASCII '?' counts as a question mark. Example: "سلام ok?" gives 2 words, 4
  // Persian letters, 2 Latin letters and 1 question mark.
  const std::u32string characters = unicode::decode_utf8(text);
  std::size_t persian = 0, latin = 0, questions = 0;
  for (const char32_t c : characters) {
    persian += c >= 0x0600 && c <= 0x06FF;
    latin += (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    questions += c == U'?';
  }
  return fmt::format("{} words, {} Persian letters, {} Latin letters, {} question marks",
                     unicode::split_white_space(characters).size(), persian, latin, questions);
}

// Runs from handle_key_event with key_decision_mutex held and `id` already stored in the key
// session. An account's valid access token wins; the configured server token is used only when
// there are no accounts or they give none.
void start_dictation(Dictations& d, std::uint64_t id) {
  const DictationServices& services = d.services;
  std::string url;
  std::optional<std::string> token;
  {
    std::lock_guard lock(d.stream_server_mutex);
    url = d.stream_server.url;
    // Asked with stream_server_mutex held, which is the lock order the header fixes: stream_server
    // before the accounts' own lock.
    token = services.accounts ? services.accounts->valid_access_token() : std::nullopt;
    if (!token) token = d.stream_server.token;
  }
  const InsertSettings insertion = get_insert_settings(d);
  // Only insertion enabled with the paste method counts as pasting, judged by the settings as they
  // are at this start.
  services.finishing->dictation_started(insertion.enabled && insertion.method == InsertMethod::paste);

  const Prefs prefs = settings_snapshot();
  {
    std::lock_guard lock(d.recording_mutex);
    // A recording left from an earlier dictation is dropped; a new one is kept only when both
    // history and share_clips are on, tagged with this id so on_mic_event appends only this
    // dictation's blocks.
    d.recording.reset();
    if (prefs.history && prefs.share_clips) d.recording = Dictations::Recording{id, {}};
  }
  std::vector<std::string> hotwords = services.vocabulary->hotwords();
  // The one start time from which every log line's +N.Ns and the result's elapsed are measured.
  const auto start_clock = Clock::now();

  StreamConfig config = services.stream_timing;
  config.url = url;
  config.language = "fa-IR";
  // The log says whether the session carries a token (the account's or the
  // server's), never the token.
  const bool token_sent = token.has_value();
  config.token = std::move(token);
  // The sink keeps the controller alive for as long as the session reports.
  StreamSinkData sink_data{std::shared_ptr<Dictations>(d.self.lock()), url, start_clock, id};
  // Each of this session's events runs on_stream_event with its own copy of sink_data, so late
  // events still carry this dictation's id, URL and start time.
  StreamSender sender = services.spawn_session(std::move(config), std::move(hotwords),
                                               [sink_data](const StreamEvent& event) { on_stream_event(sink_data, event); });
  {
    std::lock_guard lock(d.current_session_mutex);
    // The new session becomes current and any previous one still open is cancelled; on_mic_event
    // feeds audio only to the session whose id matches the block's.
    std::optional<Dictations::CurrentSession> previous = std::exchange(d.current_session, Dictations::CurrentSession{id, sender});
    if (previous) send_if_open(previous->sender, StreamCancel{});
  }

  // The microphone is told last, after the session is current, so the first blocks of this take
  // find a session with this id to feed.
  services.pill->show_pill(id);
  emit_stream_update(d, StreamUpdate{id, "started"});
  log_message(fmt::format("[dictation {}] started, token {}", id, token_sent ? "set" : "MISSING"));
  send_mic(d, mic_command::Start{id});
}

// The screen is locked: the dictation under way ends cancelled, and with it
// its session (nothing is inserted; one already waiting for its final text
// is dropped by finishing); the microphone is closed at once, so that
// nothing shows it in use at the lock screen; the pill goes. Called with the
// key decisions held; says whether a dictation was under way.
bool end_dictation_at_lock(Dictations& d) {
  KeyMode mode;
  std::uint64_t id;
  {
    // Mode is read before the key session is reset to idle, so the caller learns whether a
    // dictation was under way; last_tap_at is cleared too, so no earlier tap carries over past the
    // lock.
    std::lock_guard lock(d.key_session_mutex);
    mode = d.key_session.mode;
    id = d.key_session.dictation;
    d.key_session.mode = KeyMode::idle;
    d.key_session.last_tap_at.reset();
  }
  follow_key_session(KeyMode::idle);
  if (mode != KeyMode::idle) {
    send_mic(d, mic_command::Cancel{id});
    emit_key_action(d, KeyDecision::cancel);
  }
  // Close is sent even when nothing was under way. The pill is hidden for the key session's last
  // id, which hide_pill ignores if a newer dictation shows it.
  send_mic(d, mic_command::Close{});
  d.services.pill->hide_pill(id);
  return mode != KeyMode::idle;
}

}  // namespace

Dictations::Dictations(DictationServices given) : services(std::move(given)) {}

// hotwords comes from vocabulary_hotwords; apply calls compiled_vocabulary afresh on each call
// rather than keeping one, and applies it to the text.
std::shared_ptr<DictationVocabulary> dictation_vocabulary(std::shared_ptr<Vocabulary> vocabulary) {
  class Adapter final : public DictationVocabulary {
   public:
    explicit Adapter(std::shared_ptr<Vocabulary> v) : vocabulary_(std::move(v)) {}
    std::vector<std::string> hotwords() override { return vocabulary_hotwords(*vocabulary_); }
    std::string apply(std::string_view text) override {
      return apply_vocabulary(*compiled_vocabulary(*vocabulary_), text);
    }

   private:
    std::shared_ptr<Vocabulary> vocabulary_;
  };
  return std::make_shared<Adapter>(std::move(vocabulary));
}

std::optional<std::string> read_env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view raw(value);
  // UTF-8 is checked before trimming, so trim_white_space only ever sees valid text; e.g. "  abc
  // \n" yields "abc".
  if (!unicode::is_utf8(raw)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The microphone starter captures `events` as well, for the microphone setup. It throws
// runtime_error with the thread's error when the thread fails to start, so
// create_dictation_controller fails instead of leaving the command channel empty.
DictationServices default_dictation_services(std::shared_ptr<EventSink> events,
                                             std::shared_ptr<AccessTokenSource> accounts,
                                             std::shared_ptr<PillWindow> pill,
                                             std::shared_ptr<DictationVocabulary> vocabulary,
                                             std::shared_ptr<DictationFinishing> finishing) {
  DictationServices services;
  services.events = events;
  services.accounts = std::move(accounts);
  services.pill = std::move(pill);
  services.vocabulary = std::move(vocabulary);
  services.finishing = std::move(finishing);
  services.start_microphone = [events](MicEventConsumer consumer) {
    auto started = start_microphone_thread(default_microphone_setup(events), std::move(consumer));
    if (!started) throw std::runtime_error(started.error());
    return *started;
  };
  // The cloud address is kept as read even when refused; when it is unset,
  // create_dictation_controller falls back to the built-in address.
  services.cloud_url = read_env_setting("QUILLMARSH_CLOUD_URL");
  // Every dictation refuses such an address; the log names the setting once.
  if (const auto refused = services.cloud_url ? check_stream_url(*services.cloud_url) : std::nullopt)
    log_message(fmt::format("[dictation] QUILLMARSH_CLOUD_URL is refused: {}", debug_escaped(refused->message)));
  services.server_token = read_env_setting("QUILLMARSH_SERVER_TOKEN");
  return services;
}

// self is set before anything can spawn a session, and the microphone thread starts last. Its
// consumer holds only a weak pointer, so that thread does not keep the controller alive, and
// events arriving after the controller is gone are dropped.
std::shared_ptr<Dictations> create_dictation_controller(DictationServices services) {
  auto dictations = std::make_shared<Dictations>(std::move(services));
  dictations->self = dictations;
  dictations->stream_server.url = dictations->services.cloud_url.value_or(std::string(kDefaultStreamUrl));
  dictations->stream_server.token = dictations->services.server_token;
  std::weak_ptr<Dictations> weak = dictations;
  dictations->mic_commands = dictations->services.start_microphone([weak](MicEvent event) {
    if (auto d = weak.lock()) on_mic_event(*d, std::move(event));
  });
  return dictations;
}

void handle_key_event(Dictations& d, KeyEventKind kind, std::uint64_t at_ms) {
  std::lock_guard decisions(d.key_decision_mutex);
  // The hook let the press through just before the screen locked.
  if (kind == KeyEventKind::pressed && screen_locked()) {
    log_ignored_press("the session is locked");
    return;
  }
  KeyDecision decision;
  KeyMode mode_after;
  std::uint64_t id;
  {
    std::lock_guard lock(d.key_session_mutex);
    decision = apply_key_transition(d.key_session, kind, at_ms);
    // fetch_add returns the old counter, so the first dictation gets id 1 and 0 never names one.
    // The id is stored before the lock is released, so later key events and
    // cancel_capture_for_dictation see it.
    if (decision == KeyDecision::start) d.key_session.dictation = d.dictation_counter.fetch_add(1) + 1;
    mode_after = d.key_session.mode;
    id = d.key_session.dictation;
  }
  follow_key_session(mode_after);

  // nothing and start return without a key-action; end, cancel and hands_free fall through to emit
  // one. start_dictation runs with key_decision_mutex still held.
  switch (decision) {
    case KeyDecision::nothing: return;
    case KeyDecision::start: start_dictation(d, id); return;
    case KeyDecision::end: send_mic(d, mic_command::Finish{id}); break;
    case KeyDecision::cancel: send_mic(d, mic_command::Cancel{id}); break;
    case KeyDecision::hands_free: log_message("[key] hands-free on"); break;
  }
  emit_key_action(d, decision);
}

// Both values are trimmed before the lock and replaced together under it. A blank URL falls back
// to the built-in address; an absent or blank token clears the stored one. Example: url "  " with
// token " x " stores the default address and "x".
void apply_server_settings(Dictations& d, std::string_view url, std::optional<std::string_view> token) {
  const std::string_view trimmed_url = trim_white_space(url);
  std::optional<std::string> trimmed_token;
  if (token && !trim_white_space(*token).empty()) trimmed_token = std::string(trim_white_space(*token));
  std::lock_guard lock(d.stream_server_mutex);
  d.stream_server.url = trimmed_url.empty() ? std::string(kDefaultStreamUrl) : std::string(trimmed_url);
  d.stream_server.token = std::move(trimmed_token);
}

// Reports only whether a token is set, never the token.
ServerSettingsView server_settings_view(Dictations& d) {
  std::lock_guard lock(d.stream_server_mutex);
  return ServerSettingsView{d.stream_server.url, d.stream_server.token.has_value()};
}

std::string server_url(Dictations& d) {
  std::lock_guard lock(d.stream_server_mutex);
  return d.stream_server.url;
}

std::expected<std::string, StreamAddressFault> account_api_base_url(std::string_view stream_url,
                                                                    std::string_view path) {
  return http_address_beside_stream(stream_url, path);
}

// The settings are copied out under the shared mutex, so callers never hold it.
InsertSettings get_insert_settings(Dictations& d) {
  std::lock_guard lock(*d.insertion_mutex);
  return *d.insertion;
}

void apply_insert_settings(Dictations& d, bool enabled, InsertMethod method) {
  std::lock_guard lock(*d.insertion_mutex);
  *d.insertion = InsertSettings{enabled, method};
}

void notify_microphone_changed(Dictations& d) { send_mic(d, mic_command::MicrophoneChanged{}); }

void cancel_capture_for_dictation(Dictations& d, std::uint64_t id) {
  // Does nothing when the key session already belongs to another dictation. Otherwise it idles the
  // key session, cancels this id's take and emits a cancel key-action.
  KeyMode mode;
  {
    // Compared under the lock: a dictation starting meanwhile is never ended
    // by the stream of the one before it.
    std::lock_guard lock(d.key_session_mutex);
    if (d.key_session.dictation != id) return;
    mode = d.key_session.mode;
    d.key_session.mode = KeyMode::idle;
    d.key_session.last_tap_at.reset();
  }
  // Already idle: no take of this dictation is running, so there is nothing to cancel and no
  // key-action to send.
  if (mode == KeyMode::idle) return;
  follow_key_session(KeyMode::idle);
  send_mic(d, mic_command::Cancel{id});
  emit_key_action(d, KeyDecision::cancel);
}

void on_session_lock_changed(Dictations& d, bool locked) {
  std::lock_guard decisions(d.key_decision_mutex);
  // exchange returns the previous value, so a repeated report of the same state returns early and
  // logs nothing. Only a change to locked ends the dictation.
  if (session_locked_flag.exchange(locked) == locked) return;
  log_message(locked ? "[key] the session is locked: the dictation key starts nothing until it is unlocked"
                     : "[key] the session is unlocked");
  if (locked) end_dictation_at_lock(d);
}

void on_keyboard_taken(Dictations& d) {
  // Sets no flag, unlike a lock, so the key can start a dictation again at once;
  // end_dictation_at_lock's result picks the log line.
  std::lock_guard decisions(d.key_decision_mutex);
  log_message(end_dictation_at_lock(d) ? "[key] another program holds the keyboard: the dictation is cancelled"
                                       : "[key] another program holds the keyboard: the microphone is closed");
}

void on_mic_event(Dictations& d, MicEvent event) {
  // The block is appended to the recording only when both belong to the same dictation. Once the
  // kept samples pass kRecordingLimitSamples the whole recording is dropped, not trimmed, and
  // later blocks find none. The recording lock is released before the session lock is taken, so
  // the two are never held together.
  if (auto* samples = std::get_if<mic_event::Samples>(&event)) {
    {
      std::lock_guard lock(d.recording_mutex);
      if (d.recording && d.recording->id == samples->dictation) {
        auto& kept = d.recording->samples;
        kept.insert(kept.end(), samples->block.begin(), samples->block.end());
        if (kept.size() > kRecordingLimitSamples) d.recording.reset();
      }
    }
    std::lock_guard lock(d.current_session_mutex);
    if (d.current_session && d.current_session->id == samples->dictation)
      send_stream_audio(d.current_session->sender, std::move(samples->block));
    return;
  }

  // The recording is taken out first, then the session is detached from current_session. A
  // cancelled take cancels the session and discards the recording. Otherwise the recording becomes
  // last_recording before Finish is sent, so on_stream_event finds it when the final text arrives;
  // this holds last_recording_mutex inside current_session_mutex, the order the header fixes.
  if (auto* ended = std::get_if<mic_event::Ended>(&event)) {
    if (ended->stopped_early)
      log_message(fmt::format("[mic] stopped early: {}; keeping what was heard", *ended->stopped_early));
    std::optional<Dictations::Recording> recording;
    {
      std::lock_guard lock(d.recording_mutex);
      if (d.recording && d.recording->id == ended->dictation) recording = std::exchange(d.recording, std::nullopt);
    }
    std::lock_guard lock(d.current_session_mutex);
    // A take whose session is no longer current is ignored, and the recording taken out for it is
    // discarded.
    if (!d.current_session || d.current_session->id != ended->dictation) return;
    const StreamSender sender = std::exchange(d.current_session, std::nullopt)->sender;
    if (ended->cancelled) {
      send_if_open(sender, StreamCancel{});
      return;
    }
    if (recording) {
      std::lock_guard last_lock(d.last_recording_mutex);
      d.last_recording = LastRecording{ended->dictation, std::move(recording->samples)};
    }
    send_if_open(sender, StreamFinish{});
    return;
  }

  if (const auto* device = std::get_if<mic_event::DeviceOpen>(&event)) {
    follow_microphone(device->open);
    return;
  }

  // Every other alternative is handled as Failed, and std::get throws bad_variant_access on any
  // type not handled above. A failure cancels and forgets this dictation's session; the recording
  // is left for the next start_dictation to reset.
  const auto& failed = std::get<mic_event::Failed>(event);
  log_message(fmt::format("[mic] dictation dropped: {}", failed.message));
  std::lock_guard lock(d.current_session_mutex);
  if (d.current_session && d.current_session->id == failed.dictation) {
    send_if_open(d.current_session->sender, StreamCancel{});
    d.current_session.reset();
  }
}

void on_stream_event(const StreamSinkData& sink, const StreamEvent& event) {
  // hold_end is null for every event but StreamDone. For a final text it moves into the finishing
  // thread's lambda, so it lives until finish_dictation returns.
  Dictations& d = *sink.dictations;
  // A final text holds the program's end from the moment it is logged.
  std::shared_ptr<void> hold_end =
      std::holds_alternative<StreamDone>(event) ? d.services.finishing->hold_end_for_result() : nullptr;
  log_message(stream_event_log_line(sink.id, Clock::now() - sink.start_clock, event));

  if (const auto* partial = std::get_if<StreamPartial>(&event)) {
    // Live text gets the vocabulary's spellings before it is shown; a final text is not applied
    // here but goes to finishing as it came.
    emit_stream_update(d, StreamUpdate{sink.id, "partial", d.services.vocabulary->apply(partial->text)});
    return;
  }
  const auto* done = std::get_if<StreamDone>(&event);
  // Ready, failed and cancelled events become their own "stream" updates; a final text emits none
  // from here.
  if (!done) {
    emit_stream_update(d, stream_update_payload(sink.id, event));
    return;
  }

  // Ends the key session only if it still belongs to this dictation, cancelling a take that is
  // still running; a newer dictation's key session stays.
  cancel_capture_for_dictation(d, sink.id);
  std::optional<std::vector<std::int16_t>> recording;
  {
    // Only this dictation's own recording: a newer one stays for its owner.
    std::lock_guard lock(d.last_recording_mutex);
    if (d.last_recording && d.last_recording->id == sink.id)
      recording = std::move(std::exchange(d.last_recording, std::nullopt)->samples);
  }
  // Elapsed is measured now, after the recording is claimed, from the start time captured in
  // start_dictation.
  DictationResult result{sink.id,
                         done->outcome.timings,
                         done->outcome.text,
                         sink.stream_url,
                         done->outcome.error,
                         std::move(recording),
                         Clock::now() - sink.start_clock};
  // Insert settings are read at the final text, not at the start. Only the type method passes true
  // as insert_by_typing; paste passes false.
  const InsertSettings insertion = get_insert_settings(d);
  auto finishing = d.services.finishing;
  // finish_dictation runs on a thread of its own so this event callback returns at once; a failure
  // to start the thread throws runtime_error out of the callback.
  auto started = start_detached_thread("", [finishing, result = std::move(result), insertion,
                                            hold = std::move(hold_end)]() mutable {
    finishing->finish_dictation(std::move(result), insertion.enabled, insertion.method == InsertMethod::type);
  });
  if (!started) throw std::runtime_error("failed to spawn thread: " + started.error());
}

StreamUpdate copy_failure_fields(StreamUpdate update, const StreamError& error) {
  update.code = error.code;
  update.message = error.message;
  return update;
}

// A done event carries its text and timings, with code and message added only when the outcome has
// an error. The last branch reports every other alternative as cancelled.
StreamUpdate stream_update_payload(std::uint64_t id, const StreamEvent& event) {
  return std::visit(
      [id](const auto& e) -> StreamUpdate {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StreamReady>) {
          return StreamUpdate{id, "ready"};
        } else if constexpr (std::is_same_v<E, StreamPartial>) {
          return StreamUpdate{id, "partial", e.text};
        } else if constexpr (std::is_same_v<E, StreamFailed>) {
          return copy_failure_fields(StreamUpdate{id, "failed"}, e.error);
        } else if constexpr (std::is_same_v<E, StreamDone>) {
          StreamUpdate update{id, "done", e.outcome.text};
          update.timings = e.outcome.timings;
          return e.outcome.error ? copy_failure_fields(std::move(update), *e.outcome.error) : update;
        } else {
          return StreamUpdate{id, "cancelled"};
        }
      },
      event);
}

// Every key is written, null when unset, and ordered_json keeps insertion order: id, kind, text,
// code, message, timings. The three timings keys are written the same way.
std::string stream_update_json(const StreamUpdate& update) {
  nlohmann::ordered_json out;
  out["id"] = update.id;
  out["kind"] = update.kind;
  out["text"] = optional_json(update.text);
  out["code"] = optional_json(update.code);
  out["message"] = optional_json(update.message);
  if (update.timings) {
    nlohmann::ordered_json timings;
    timings["ready_ms"] = optional_json(update.timings->ready_ms);
    timings["first_partial_ms"] = optional_json(update.timings->first_partial_ms);
    timings["finish_ms"] = optional_json(update.timings->finish_ms);
    out["timings"] = std::move(timings);
  } else {
    out["timings"] = nullptr;
  }
  return json::dump_compact(out);
}

// Elapsed prints in seconds to one decimal, e.g. 1.26 s gives "[dictation 7] +1.3s". Live text is
// logged only as a word count, and a final text only as describe_final_text's counts.
std::string stream_event_log_line(std::uint64_t id, Clock::duration elapsed, const StreamEvent& event) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const std::string prefix = fmt::format("[dictation {}] +{:.1f}s", id, seconds);
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StreamReady>) {
          return prefix + " server ready";
        } else if constexpr (std::is_same_v<E, StreamPartial>) {
          return fmt::format("{} live text ({} words)", prefix, count_words(e.text));
        } else if constexpr (std::is_same_v<E, StreamFailed>) {
          return fmt::format("{} FAILED {}: {}", prefix, e.error.code, e.error.message);
        } else if constexpr (std::is_same_v<E, StreamDone>) {
          const auto& outcome = e.outcome;
          // A failure is appended only when the outcome has an error; each timing prints as
          // Some(n) or None.
          const std::string failure =
              outcome.error ? fmt::format(" (with failure {}: {})", outcome.error->code, outcome.error->message) : "";
          return fmt::format("{} final text ({}); server ready after {} ms, first text after {} ms, final {} ms after "
                             "release{}",
                             prefix, describe_final_text(outcome.text), debug_optional(outcome.timings.ready_ms),
                             debug_optional(outcome.timings.first_partial_ms),
                             debug_optional(outcome.timings.finish_ms), failure);
        } else {
          return prefix + " cancelled";
        }
      },
      event);
}

}  // namespace qm
