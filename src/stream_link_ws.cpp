// The WebSocket over plain TCP (only ever to this machine).
#include "stream_link_transport.hpp"

namespace qm::stream_link {
namespace {

// Security policy for plain TCP: the WebSocket stream is built on the strand alone, the step
// between connecting and upgrading continues at once without failure, and no read error is taken
// for a truncated close.
struct PlainTcp {
  using Transport = boost::beast::tcp_stream;

  boost::beast::websocket::stream<Transport> make_stream(Strand strand) {
    return boost::beast::websocket::stream<Transport>(strand);
  }
  template <class Stream, class Then>
  void handshake(Stream&, const StreamTarget&, Then then) {
    then(std::nullopt);
  }
  static bool is_truncation(const boost::system::error_code&) { return false; }
};

}  // namespace

std::shared_ptr<Driver> make_plain_driver(Strand strand, SessionArgs args) {
  return std::make_shared<WebSocketDriver<PlainTcp>>(std::move(strand), std::move(args));
}

}  // namespace qm::stream_link
