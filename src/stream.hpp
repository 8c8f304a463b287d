#pragma once
// Streaming transcription: one session per dictation carries the audio to the
// transcription server over a WebSocket and reports ready, live and final text.
//
// The controller starts a session with spawn_stream_session, feeds it through
// the returned StreamSender (pushing never blocks) and hears from it only
// through its sink, which the session calls on its own runtime task. Every
// session ends with exactly one StreamDone or StreamCancelled; before it come
// any number of StreamReady and StreamPartial and at most one StreamFailed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// Codes: "bad_url", "insecure_url", "connect", "timeout", "connection",
// "protocol", or the code of the server's "error" message ("unknown" when it
// gave none). The message is a sentence for people.
struct StreamError {
  std::string code;
  std::string message;
  bool operator==(const StreamError&) const = default;
};

// Latencies of one dictation in whole milliseconds; each absent until measured.
struct Timings {
  std::optional<std::uint64_t> ready_ms;          // session start -> latest "ready"
  std::optional<std::uint64_t> first_partial_ms;  // session start -> first non-empty "partial"
  std::optional<std::uint64_t> finish_ms;         // handling of Finish -> "final"
  bool operator==(const Timings&) const = default;
};

struct StreamConfig {
  std::string url;
  std::string language = "fa-IR";
  std::optional<std::string> token;
  // Limit for the connection, and for "ready" counted from the session's start.
  std::chrono::milliseconds connect_timeout{5000};
  // After Finish the session waits
  // min(final_base + final_per_audio_second x seconds of audio sent, final_max).
  std::chrono::milliseconds final_base{4000};
  std::chrono::milliseconds final_per_audio_second{250};
  std::chrono::milliseconds final_max{20000};
};

// What the controller sends into a session, in this order.
struct StreamAudio {
  std::vector<std::int16_t> samples;  // 16 kHz mono
};
struct StreamFinish {};
struct StreamCancel {};
using StreamCommand = std::variant<StreamAudio, StreamFinish, StreamCancel>;

struct StreamOutcome {
  Timings timings;
  std::string text;                  // trimmed of white space
  std::optional<StreamError> error;  // the session's first failure
};

// What a session reports to its sink.
struct StreamReady {};
struct StreamPartial {
  std::string text;
};
struct StreamFailed {
  StreamError error;
};
struct StreamDone {
  StreamOutcome outcome;
};
struct StreamCancelled {};
using StreamEvent = std::variant<StreamReady, StreamPartial, StreamFailed, StreamDone, StreamCancelled>;
using StreamSink = std::function<void(StreamEvent)>;

class StreamCommandChannel;

// The sending end of a session's command channel. Copies share one end; when
// the last copy is dropped the channel closes, which the session takes as
// Cancel (or, after Finish, as "no more commands").
class StreamSender {
 public:
  explicit StreamSender(std::shared_ptr<StreamCommandChannel> channel);
  // Queues the command without waiting. False, and the command is dropped,
  // once the session has ended.
  bool send(StreamCommand command) const;
  bool is_open() const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

// Starts a session on the process runtime and returns its command sender.
// Never fails: every problem reaches the sink.
StreamSender spawn_stream_session(StreamConfig config, std::vector<std::string> hotwords, StreamSink sink);

// Hands one audio block to the session; dropped silently when it has ended.
void send_stream_audio(const StreamSender& sender, std::vector<std::int16_t> block);

// --- the wire protocol ---

// Where a checked address leads: the connection uses exactly these parts.
struct StreamTarget {
  bool secure = false;  // wss
  std::string host;     // without IPv6 brackets
  std::string port;     // the address's port, or 80/443
  std::string target;   // path and query for the upgrade request
};

// Parses and checks a configured address: ws only to this machine
// (is_loopback_host); wss anywhere; anything else refused with "bad_url" or
// "insecure_url".
std::expected<StreamTarget, StreamError> parse_stream_url(std::string_view address);
std::optional<StreamError> check_stream_url(std::string_view address);

// The host with every leading and trailing "[" and "]" removed.
std::string trim_host_brackets(std::string_view host);

// The address as it may be shown or logged: whatever stands between its
// scheme's "://" (or its start, without a scheme) and its last "@" (user
// info, with a password that may hold any character, "://" too) shown as
// "…@", and no query or fragment (either may carry a token).
std::string redact_address(std::string_view address);

struct ClientMessage {
  std::string type;  // "start", "finish" or "cancel"
  std::optional<std::uint32_t> version;
  std::optional<std::string> language;
  std::vector<std::string> hotwords;  // left out when empty
  std::optional<std::string> token;
  std::optional<std::string> client;

  static ClientMessage start(std::string language, std::vector<std::string> hotwords,
                             std::optional<std::string> token);
  static ClientMessage finish();
  static ClientMessage cancel();
};

// One compact JSON object, keys in protocol order, absent values left out.
std::string serialize_client_message(const ClientMessage& message);

struct ServerMessage {
  std::string type;  // "ready", "partial", "final", "error" or anything the server sent
  std::optional<std::string> text;
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// Strict: exactly one JSON object, "type" required, no key given twice.
std::expected<ServerMessage, std::string> parse_server_message(std::string_view text);

// An audio block as one binary frame: 2 bytes per sample, little-endian, no header.
std::string encode_audio_frame(std::span<const std::int16_t> samples);

}  // namespace qm
