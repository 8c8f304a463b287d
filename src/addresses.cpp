#include "addresses.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qm {

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  namespace grammar = boost::urls::grammar;
  return grammar::ci_is_equal(host, std::string_view("localhost")) || host == "127.0.0.1" || host == "::1";
}

std::expected<std::string, StreamAddressFault> http_address_beside_stream(std::string_view stream_url,
                                                                          std::string_view path) {
  const auto parsed = boost::urls::parse_uri(stream_url);
  if (!parsed) return std::unexpected(StreamAddressFault::not_ws);
  boost::urls::url url(*parsed);
  switch (url.scheme_id()) {
    case boost::urls::scheme::ws:
      // Plain http carries the access token: only to this machine.
      if (!is_loopback_host(url.host())) return std::unexpected(StreamAddressFault::plain_to_other_host);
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
