#pragma once
// The program's rules for server addresses, one copy for every module: how
// an address is read, which hosts are this machine, and the HTTP address
// beside the streaming server.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view_base.hpp>

namespace qm {

// Reads a URI with its host as RFC 3986 reads it; none when the text is no
// URI. Every configured or received address is read here: Boost.URL 1.81
// alone takes "127.0.0.1.example.com:9443/v1" for the host 127.0.0.1 and
// the path ".example.com:9443/v1".
std::optional<boost::urls::url> parse_address(std::string_view text);

// Why a configured server address is refused.
enum class AddressFault {
  not_an_address,   // not a URI read whole, no host, or a port outside 1 to 65535
  holds_user_info,  // a user name or password before the host
};

// Reads a configured server address whole: a URI with a host, a port from 1
// to 65535 when it writes one, and no user info (nothing asks for one, and
// libcurl would send it as Basic credentials). Every address the program
// connects to is read here first.
std::expected<boost::urls::url, AddressFault> read_server_address(std::string_view text);

// What is wrong with the address, to follow its subject: "is not a valid
// server address", "holds a user name or password".
std::string_view address_fault_words(AddressFault fault);
// The sentence a page shows: "The " + `subject` + " address " + the words + ".".
std::string address_fault_sentence(std::string_view subject, AddressFault fault);

// Whether the host of `url` is this machine by its address: "localhost" in
// any case, an IPv4 address in 127.0.0.0/8, the IPv6 loopback address in any
// spelling, or an IPv4-mapped IPv6 address of 127.0.0.0/8. Any other name is
// not, even one that resolves here: plain ws and http go only to these.
// `url` is one that parse_address gave.
bool is_loopback_host(const boost::urls::url_view_base& url);

// Why a streaming address gives no HTTP address beside it.
enum class StreamAddressFault {
  not_an_address,       // the reader's not_an_address
  not_ws,               // another scheme than ws and wss
  holds_user_info,      // a user name or password before the host
  plain_to_other_host,  // ws to a host that is not this machine's own address
};

// The HTTP address with `path` on the streaming server's host: wss gives
// https on any host, ws gives http only to this machine. The streaming
// address's user info, query and fragment never carry over.
std::expected<std::string, StreamAddressFault> http_address_beside_stream(std::string_view stream_url,
                                                                          std::string_view path);
// The reader's sentence for the streaming address ("The server address
// ..."), for the faults the reader finds; none for the others.
std::optional<std::string> stream_address_reader_sentence(StreamAddressFault fault);

}  // namespace qm
