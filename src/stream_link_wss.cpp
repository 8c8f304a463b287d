// The WebSocket over TLS: the server's certificate is checked against the
// system's trust store (which OpenSSL lets SSL_CERT_FILE / SSL_CERT_DIR
// replace) and must name the host of the address; the host name goes out
// for SNI.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "stream_link_transport.hpp"

namespace qm::stream_link {
namespace {

namespace ssl = boost::asio::ssl;

bool is_ip_address(const std::string& host) {
  boost::system::error_code error;
  boost::asio::ip::make_address(host, error);
  return !error;
}

// The OpenSSL reason a certificate was refused, when it was.
std::optional<std::string> certificate_problem(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return std::nullopt;
  return fmt::format("the server's certificate was refused ({})", X509_verify_cert_error_string(result));
}

struct Tls {
  using Transport = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  Tls() : context(ssl::context::tls_client) {
    context.set_default_verify_paths();
    context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  }

  boost::beast::websocket::stream<Transport> make_stream(Strand strand) {
    return boost::beast::websocket::stream<Transport>(strand, context);
  }

  template <class Stream, class Then>
  void handshake(Stream& ws, const StreamTarget& peer, Then then) {
    SSL* handle = ws.next_layer().native_handle();
    // Without the name to check, only the chain would be verified: a failure
    // here ends the connection.
    bool named = false;
    if (is_ip_address(peer.host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), peer.host.c_str()) == 1;
    } else {
      // SNI carries names only, never addresses.
      named = SSL_set_tlsext_host_name(handle, peer.host.c_str()) == 1 && SSL_set1_host(handle, peer.host.c_str()) == 1;
    }
    if (!named) return then(std::optional<std::string>("the server's name could not be set for the certificate check"));
    ws.next_layer().async_handshake(ssl::stream_base::client,
                                    [handle, then = std::move(then)](const boost::system::error_code& error) {
                                      if (!error) return then(std::nullopt);
                                      auto problem = certificate_problem(handle);
                                      then(problem ? problem : std::optional(error.message()));
                                    });
  }

  static bool is_truncation(const boost::system::error_code& error) { return error == ssl::error::stream_truncated; }

  ssl::context context;
};

}  // namespace

std::shared_ptr<Driver> make_tls_driver(Strand strand, SessionArgs args) {
  return std::make_shared<WebSocketDriver<Tls>>(std::move(strand), std::move(args));
}

}  // namespace qm::stream_link
