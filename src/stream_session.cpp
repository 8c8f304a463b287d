/*
 * Keeps the rules of one streaming session apart from any transport: the driver reports each
 * connection step, server frame, command, finished write and expired timer through an on_ method
 * with the current time, and the session answers by queuing frames on its StreamLink and calling
 * the sink. Its phase runs from connecting to live, or to draining once the address was refused or
 * the connection failed, and becomes ended when Done or Cancelled is emitted. Only the first
 * failure is recorded and reported. The driver reads deadline() again after every call and rearms
 * its timer to match.
 */
#include "stream_session.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "platform/steady_clock.hpp"
#include "white_space.hpp"

namespace qm {
namespace {

constexpr double kSamplesPerSecond = 16'000.0;
// Progress is logged on every 200th audio frame written, and on any write slower than kSlowSend;
// for example frame 400 logs, and so does frame 401 if it took 600 ms.
constexpr std::uint64_t kFramesPerStallLog = 200;
constexpr auto kSlowSend = std::chrono::milliseconds(500);
// Audio queued but not yet written, at most: a take never holds more, so
// beyond this the link is dead and more would only fill memory.
constexpr std::uint64_t kMaxSamplesQueued = 60 * 16'000;

StreamError connection_problem(std::string_view description) {
  return {"connection", fmt::format("connection problem: {}", description)};
}

StreamError protocol_error(std::string_view what) {
  return {"protocol", fmt::format("unexpected message from the server: {}", what)};
}

}  // namespace

StreamSession::StreamSession(StreamConfig config, std::expected<StreamTarget, StreamError> target,
                             std::vector<std::string> hotwords, std::shared_ptr<const StreamSink> sink,
                             StreamLink& link, SteadyTime session_start)
    : config_(std::move(config)),
      hotwords_(std::move(hotwords)),
      sink_(std::move(sink)),
      link_(link),
      session_start_(session_start),
      ready_deadline_(session_start + config_.connect_timeout) {
  // A refused address starts in draining with its failure already reported: no connection is
  // tried, and the session only waits for Finish (Done carrying the error) or Cancel.
  if (target) {
    target_ = std::move(*target);
  } else {
    record_failure(std::move(target.error()));
    phase_ = Phase::draining;
  }
}

// While draining every command is read; while live, only until the senders are gone after Finish.
bool StreamSession::reading_commands() const {
  return phase_ == Phase::draining || (phase_ == Phase::live && reading_commands_);
}

// Before Finish the ready limit applies until the first "ready"; once Finish set the final
// deadline, that one replaces it; after a failure there is none.
std::optional<SteadyTime> StreamSession::deadline() const {
  if (phase_ != Phase::live || outcome_.error) return std::nullopt;
  if (final_deadline_) return final_deadline_;
  if (ready_seen_) return std::nullopt;
  return ready_deadline_;
}

// The hotwords are moved into the start message, which the phase check lets out only once.
void StreamSession::on_connected(SteadyTime) {
  if (phase_ != Phase::connecting) return;
  phase_ = Phase::live;
  // Audio follows at once: "ready" is not awaited.
  link_.send(OutgoingFrame::start, serialize_client_message(ClientMessage::start(
                                       config_.language, std::move(hotwords_), config_.token)));
}

void StreamSession::on_connect_timeout(SteadyTime) {
  if (phase_ != Phase::connecting) return;
  record_failure({"timeout", "the server did not answer in time"});
  phase_ = Phase::draining;
}

void StreamSession::on_connect_failed(std::string_view description, SteadyTime) {
  if (phase_ != Phase::connecting) return;
  record_failure({"connect", fmt::format("could not connect to the server: {}", description)});
  phase_ = Phase::draining;
}

void StreamSession::on_server_text(std::string_view frame, SteadyTime now) {
  if (!reading_server()) return;
  auto message = parse_server_message(frame);
  if (!message) {
    fail(protocol_error("not in the expected format"));
    return;
  }
  // After a failure, well-formed messages are ignored, so text and timings no longer change.
  if (outcome_.error) return;
  handle_server_message(std::move(*message), now);
}

void StreamSession::handle_server_message(ServerMessage message, SteadyTime now) {
  if (message.type == "ready") {
    ready_seen_ = true;
    // Each "ready" overwrites ready_ms, so it measures the latest one.
    outcome_.timings.ready_ms = platform::whole_ms_between(session_start_, now);
    emit(StreamReady{});
  } else if (message.type == "partial") {
    // A partial without text is ignored; an empty text still replaces the current text but is not
    // timed as the first partial.
    if (!message.text) return;
    if (!outcome_.timings.first_partial_ms && !message.text->empty())
      outcome_.timings.first_partial_ms = platform::whole_ms_between(session_start_, now);
    outcome_.text = *message.text;
    last_text_at_ = now;
    emit(StreamPartial{std::move(*message.text)});
  } else if (message.type == "final") {
    // A "final" that arrives before Finish still ends the session with its text, only without
    // finish_ms.
    if (finish_at_) outcome_.timings.finish_ms = platform::whole_ms_between(*finish_at_, now);
    outcome_.text = std::string(trim_white_space(message.text.value_or("")));
    deliver_result();
  } else if (message.type == "error") {
    fail({message.code.value_or("unknown"), message.message.value_or("")});
  } else {
    fail(protocol_error(message.type));
  }
}

void StreamSession::on_server_binary(SteadyTime) {
  if (reading_server()) fail(protocol_error("binary data"));
}

void StreamSession::on_server_closed(SteadyTime) {
  if (!reading_server()) return;
  reading_server_ = false;
  fail(connection_problem("the server closed the connection"));
}

void StreamSession::on_read_error(std::string_view description, SteadyTime) {
  if (!reading_server()) return;
  reading_server_ = false;
  fail(connection_problem(description));
}

void StreamSession::on_command(StreamCommand command, SteadyTime now) {
  // While draining audio is dropped; Finish yields Done with the recorded error, Cancel yields
  // Cancelled.
  if (phase_ == Phase::draining) {
    if (std::holds_alternative<StreamFinish>(command)) {
      deliver_result();
    } else if (std::holds_alternative<StreamCancel>(command)) {
      emit(StreamCancelled{});
      phase_ = Phase::ended;
    }
    return;
  }
  if (phase_ != Phase::live || !reading_commands_) return;

  if (auto* audio = std::get_if<StreamAudio>(&command)) {
    // Audio is dropped after a failure, after Finish, or when the block is empty.
    if (outcome_.error || finish_requested_ || audio->samples.empty()) return;
    // The limit is 960000 samples (60 s): with 950000 queued, a 16000-sample block would reach
    // 966000 and is dropped, and the single log line says 59 s.
    if (samples_queued_ + audio->samples.size() > kMaxSamplesQueued) {
      if (!queue_full_logged_)
        log_message(fmt::format("[stream] {:.0f} s of audio wait to be sent; later audio is dropped",
                                static_cast<double>(samples_queued_) / kSamplesPerSecond));
      queue_full_logged_ = true;
      return;
    }
    // samples_sent_ keeps every accepted block for the final wait, while samples_queued_ falls
    // again as writes complete; queued_frames_ keeps each block's size so after_audio_frame
    // subtracts it in write order.
    samples_sent_ += audio->samples.size();
    samples_queued_ += audio->samples.size();
    queued_frames_.push_back(audio->samples.size());
    link_.send(OutgoingFrame::audio, encode_audio_frame(audio->samples));
  } else if (std::holds_alternative<StreamFinish>(command)) {
    handle_finish(now);
  } else {
    cancel();
  }
}

void StreamSession::handle_finish(SteadyTime now) {
  // A second Finish is ignored; after a failure Finish delivers Done at once and sends nothing.
  if (finish_requested_) return;
  finish_requested_ = true;
  if (outcome_.error) {
    deliver_result();
    return;
  }
  finish_at_ = now;
  const double seconds_sent = static_cast<double>(samples_sent_) / kSamplesPerSecond;
  const auto per_second = std::chrono::duration<double, std::milli>(config_.final_per_audio_second);
  // With the defaults, 30 s of audio gives 4000 + 250 x 30 = 11500 ms; 80 s would give 24000 ms,
  // capped at 20000.
  auto wait = std::chrono::duration<double, std::milli>(config_.final_base) + per_second * seconds_sent;
  if (wait > config_.final_max) wait = config_.final_max;
  final_deadline_ = now + std::chrono::duration_cast<SteadyTime::duration>(wait);
  link_.send(OutgoingFrame::finish, serialize_client_message(ClientMessage::finish()));
}

void StreamSession::cancel() {
  // Cancelled is emitted without waiting for the server; the cancel frame, left queued only when
  // no failure came first, still goes out while the driver winds down.
  if (!outcome_.error) link_.send(OutgoingFrame::cancel, serialize_client_message(ClientMessage::cancel()));
  emit(StreamCancelled{});
  phase_ = Phase::ended;
}

void StreamSession::on_commands_closed(SteadyTime) {
  // With the last sender gone, draining ends as Cancelled, a live session before Finish cancels,
  // and after Finish it stops reading commands and still awaits "final" or its deadline.
  if (phase_ == Phase::draining) {
    emit(StreamCancelled{});
    phase_ = Phase::ended;
  } else if (phase_ == Phase::live) {
    if (finish_requested_) reading_commands_ = false;
    else cancel();
  }
}

void StreamSession::on_sent(OutgoingFrame kind, const std::optional<std::string>& failure, SteadyTime began,
                            SteadyTime now) {
  if (phase_ != Phase::live) return;
  if (kind == OutgoingFrame::audio) {
    after_audio_frame(failure, began, now);
  } else if (failure && kind != OutgoingFrame::cancel) {
    fail(connection_problem(*failure));
  }
}

void StreamSession::after_audio_frame(const std::optional<std::string>& failure, SteadyTime began,
                                      SteadyTime now) {
  // The driver writes one frame at a time, so the front size belongs to this write; samples count
  // as written only on success.
  if (!queued_frames_.empty()) {
    samples_queued_ -= queued_frames_.front();
    if (!failure) samples_written_ += queued_frames_.front();
    queued_frames_.pop_front();
  }
  if (failure) fail(connection_problem(*failure));
  ++frames_sent_;
  const auto took = now - began;
  if (frames_sent_ % kFramesPerStallLog != 0 && took <= kSlowSend) return;
  const std::string server_text =
      last_text_at_ ? fmt::format("{:.1f} s ago", std::chrono::duration<double>(now - *last_text_at_).count())
                    : std::string("not yet");
  log_message(fmt::format("[stream] {:.0f} s of audio sent, {} frames waiting, last send took {} ms, server text {}",
                          static_cast<double>(samples_written_) / kSamplesPerSecond, link_.frames_waiting(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), server_text));
}

void StreamSession::on_deadline(SteadyTime now) {
  const auto due = deadline();
  // A timer may fire for a deadline since replaced or passed, so the current one is checked again.
  if (!due || now < *due) return;
  fail({"timeout", finish_requested_ ? "the server did not send the final text in time"
                                     : "the server did not answer in time"});
}

bool StreamSession::record_failure(StreamError error) {
  // Returns whether the failure was recorded: never a second one, nor any after the end.
  if (outcome_.error || phase_ == Phase::ended) return false;
  outcome_.error = error;
  emit(StreamFailed{std::move(error)});
  return true;
}

void StreamSession::fail(StreamError error) {
  // After Finish a failure ends the session at once with Done carrying it; before Finish the
  // session waits for Finish or Cancel.
  if (record_failure(std::move(error)) && finish_requested_) deliver_result();
}

void StreamSession::deliver_result() {
  // The text is trimmed again because the last partial, not a "final", may supply it.
  StreamOutcome outcome{outcome_.timings, std::string(trim_white_space(outcome_.text)), std::move(outcome_.error)};
  outcome_.error.reset();
  phase_ = Phase::ended;
  emit(StreamDone{std::move(outcome)});
}

// The sink runs synchronously, on the caller's thread, the driver's strand.
void StreamSession::emit(StreamEvent event) const { (*sink_)(std::move(event)); }

}  // namespace qm
