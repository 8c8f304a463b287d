#include "stream_link.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <sys/eventfd.h>

#include <stdexcept>


namespace qm {
namespace stream_link {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// How long an ended session may spend closing politely before its socket is
// simply closed.
constexpr auto kCloseLimit = std::chrono::seconds(2);

SteadyTime now() { return std::chrono::steady_clock::now(); }

// The streaming sessions run on a thread of their own. A frame then costs
// one wake-up of that thread; on the runtime's shared workers the command,
// the write and its completion were relayed between threads, several
// wake-ups per frame. Started on first use and never stopped.
asio::io_context& stream_io_context() {
  static asio::io_context* context = [] {
    auto* io = new asio::io_context(1);
    static auto work = asio::make_work_guard(*io);
    auto started = start_detached_thread("stream-io", [io] {
      // A failing completion is reported by its guard; the loop goes on.
      while (!run_guarded([io] { io->run(); })) {
      }
    });
    if (!started) throw std::runtime_error(started.error());
    return io;
  }();
  return *context;
}

// The session's command bell. Without one (no descriptor left), commands
// are posted to the strand instead.
int make_command_bell() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

}  // namespace

Driver::Driver(Strand strand, SessionArgs args)
    : strand_(std::move(strand)),
      deadline_timer_(strand_),
      close_timer_(strand_),
      commands_ready_(strand_),
      config_(std::move(args.config)),
      target_(std::move(args.target)),
      hotwords_(std::move(args.hotwords)),
      sink_(std::move(args.sink)),
      channel_(std::move(args.channel)) {
  if (const int bell = make_command_bell(); bell >= 0) commands_ready_.assign(bell);
}

void Driver::start() {
  asio::post(strand_, [self = shared_from_this()] { self->guarded([&] { self->run(); }); });
}

void Driver::send(OutgoingFrame kind, std::string bytes) {
  outbound_.push_back({kind, std::move(bytes)});
  write_next();
}

std::size_t Driver::frames_waiting() const {
  std::size_t audio = 0;
  for (std::size_t i = writing_ ? 1 : 0; i < outbound_.size(); ++i)
    if (outbound_[i].kind == OutgoingFrame::audio) ++audio;
  return audio + channel_->waiting();
}

void Driver::run() {
  session_.emplace(config_, std::move(target_), std::move(hotwords_), sink_, *this, now());
  if (!session_->target()) {
    listen_for_commands();
    after_event();
    return;
  }
  // The connection has connect_timeout from now, resolution and TLS included.
  deadline_timer_.expires_after(config_.connect_timeout);
  deadline_timer_.async_wait([self = shared_from_this()](const error_code& error) {
    if (error) return;
    self->guarded([&] {
      if (!self->session_->connecting()) return;
      self->session_->on_connect_timeout(now());
      self->close_now();
      self->listen_for_commands();
      self->after_event();
    });
  });
  connect(*session_->target());
}

void Driver::connected(std::optional<std::string> failure) {
  guarded([&] {
    if (!session_->connecting()) return;  // timed out meanwhile
    deadline_timer_.cancel();
    if (failure) {
      close_now();
      session_->on_connect_failed(*failure, now());
    } else {
      link_up_ = true;
      session_->on_connected(now());
      read();
    }
    listen_for_commands();
    after_event();
  });
}

void Driver::written(std::optional<std::string> failure) {
  guarded([&] {
    writing_ = false;
    const OutgoingFrame kind = outbound_.front().kind;
    outbound_.pop_front();
    if (failure) {
      link_broken_ = true;
      outbound_.clear();
    }
    session_->on_sent(kind, failure, write_began_, now());
    write_next();
    after_event();
  });
}

void Driver::received_text(std::string frame) {
  guarded([&] {
    if (session_->ended()) return;
    session_->on_server_text(frame, now());
    if (!session_->ended()) read();
    after_event();
  });
}

void Driver::received_binary() {
  guarded([&] {
    if (session_->ended()) return;
    session_->on_server_binary(now());
    if (!session_->ended()) read();
    after_event();
  });
}

void Driver::read_ended(std::optional<std::string> failure) {
  guarded([&] {
    if (session_->ended()) return;
    if (failure) session_->on_read_error(*failure, now());
    else session_->on_server_closed(now());
    after_event();
  });
}

void Driver::closed() {
  guarded([&] {
    close_timer_.cancel();
    close_now();
  });
}

// The channel keeps the session alive while it listens, so that a session
// with nothing else pending still hears its Finish or Cancel; the session
// lets go at its end (close_receiving). The descriptor is closed only with
// the session, so a late ring never reaches a reused descriptor.
void Driver::listen_for_commands() {
  if (!commands_ready_.is_open()) {
    channel_->listen([self = shared_from_this()] {
      asio::post(self->strand_, [self] { self->guarded([&] { self->take_commands(); }); });
    });
    return;
  }
  wait_for_commands();
  channel_->listen([self = shared_from_this()] { ::eventfd_write(self->commands_ready_.native_handle(), 1); });
}

void Driver::wait_for_commands() {
  commands_ready_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const error_code& error) {
    if (error) return;
    self->guarded([&] {
      if (self->session_->ended()) return;
      eventfd_t rings = 0;
      ::eventfd_read(self->commands_ready_.native_handle(), &rings);
      // Listening again first: a fault in taking these commands must not
      // deafen the session to the next ones. Its end cancels the wait.
      self->wait_for_commands();
      self->take_commands();
    });
  });
}

void Driver::take_commands() {
  if (session_->ended()) return;
  auto taken = channel_->take();
  for (auto& command : taken.commands) {
    if (!session_->reading_commands()) break;
    session_->on_command(std::move(command), now());
  }
  if (taken.senders_gone && session_->reading_commands()) session_->on_commands_closed(now());
  after_event();
}

void Driver::write_next() {
  if (writing_ || outbound_.empty() || link_broken_) return;
  writing_ = true;
  write_began_ = now();
  write(outbound_.front());
}

// After each event: follow the session's deadline, or wind down once it ended.
void Driver::after_event() {
  if (session_->ended()) {
    wind_down();
    return;
  }
  if (session_->connecting()) return;  // the connect limit is armed
  const auto due = session_->deadline();
  if (due == armed_deadline_) return;
  armed_deadline_ = due;
  if (!due) {
    deadline_timer_.cancel();
    return;
  }
  deadline_timer_.expires_at(*due);
  deadline_timer_.async_wait([self = shared_from_this()](const error_code& error) {
    if (error) return;
    self->guarded([&] {
      self->armed_deadline_.reset();
      if (self->session_->ended()) return;
      self->session_->on_deadline(now());
      self->after_event();
    });
  });
}

// The session has reported Done or Cancelled: later commands are dropped,
// queued audio is pointless, a queued "cancel" still goes out, and the
// socket is closed within kCloseLimit whatever the peer does.
void Driver::wind_down() {
  if (winding_down_) {
    if (!writing_ && !closing_) begin_close();
    return;
  }
  winding_down_ = true;
  channel_->close_receiving();
  deadline_timer_.cancel();
  error_code ignored;
  commands_ready_.cancel(ignored);
  std::erase_if(outbound_, [first = writing_ ? &outbound_.front() : nullptr](const Outgoing& frame) {
    return frame.kind == OutgoingFrame::audio && &frame != first;
  });
  close_timer_.expires_after(kCloseLimit);
  close_timer_.async_wait([self = shared_from_this()](const error_code& error) {
    if (!error) self->guarded([&] { self->close_now(); });
  });
  if (!writing_) begin_close();
}

void Driver::begin_close() {
  closing_ = true;
  if (link_up_ && !link_broken_) close_politely();
  else closed();
}

}  // namespace stream_link

StreamSender spawn_stream_session(StreamConfig config, std::vector<std::string> hotwords, StreamSink sink) {
  auto channel = std::make_shared<StreamCommandChannel>();
  auto target = parse_stream_url(config.url);
  const bool secure = target && target->secure;
  stream_link::SessionArgs args{std::move(config), std::move(target), std::move(hotwords),
                                std::make_shared<const StreamSink>(std::move(sink)), channel};
  auto strand = boost::asio::make_strand(stream_link::stream_io_context());
  auto driver = secure ? stream_link::make_tls_driver(std::move(strand), std::move(args))
                       : stream_link::make_plain_driver(std::move(strand), std::move(args));
  driver->start();
  return StreamSender(std::move(channel));
}

}  // namespace qm
