#include "addresses.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qm {

bool is_loopback_host(const boost::urls::url_view_base& url) {
  // Boost.URL 1.81 reads "//127.0.0.1.example.com/" as the host 127.0.0.1
  // and the path ".example.com/", while a client connects to the whole name:
  // after a host, a path that does not start with "/" means the host is not
  // what was read.
  const auto path = url.encoded_path();
  if (!path.empty() && !path.starts_with('/')) return false;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: {
      const boost::urls::ipv6_address address = url.host_ipv6_address();
      if (address.is_loopback()) return true;
      // ::ffff:127.x.x.x reaches 127.x.x.x.
      const auto bytes = address.to_bytes();
      return address.is_v4_mapped() && bytes[12] == 127;
    }
    case boost::urls::host_type::name:
      return boost::urls::grammar::ci_is_equal(url.host(), std::string_view("localhost"));
    default: return false;
  }
}

std::expected<std::string, StreamAddressFault> http_address_beside_stream(std::string_view stream_url,
                                                                          std::string_view path) {
  const auto parsed = boost::urls::parse_uri(stream_url);
  if (!parsed) return std::unexpected(StreamAddressFault::not_ws);
  boost::urls::url url(*parsed);
  switch (url.scheme_id()) {
    case boost::urls::scheme::ws:
      // Plain http carries the access token: only to this machine.
      if (!is_loopback_host(url)) return std::unexpected(StreamAddressFault::plain_to_other_host);
      url.set_scheme_id(boost::urls::scheme::http);
      break;
    case boost::urls::scheme::wss: url.set_scheme_id(boost::urls::scheme::https); break;
    default: return std::unexpected(StreamAddressFault::not_ws);
  }
  // User info would go out as Basic credentials, a query may hold a token.
  url.remove_userinfo();
  url.set_path(path);
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

}  // namespace qm
