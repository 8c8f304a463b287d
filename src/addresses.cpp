#include "addresses.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace qm {
namespace {

namespace grammar = boost::urls::grammar;

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool is_reg_name(std::string_view host) {
  constexpr auto kRegNameChars = boost::urls::unreserved_chars + boost::urls::sub_delim_chars;
  return grammar::parse(host, boost::urls::pct_encoded_rule(kRegNameChars)).has_value();
}

bool is_port(std::string_view port) {
  return grammar::find_if_not(port.begin(), port.end(), grammar::digit_chars) == port.end();
}

}  // namespace

std::optional<boost::urls::url> parse_address(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // After an authority the path is empty or starts with "/". Any other path
  // means Boost.URL ended the host at a leading IPv4 address (or the port at
  // its last digit) and took the rest of the authority for the path: the
  // authority runs to the first "/", "?" or "#", and read whole, such a host
  // is a name.
  const std::string_view path = parsed->encoded_path();
  if (!parsed->has_authority() || path.empty() || path.starts_with('/')) return boost::urls::url(*parsed);
  const std::size_t host_start = parsed->encoded_host_and_port().data() - text.data();
  const std::size_t authority_end = path.data() - text.data() + std::min(path.find('/'), path.size());
  const std::string_view host_and_port = text.substr(host_start, authority_end - host_start);
  // An IP literal in brackets is followed by nothing but a port.
  if (host_and_port.starts_with('[')) return std::nullopt;
  const std::size_t colon = host_and_port.rfind(':');
  const std::string_view host = host_and_port.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : host_and_port.substr(colon + 1);
  if (!is_reg_name(host) || !is_port(port)) return std::nullopt;
  // Read again with a one-letter name in the host's place, then put the host
  // back: Boost.URL's own path setter writes "/" as "/./".
  std::string stand_in(text.substr(0, host_start));
  stand_in += 'h';
  stand_in += text.substr(host_start + host.size());
  const auto reread = boost::urls::parse_uri(stand_in);
  if (!reread) return std::nullopt;
  boost::urls::url url(*reread);
  url.set_encoded_host(host);
  return url;
}

std::expected<boost::urls::url, AddressFault> read_server_address(std::string_view text) {
  auto url = parse_address(text);
  if (!url || url->encoded_host().empty()) return std::unexpected(AddressFault::not_an_address);
  // The parser leaves only digits in a port; an empty one means the default.
  if (const std::string_view port = url->port(); !port.empty()) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || number == 0 || number > 65535) return std::unexpected(AddressFault::not_an_address);
  }
  if (url->has_userinfo()) return std::unexpected(AddressFault::holds_user_info);
  return std::move(*url);
}

std::string_view address_fault_words(AddressFault fault) {
  switch (fault) {
    case AddressFault::holds_user_info: return "holds a user name or password";
    case AddressFault::not_an_address: break;
  }
  return "is not a valid server address";
}

std::string address_fault_sentence(std::string_view subject, AddressFault fault) {
  std::string sentence = "The ";
  sentence += subject;
  sentence += " address ";
  sentence += address_fault_words(fault);
  return sentence + ".";
}

bool is_loopback_host(const boost::urls::url_view_base& url) {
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
  auto parsed = read_server_address(stream_url);
  if (!parsed) {
    return std::unexpected(parsed.error() == AddressFault::holds_user_info ? StreamAddressFault::holds_user_info
                                                                           : StreamAddressFault::not_an_address);
  }
  boost::urls::url& url = *parsed;
  switch (url.scheme_id()) {
    case boost::urls::scheme::ws:
      // Plain http carries the access token: only to this machine.
      if (!is_loopback_host(url)) return std::unexpected(StreamAddressFault::plain_to_other_host);
      url.set_scheme_id(boost::urls::scheme::http);
      break;
    case boost::urls::scheme::wss: url.set_scheme_id(boost::urls::scheme::https); break;
    default: return std::unexpected(StreamAddressFault::not_ws);
  }
  // A query may hold a token.
  url.set_path(path);
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

std::optional<std::string> stream_address_reader_sentence(StreamAddressFault fault) {
  switch (fault) {
    case StreamAddressFault::not_an_address: return address_fault_sentence("server", AddressFault::not_an_address);
    case StreamAddressFault::holds_user_info: return address_fault_sentence("server", AddressFault::holds_user_info);
    case StreamAddressFault::not_ws:
    case StreamAddressFault::plain_to_other_host: break;
  }
  return std::nullopt;
}

}  // namespace qm
