#pragma once
// The network side of a streaming session, without the transport: the
// session's rules, its timers, the command channel and the queue of outgoing
// frames, on one strand of the runtime. Every read, write and timer completes
// on that strand, so a write that never completes (a dead link, a full socket
// buffer) holds up nothing but itself: deadlines, server frames and commands
// are handled meanwhile.
//
// The transports (a WebSocket over TCP, or over TLS) live in their own files
// because Beast is heavy to compile. Include this header only from the stream
// module's .cpp files: it brings in Asio.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "stream_session.hpp"
#include "threads.hpp"

namespace qm::stream_link {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct SessionArgs {
  StreamConfig config;
  std::expected<StreamTarget, StreamError> target;
  std::vector<std::string> hotwords;
  std::shared_ptr<const StreamSink> sink;
  std::shared_ptr<StreamCommandChannel> channel;
};

class Driver : public StreamLink, public std::enable_shared_from_this<Driver> {
 public:
  Driver(Strand strand, SessionArgs args);
  // Runs the session on its strand.
  void start();

  void send(OutgoingFrame kind, std::string bytes) override;
  std::size_t frames_waiting() const override;

 protected:
  struct Outgoing {
    OutgoingFrame kind;
    std::string bytes;
  };

  // The transport: connect and upgrade, one write at a time, a read loop,
  // a polite close, and closing the socket outright. Each reports back
  // through the completions below.
  virtual void connect(const StreamTarget& target) = 0;
  virtual void write(const Outgoing& frame) = 0;
  virtual void read() = 0;
  virtual void close_politely() = 0;
  virtual void close_now() = 0;

  // Completions from the transport, on the strand.
  void connected(std::optional<std::string> failure);
  void written(std::optional<std::string> failure);
  void received_text(std::string frame);
  void received_binary();
  // The read loop ended: the server closed the connection (no failure), or reading failed.
  void read_ended(std::optional<std::string> failure);
  void closed();

  // Runs a completion so that a fault in it becomes a crash report.
  template <class Body>
  void guarded(Body&& body) {
    run_guarded(std::forward<Body>(body));
  }

  const StreamConfig& config() const { return config_; }
  Strand strand_;

 private:
  void run();
  void listen_for_commands();
  void wait_for_commands();
  void take_commands();
  void write_next();
  void after_event();
  void wind_down();
  void begin_close();

  boost::asio::steady_timer deadline_timer_;  // the connect limit, then the session's deadline
  boost::asio::steady_timer close_timer_;
  // Rung by the controller's thread when commands wait: a write to an
  // eventfd that this session's strand watches wakes the stream thread once
  // and takes no lock of the runtime's.
  boost::asio::posix::stream_descriptor commands_ready_;
  StreamConfig config_;
  std::expected<StreamTarget, StreamError> target_;
  std::vector<std::string> hotwords_;
  std::shared_ptr<const StreamSink> sink_;
  std::shared_ptr<StreamCommandChannel> channel_;
  std::optional<StreamSession> session_;
  std::optional<SteadyTime> armed_deadline_;
  std::deque<Outgoing> outbound_;
  bool writing_ = false;
  SteadyTime write_began_;
  bool link_up_ = false;
  bool link_broken_ = false;
  bool winding_down_ = false;
  bool closing_ = false;
};

// The WebSocket transports, each in its own translation unit.
std::shared_ptr<Driver> make_plain_driver(Strand strand, SessionArgs args);
std::shared_ptr<Driver> make_tls_driver(Strand strand, SessionArgs args);

}  // namespace qm::stream_link
