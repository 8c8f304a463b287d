#pragma once
// A streaming session's WebSocket transport with Beast, over any stream that
// Beast's WebSocket takes: plain TCP or TLS. Each transport is instantiated
// in its own translation unit (stream_link_ws.cpp, stream_link_wss.cpp) to
// keep compile times and memory in bounds. Include from those only.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "stream_link.hpp"

namespace qm::stream_link {

// Server messages are small JSON objects; anything near this is not one.
inline constexpr std::size_t kMaxServerMessage = 1 << 20;

// The Host header: the checked host and port, IPv6 in brackets.
inline std::string host_header(const StreamTarget& target) {
  if (target.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", target.host, target.port);
  return fmt::format("{}:{}", target.host, target.port);
}

// `Security` makes the WebSocket stream and runs the step between the TCP
// connection and the upgrade (nothing for plain TCP, the TLS handshake for
// TLS); it also says whether an error means the server closed the stream.
template <class Security>
class WebSocketDriver final : public Driver {
 public:
  using Transport = typename Security::Transport;

  WebSocketDriver(Strand strand, SessionArgs args)
      : Driver(strand, std::move(args)), resolver_(strand), ws_(security_.make_stream(strand)) {}

 private:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  std::shared_ptr<WebSocketDriver> self() { return std::static_pointer_cast<WebSocketDriver>(shared_from_this()); }

  void connect(const StreamTarget& target) override {
    peer_ = target;
    resolver_.async_resolve(target.host, target.port,
                            [self = self()](const error_code& error, const tcp::resolver::results_type& results) {
                              if (error) return self->connected(error.message());
                              self->open_socket(results);
                            });
  }

  void open_socket(const tcp::resolver::results_type& results) {
    boost::beast::get_lowest_layer(ws_).async_connect(
        results, [self = self()](const error_code& error, const tcp::endpoint&) {
          if (error) return self->connected(error.message());
          error_code ignored;
          boost::beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
          self->security_.handshake(self->ws_, self->peer_, [self](std::optional<std::string> failure) {
            if (failure) return self->connected(std::move(failure));
            self->upgrade();
          });
        });
  }

  void upgrade() {
    namespace websocket = boost::beast::websocket;
    // Our own connect deadline governs the upgrade too (it closes the socket
    // when it fires); a second timer of Beast's could win the race under load
    // and turn a timeout into a connection failure. The upgrade request
    // carries no extra headers.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(boost::beast::http::field::user_agent); }));
    ws_.read_message_max(kMaxServerMessage);
    ws_.auto_fragment(false);
    ws_.async_handshake(upgrade_response_, host_header(peer_), peer_.target, [self = self()](const error_code& error) {
      if (!error) return self->connected(std::nullopt);
      if (error == websocket::error::upgrade_declined)
        return self->connected(fmt::format("the server refused the WebSocket upgrade (HTTP {})",
                                           self->upgrade_response_.result_int()));
      self->connected(error.message());
    });
  }

  void write(const Outgoing& frame) override {
    ws_.text(frame.kind != OutgoingFrame::audio);
    ws_.async_write(boost::asio::buffer(frame.bytes), [self = self()](const error_code& error, std::size_t) {
      self->written(error ? std::optional(error.message()) : std::nullopt);
    });
  }

  void read() override {
    ws_.async_read(incoming_, [self = self()](const error_code& error, std::size_t) {
      namespace websocket = boost::beast::websocket;
      if (error == websocket::error::closed || error == boost::asio::error::eof || Security::is_truncation(error)) {
        return self->read_ended(std::nullopt);
      }
      if (error) return self->read_ended(error.message());
      if (!self->ws_.got_text()) {
        self->incoming_.consume(self->incoming_.size());
        return self->received_binary();
      }
      std::string frame = boost::beast::buffers_to_string(self->incoming_.data());
      self->incoming_.consume(self->incoming_.size());
      self->received_text(std::move(frame));
    });
  }

  void close_politely() override {
    ws_.async_close(boost::beast::websocket::close_code::normal,
                    [self = self()](const error_code&) { self->closed(); });
  }

  void close_now() override {
    resolver_.cancel();
    error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Security security_;
  tcp::resolver resolver_;
  boost::beast::websocket::stream<Transport> ws_;
  StreamTarget peer_;
  boost::beast::websocket::response_type upgrade_response_;
  boost::beast::flat_buffer incoming_;
};

}  // namespace qm::stream_link
