#pragma once
// The dictation controller: the state that the dictation key, the microphone
// thread and the streaming sessions share, and the callbacks that connect
// them. It starts a dictation when the key says so (session, pill, "stream"
// started, microphone take), routes each audio block into the recording and
// the session, turns the end of a take into Finish or Cancel for the session,
// turns session events into "stream" events, and hands each session result to
// finishing on a thread of its own.
//
// Every piece of per-dictation state is keyed by the dictation id: the key
// session, the session in progress, the recording in progress and the last
// recording. Events of one dictation that arrive late (the end of a take, a
// final text) act only on that dictation, never on a newer one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_token.hpp"
#include "addresses.hpp"
#include "audio.hpp"
#include "events.hpp"
#include "hotkey.hpp"
#include "insert_settings.hpp"
#include "settings.hpp"
#include "stream.hpp"

namespace qm {

// The built-in address of the cloud streaming service.
inline constexpr std::string_view kDefaultStreamUrl = "wss://cloud.quillmarsh.app/v1/stream";
// 120 s at 16 kHz: a longer take keeps no recording.
inline constexpr std::size_t kRecordingLimitSamples = 1'920'000;

struct ServerSettings {
  std::string url;
  std::optional<std::string> token;  // the configured server token
};

struct ServerSettingsView {
  std::string url;
  bool has_token = false;
};

struct LastRecording {
  std::uint64_t id = 0;
  std::vector<std::int16_t> samples;
};

// The payload of "stream".
struct StreamUpdate {
  std::uint64_t id = 0;
  std::string kind;  // started, ready, partial, failed, done, cancelled
  std::optional<std::string> text;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<Timings> timings;
  bool operator==(const StreamUpdate&) const = default;
};

// What finishing receives for one dictation.
struct DictationResult {
  std::uint64_t id = 0;
  Timings timings;
  std::string text;
  std::string stream_url;
  std::optional<StreamError> error;
  std::optional<std::vector<std::int16_t>> recording;
  std::chrono::steady_clock::duration elapsed{};
};

// ---- what the controller needs of its neighbours ---------------------------

// The pill window: shown at every dictation start; hidden at once when the
// session locks.
class PillWindow {
 public:
  virtual ~PillWindow() = default;
  virtual void show_pill(std::uint64_t dictation_id) = 0;
  // Hides the pill unless a dictation newer than `dictation_id` shows it.
  virtual void hide_pill(std::uint64_t dictation_id) = 0;
};

// The user's vocabulary: hotwords for the server, spellings for live text.
class DictationVocabulary {
 public:
  virtual ~DictationVocabulary() = default;
  virtual std::vector<std::string> hotwords() = 0;
  virtual std::string apply(std::string_view text) = 0;
};

struct Vocabulary;
// The shared vocabulary as a dictation uses it.
std::shared_ptr<DictationVocabulary> dictation_vocabulary(std::shared_ptr<Vocabulary> vocabulary);

// Finishing a dictation: clean-up, insertion, history.
class DictationFinishing {
 public:
  virtual ~DictationFinishing() = default;
  // A dictation started: the delivery's dictation generation counts it.
  // `pasting`: its text is to be pasted, as the settings are now.
  virtual void dictation_started(bool pasting) = 0;
  // Runs on a thread of its own, one per dictation result.
  virtual void finish_dictation(DictationResult result, bool insert_enabled, bool insert_by_typing) = 0;
  // A dictation's final text has come: the program's end waits for its
  // finishing (within the end's limit) while the returned hold lives. Taken
  // as the text comes, before its finishing's thread starts, so that no end
  // comes in between.
  virtual std::shared_ptr<void> hold_end_for_result() { return nullptr; }
};

struct DictationServices {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<AccessTokenSource> accounts;
  std::shared_ptr<PillWindow> pill;
  std::shared_ptr<DictationVocabulary> vocabulary;
  std::shared_ptr<DictationFinishing> finishing;
  // Starts one streaming session; the real one unless a test replaces it.
  std::function<StreamSender(StreamConfig, std::vector<std::string>, StreamSink)> spawn_session =
      spawn_stream_session;
  // Starts the microphone thread with the controller's consumer.
  std::function<MicCommands(MicEventConsumer)> start_microphone;
  // The server address and token when nothing else is set (the environment).
  std::optional<std::string> cloud_url;
  std::optional<std::string> server_token;
  // Where a dictation's session deadlines come from; the real ones by default.
  StreamConfig stream_timing;
};

// The controller's shared state. Each field has its own lock; where two are
// held together, stream_server comes before the accounts' session lock and
// current_session before last_recording.
class Dictations {
 public:
  explicit Dictations(DictationServices services);

  const DictationServices services;
  std::weak_ptr<Dictations> self;  // handed to the sessions' sinks

  std::mutex stream_server_mutex;
  ServerSettings stream_server;

  std::shared_ptr<std::mutex> insertion_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<InsertSettings> insertion = std::make_shared<InsertSettings>();

  struct CurrentSession {
    std::uint64_t id;
    StreamSender sender;
  };
  std::mutex current_session_mutex;
  std::optional<CurrentSession> current_session;

  std::atomic<std::uint64_t> dictation_counter{0};

  std::mutex key_session_mutex;
  KeySession key_session;
  // Held while a key event or a change of the session's lock is carried
  // out: a dictation never starts after the lock has ended the key session.
  std::mutex key_decision_mutex;

  struct Recording {
    std::uint64_t id;
    std::vector<std::int16_t> samples;
  };
  std::mutex recording_mutex;
  std::optional<Recording> recording;

  std::mutex last_recording_mutex;
  std::optional<LastRecording> last_recording;

  // Set once, when the microphone thread has started.
  MicCommands mic_commands;
};

// "QUILLMARSH_CLOUD_URL" etc.: trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> read_env_setting(const char* name);

// Creates the controller and starts the microphone thread.
std::shared_ptr<Dictations> create_dictation_controller(DictationServices services);
// The services of the real program: the environment's server settings and the
// system's microphone; the neighbours as given.
DictationServices default_dictation_services(std::shared_ptr<EventSink> events,
                                             std::shared_ptr<AccessTokenSource> accounts,
                                             std::shared_ptr<PillWindow> pill,
                                             std::shared_ptr<DictationVocabulary> vocabulary,
                                             std::shared_ptr<DictationFinishing> finishing);

// The key-session state machine's decisions, carried out.
void handle_key_event(Dictations& dictations, KeyEventKind kind, std::uint64_t at_ms);

void apply_server_settings(Dictations& dictations, std::string_view url, std::optional<std::string_view> token);
ServerSettingsView server_settings_view(Dictations& dictations);
std::string server_url(Dictations& dictations);
// The account API's address for `path` on the streaming server's host: ws
// becomes http (only for this machine), wss becomes https.
std::expected<std::string, StreamAddressFault> account_api_base_url(std::string_view stream_url,
                                                                    std::string_view path);

InsertSettings get_insert_settings(Dictations& dictations);
void apply_insert_settings(Dictations& dictations, bool enabled, InsertMethod method);

void notify_microphone_changed(Dictations& dictations);
// Ends the key session of dictation `id` once its stream has finished.
void cancel_capture_for_dictation(Dictations& dictations, std::uint64_t id);
// The session's lock watch reports: while locked the key starts nothing,
// and a dictation under way when it locks is cancelled (nothing inserted),
// the microphone closed and the pill hidden.
void on_session_lock_changed(Dictations& dictations, bool locked);
// The key's hooks report that a screen locker that tells nobody has taken
// the whole keyboard: the dictation under way ends as at a lock, and the
// microphone is closed.
void on_keyboard_taken(Dictations& dictations);

void on_mic_event(Dictations& dictations, MicEvent event);

// What one session's sink knows of its dictation.
struct StreamSinkData {
  std::shared_ptr<Dictations> dictations;
  std::string stream_url;
  std::chrono::steady_clock::time_point start_clock;
  std::uint64_t id = 0;
};
void on_stream_event(const StreamSinkData& sink, const StreamEvent& event);

StreamUpdate copy_failure_fields(StreamUpdate update, const StreamError& error);
StreamUpdate stream_update_payload(std::uint64_t id, const StreamEvent& event);
std::string stream_update_json(const StreamUpdate& update);
// The log line of one session event; never the dictated text.
std::string stream_event_log_line(std::uint64_t id, std::chrono::steady_clock::duration elapsed,
                                  const StreamEvent& event);

}  // namespace qm
