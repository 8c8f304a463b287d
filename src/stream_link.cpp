// The network side of a streaming session: a WebSocket over TCP, or over TLS
// with the peer's certificate and host name checked, driven with Beast on the
// runtime's io_context. Every read, write and timer completes on the
// session's strand, so a write that never completes (a dead link, a full
// socket buffer) holds up nothing but itself: deadlines, server frames and
// commands are handled meanwhile.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "runtime.hpp"
#include "runtime_asio.hpp"
#include "stream_session.hpp"
#include "threads.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using boost::system::error_code;

// How long an ended session may spend closing politely before its socket is
// simply closed.
constexpr auto kCloseLimit = std::chrono::seconds(2);
// Server messages are small JSON objects; anything near this is not one.
constexpr std::size_t kMaxServerMessage = 1 << 20;

SteadyTime now() { return std::chrono::steady_clock::now(); }

bool is_ip_address(const std::string& host) {
  error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

// The Host header: the checked host and port, IPv6 in brackets.
std::string host_header(const StreamTarget& target) {
  if (target.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", target.host, target.port);
  return fmt::format("{}:{}", target.host, target.port);
}

// Everything but the transport: the session's rules, its timers, the command
// channel and the queue of outgoing frames.
class Driver : public StreamLink, public std::enable_shared_from_this<Driver> {
 public:
  Driver(Strand strand, StreamConfig config, std::expected<StreamTarget, StreamError> target,
         std::vector<std::string> hotwords, std::shared_ptr<const StreamSink> sink,
         std::shared_ptr<StreamCommandChannel> channel)
      : strand_(std::move(strand)),
        deadline_timer_(strand_),
        close_timer_(strand_),
        config_(std::move(config)),
        target_(std::move(target)),
        hotwords_(std::move(hotwords)),
        sink_(std::move(sink)),
        channel_(std::move(channel)) {}

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->guarded([&] { self->run(); }); });
  }

  void send(OutgoingFrame kind, std::string bytes) override {
    outbound_.push_back({kind, std::move(bytes)});
    if (!writing_) write_next();
  }

  std::size_t frames_waiting() const override {
    std::size_t audio = 0;
    for (std::size_t i = writing_ ? 1 : 0; i < outbound_.size(); ++i)
      if (outbound_[i].kind == OutgoingFrame::audio) ++audio;
    return audio + channel_->waiting();
  }

 protected:
  struct Outgoing {
    OutgoingFrame kind;
    std::string bytes;
  };

  // The transport: connect and upgrade, one write at a time, a read loop,
  // a polite close, and closing the socket outright.
  virtual void connect(const StreamTarget& target) = 0;
  virtual void write(const Outgoing& frame) = 0;
  virtual void read() = 0;
  virtual void close_politely() = 0;
  virtual void close_now() = 0;

  // Completions from the transport, on the strand.
  void connected(std::optional<std::string> failure) {
    guarded([&] {
      if (!session_->connecting()) return;  // timed out meanwhile
      deadline_timer_.cancel();
      if (failure) {
        close_now();
        session_->on_connect_failed(*failure, now());
        listen_for_commands();
      } else {
        link_up_ = true;
        session_->on_connected(now());
        read();
        listen_for_commands();
      }
      after_event();
    });
  }

  void written(const error_code& error) {
    guarded([&] {
      writing_ = false;
      const OutgoingFrame kind = outbound_.front().kind;
      outbound_.pop_front();
      if (error) {
        link_broken_ = true;
        outbound_.clear();
        session_->on_sent(kind, error.message(), write_began_, now());
      } else {
        session_->on_sent(kind, std::nullopt, write_began_, now());
        write_next();
      }
      after_event();
    });
  }

  // `frame` holds a whole message when there is no error.
  void received(const error_code& error, bool text, beast::flat_buffer& frame) {
    guarded([&] {
      if (session_->ended()) return;
      if (error == websocket::error::closed || error == asio::error::eof || error == ssl::error::stream_truncated) {
        session_->on_server_closed(now());
      } else if (error) {
        session_->on_read_error(error.message(), now());
      } else if (text) {
        session_->on_server_text(beast::buffers_to_string(frame.data()), now());
      } else {
        session_->on_server_binary(now());
      }
      frame.consume(frame.size());
      if (!error && !session_->ended()) read();
      after_event();
    });
  }

  void closed() {
    guarded([&] {
      close_timer_.cancel();
      close_now();
    });
  }

  template <class Body>
  void guarded(Body&& body) {
    run_guarded(std::forward<Body>(body));
  }

  Strand strand_;
  const StreamConfig& config() const { return config_; }

 private:
  void run() {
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

  // The channel keeps the session alive while it listens, so that a session
  // with nothing else pending still hears its Finish or Cancel; the session
  // lets go at its end (close_receiving).
  void listen_for_commands() {
    channel_->listen([self = shared_from_this()] {
      asio::post(self->strand_, [self] { self->guarded([&] { self->take_commands(); }); });
    });
  }

  void take_commands() {
    if (session_->ended()) return;
    auto taken = channel_->take();
    for (auto& command : taken.commands) {
      if (!session_->reading_commands()) break;
      session_->on_command(std::move(command), now());
    }
    if (taken.senders_gone && session_->reading_commands()) session_->on_commands_closed(now());
    after_event();
  }

  void write_next() {
    if (writing_ || outbound_.empty() || link_broken_) return;
    writing_ = true;
    write_began_ = now();
    write(outbound_.front());
  }

  // After each event: follow the session's deadline, or wind down once it ended.
  void after_event() {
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
  void wind_down() {
    if (winding_down_) {
      if (!writing_ && !closing_) begin_close();
      return;
    }
    winding_down_ = true;
    channel_->close_receiving();
    deadline_timer_.cancel();
    std::erase_if(outbound_, [first = writing_ ? &outbound_.front() : nullptr](const Outgoing& frame) {
      return frame.kind == OutgoingFrame::audio && &frame != first;
    });
    close_timer_.expires_after(kCloseLimit);
    close_timer_.async_wait([self = shared_from_this()](const error_code& error) {
      if (!error) self->guarded([&] { self->close_now(); });
    });
    if (!writing_) begin_close();
  }

  void begin_close() {
    closing_ = true;
    if (link_up_ && !link_broken_) close_politely();
    else closed();
  }

  asio::steady_timer deadline_timer_;  // the connect limit, then the session's deadline
  asio::steady_timer close_timer_;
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

// The OpenSSL reason a certificate was refused, when it was.
std::optional<std::string> certificate_problem(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return std::nullopt;
  return fmt::format("the server's certificate was refused ({})", X509_verify_cert_error_string(result));
}

template <class Transport>
class Connection final : public Driver {
 public:
  static constexpr bool kSecure = !std::is_same_v<Transport, beast::tcp_stream>;

  template <class... Args>
  explicit Connection(Strand strand, Args&&... args)
      : Driver(strand, std::forward<Args>(args)...),
        tls_(ssl::context::tls_client),
        resolver_(strand),
        ws_(make_stream(strand)) {}

 private:
  websocket::stream<Transport> make_stream(Strand strand) {
    if constexpr (kSecure) {
      // Peer verification against the system's trust store, which OpenSSL
      // lets SSL_CERT_FILE / SSL_CERT_DIR replace.
      tls_.set_default_verify_paths();
      tls_.set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
      return websocket::stream<Transport>(strand, tls_);
    } else {
      return websocket::stream<Transport>(strand);
    }
  }

  std::shared_ptr<Connection> self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  void connect(const StreamTarget& target) override {
    peer_ = target;
    resolver_.async_resolve(target.host, target.port,
                            [self = self()](const error_code& error, const tcp::resolver::results_type& results) {
                              if (error) return self->connected(error.message());
                              self->open_socket(results);
                            });
  }

  void open_socket(const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = self()](const error_code& error, const tcp::endpoint&) {
          if (error) return self->connected(error.message());
          error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
          if constexpr (kSecure) self->secure();
          else self->upgrade();
        });
  }

  void secure() {
    if constexpr (kSecure) {
      SSL* ssl = ws_.next_layer().native_handle();
      if (is_ip_address(peer_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer_.host.c_str());
      } else {
        // SNI carries names only, never addresses.
        SSL_set_tlsext_host_name(ssl, peer_.host.c_str());
        SSL_set1_host(ssl, peer_.host.c_str());
      }
      ws_.next_layer().async_handshake(ssl::stream_base::client, [self = self()](const error_code& error) {
        if (error) {
          auto problem = certificate_problem(self->ws_.next_layer().native_handle());
          return self->connected(problem ? *problem : error.message());
        }
        self->upgrade();
      });
    }
  }

  void upgrade() {
    // Our own deadlines govern; the upgrade request carries no extra headers.
    ws_.set_option(websocket::stream_base::timeout{config().connect_timeout, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ws_.read_message_max(kMaxServerMessage);
    ws_.auto_fragment(false);
    ws_.async_handshake(upgrade_response_, host_header(peer_), peer_.target,
                        [self = self()](const error_code& error) {
                          if (!error) return self->connected(std::nullopt);
                          if (error == websocket::error::upgrade_declined)
                            return self->connected(fmt::format("the server refused the WebSocket upgrade (HTTP {})",
                                                               self->upgrade_response_.result_int()));
                          self->connected(error.message());
                        });
  }

  void write(const Outgoing& frame) override {
    ws_.text(frame.kind != OutgoingFrame::audio);
    ws_.async_write(asio::buffer(frame.bytes),
                    [self = self()](const error_code& error, std::size_t) { self->written(error); });
  }

  void read() override {
    ws_.async_read(incoming_, [self = self()](const error_code& error, std::size_t) {
      self->received(error, self->ws_.got_text(), self->incoming_);
    });
  }

  void close_politely() override {
    ws_.async_close(websocket::close_code::normal, [self = self()](const error_code&) { self->closed(); });
  }

  void close_now() override {
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  ssl::context tls_;
  tcp::resolver resolver_;
  websocket::stream<Transport> ws_;
  StreamTarget peer_;
  websocket::response_type upgrade_response_;
  beast::flat_buffer incoming_;
};

}  // namespace

StreamSender spawn_stream_session(StreamConfig config, std::vector<std::string> hotwords, StreamSink sink) {
  auto channel = std::make_shared<StreamCommandChannel>();
  auto target = parse_stream_url(config.url);
  Strand strand = asio::make_strand(runtime_io_context(runtime()));
  auto shared_sink = std::make_shared<const StreamSink>(std::move(sink));
  std::shared_ptr<Driver> driver;
  if (target && target->secure) {
    driver = std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
        strand, std::move(config), std::move(target), std::move(hotwords), std::move(shared_sink), channel);
  } else {
    driver = std::make_shared<Connection<beast::tcp_stream>>(strand, std::move(config), std::move(target),
                                                             std::move(hotwords), std::move(shared_sink), channel);
  }
  driver->start();
  return StreamSender(std::move(channel));
}

}  // namespace qm
