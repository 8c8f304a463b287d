#pragma once
// The inside of a streaming session, apart from the network, so that its
// rules (deadlines, the first failure, Done or Cancelled exactly once) run the
// same against a real WebSocket and against a test's scripted link.
//
// The driver (stream_link.cpp) owns the connection, feeds the session what
// happens, and carries out the frames it asks for. All calls come from one
// strand; times are passed in so that tests set them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream.hpp"

namespace qm {

using SteadyTime = std::chrono::steady_clock::time_point;

// The unbounded command channel between the controller and one session.
class StreamCommandChannel {
 public:
  // Sending side. False when the session has ended (the command is dropped).
  bool push(StreamCommand command);
  void close_sending();  // the last sender is gone
  bool receiver_open() const;

  // Receiving side. Once listening, `wake` is called (on the pushing thread)
  // when commands or the closing wait to be taken and no wake is pending.
  void listen(std::function<void()> wake);
  struct Taken {
    std::deque<StreamCommand> commands;
    bool senders_gone = false;  // after these commands
  };
  Taken take();
  void close_receiving();   // the session has ended: later pushes are dropped
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::deque<StreamCommand> queue_;
  std::function<void()> wake_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  bool wake_pending_ = false;
};

enum class OutgoingFrame { start, audio, finish, cancel };

// What the session asks of its connection.
class StreamLink {
 public:
  virtual ~StreamLink() = default;
  // Queues one frame (text for control messages, binary for audio); frames go
  // out in order and each completion comes back through on_sent.
  virtual void send(OutgoingFrame kind, std::string bytes) = 0;
  // Audio not yet written plus commands not yet read: how far sending lags.
  virtual std::size_t frames_waiting() const = 0;
};

class StreamSession {
 public:
  // `target` is the configured address as parse_stream_url gave it: the
  // session connects to exactly that, or reports its error and drains.
  StreamSession(StreamConfig config, std::expected<StreamTarget, StreamError> target,
                std::vector<std::string> hotwords, std::shared_ptr<const StreamSink> sink, StreamLink& link,
                SteadyTime session_start);

  // The checked address to connect to; none when the check failed.
  const std::optional<StreamTarget>& target() const { return target_; }

  void on_connected(SteadyTime now);
  void on_connect_timeout(SteadyTime now);
  void on_connect_failed(std::string_view description, SteadyTime now);
  void on_server_text(std::string_view frame, SteadyTime now);
  void on_server_binary(SteadyTime now);
  void on_server_closed(SteadyTime now);
  void on_read_error(std::string_view description, SteadyTime now);
  void on_command(StreamCommand command, SteadyTime now);
  void on_commands_closed(SteadyTime now);
  // A queued frame whose write began at `began` was written, or failed with `failure`.
  void on_sent(OutgoingFrame kind, const std::optional<std::string>& failure, SteadyTime began, SteadyTime now);
  void on_deadline(SteadyTime now);

  // The instant at which on_deadline is due, if any.
  std::optional<SteadyTime> deadline() const;
  bool connecting() const { return phase_ == Phase::connecting; }
  bool reading_server() const { return phase_ == Phase::live && reading_server_; }
  bool reading_commands() const;
  bool ended() const { return phase_ == Phase::ended; }

 private:
  enum class Phase { connecting, live, draining, ended };

  bool record_failure(StreamError error);
  // Records a failure in the main loop; after Finish that ends the session.
  void fail(StreamError error);
  void deliver_result();
  void cancel();
  void emit(StreamEvent event) const;
  void handle_server_message(ServerMessage message, SteadyTime now);
  void handle_finish(SteadyTime now);
  void after_audio_frame(const std::optional<std::string>& failure, SteadyTime began, SteadyTime now);

  StreamConfig config_;
  std::vector<std::string> hotwords_;
  std::shared_ptr<const StreamSink> sink_;
  StreamLink& link_;
  std::optional<StreamTarget> target_;

  Phase phase_ = Phase::connecting;
  StreamOutcome outcome_;
  SteadyTime session_start_;
  SteadyTime ready_deadline_;
  std::optional<SteadyTime> finish_at_;
  std::optional<SteadyTime> final_deadline_;
  std::optional<SteadyTime> last_text_at_;
  std::uint64_t samples_sent_ = 0;     // audio handed to the link
  std::uint64_t samples_written_ = 0;  // of it, written to the connection
  std::uint64_t samples_queued_ = 0;   // of it, not yet written
  std::deque<std::size_t> queued_frames_;  // samples per frame not yet written, oldest first
  bool queue_full_logged_ = false;
  std::uint64_t frames_sent_ = 0;
  bool ready_seen_ = false;
  bool finish_requested_ = false;
  bool reading_server_ = true;
  bool reading_commands_ = true;
};

}  // namespace qm
