// Reading an address: the host as RFC 3986 reads it, also where Boost.URL
// alone stops at a leading IPv4 address.
#include <gtest/gtest.h>

#include "addresses.hpp"

namespace qm {
namespace {

using boost::urls::host_type;

TEST(Addresses, AHostIsReadWholeAndTheAddressKeepsItsText) {
  struct Case {
    const char* address;
    host_type type;
    const char* host;  // decoded
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"wss://127.0.0.1.example.com:9443/v1", host_type::name, "127.0.0.1.example.com", "9443", "/v1"},
      {"https://127.0.0.1.example.com:8443/models", host_type::name, "127.0.0.1.example.com", "8443", "/models"},
      {"ws://10.0.0.5.nip.io/v1?x=1#f", host_type::name, "10.0.0.5.nip.io", "", "/v1"},
      {"wss://u:p@1.2.3.4.5:9/a/b?q", host_type::name, "1.2.3.4.5", "9", "/a/b"},
      {"wss://127.0.0.1.example.com", host_type::name, "127.0.0.1.example.com", "", ""},
      {"wss://127.0.0.1.example.com?q=1", host_type::name, "127.0.0.1.example.com", "", ""},
      {"wss://127.0.0.1.example.com:/x", host_type::name, "127.0.0.1.example.com", "", "/x"},
      {"ws://127.0.0.1x:9/", host_type::name, "127.0.0.1x", "9", "/"},
      {"ws://127.0.0.1.:9/", host_type::name, "127.0.0.1.", "9", "/"},
      {"ws://127.0.0.1%2eexample.com/", host_type::name, "127.0.0.1.example.com", "", "/"},
      // What Boost.URL reads right stays as it reads it.
      {"wss://127.0.0.1:9443/v1", host_type::ipv4, "127.0.0.1", "9443", "/v1"},
      {"ws://[::1]:9000", host_type::ipv6, "[::1]", "9000", ""},
      {"wss://example.com:8443/v1/stream", host_type::name, "example.com", "8443", "/v1/stream"},
  };
  for (const Case& c : cases) {
    const auto url = parse_address(c.address);
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(url->host_type(), c.type) << c.address;
    EXPECT_EQ(url->host(), c.host) << c.address;
    // An empty expected port covers both a missing port and a colon with no digits, as in
    // "127.0.0.1.example.com:/x".
    EXPECT_EQ(url->port(), c.port) << c.address;
    EXPECT_EQ(url->encoded_path(), c.path) << c.address;
    // buffer() equal to the input shows the address keeps its exact text, with nothing normalised.
    EXPECT_EQ(url->buffer(), c.address);
  }
  // User info and query are still read where the host is a name that begins with digits.
  EXPECT_EQ(parse_address("wss://u:p@1.2.3.4.5:9/a/b?q")->encoded_userinfo(), "u:p");
  EXPECT_EQ(parse_address("wss://u:p@1.2.3.4.5:9/a/b?q")->encoded_query(), "q");
}

TEST(Addresses, AnAuthorityThatIsNoHostAndPortIsNoAddress) {
  // Each of these is refused: a second port, letters after the port digits, text after a bracketed
  // IPv6, a second '@', a bad percent escape, a space in the host, or no scheme at all.
  for (const char* address :
       {"wss://127.0.0.1:80:90/v", "ws://localhost:8080abc/", "wss://127.0.0.1:9443.example.com/", "wss://[::1]x/",
        "wss://[::1]:9x/", "wss://u@127.0.0.1.x@evil.example/", "wss://127.0.0.1.ex%zzample/", "wss://127.0.0.1.a b/",
        "not an address"}) {
    EXPECT_FALSE(parse_address(address)) << address;
  }
}

// A configured address is used only when read whole with a host, a usable
// port and no user info.
TEST(Addresses, AServerAddressIsReadWholeOrRefused) {
  // These are kept with their text unchanged. An empty port, a port with leading zeros and 65535
  // all pass.
  for (const char* kept : {"wss://example.com/v1/stream", "http://127.0.0.1:1/x?q#f", "https://h:65535", "ws://[::1]:9/",
                           "https://h:/x", "http://h:00080/", "https://127.0.0.1.example.com:8443/a%20b"}) {
    const auto url = read_server_address(kept);
    ASSERT_TRUE(url) << kept;
    EXPECT_EQ(url->buffer(), kept);
  }
  // Port 0 in any spelling, a port above 65535 (even one past 64 bits), bad path or query
  // characters, no host and the empty text all give not_an_address. Any user info gives
  // holds_user_info, even an empty one before '@' or one that contains an encoded backslash.
  const std::pair<const char*, AddressFault> refused[] = {
      {"http://127.0.0.1.example.com:8080/%zz", AddressFault::not_an_address},
      {"http://10.0.0.1/a|b", AddressFault::not_an_address},
      {"http://10.0.0.1/%", AddressFault::not_an_address},
      {"http://10.0.0.1/{x}", AddressFault::not_an_address},
      {"http://10.0.0.1/a b", AddressFault::not_an_address},
      {"https://h/?a=%zz", AddressFault::not_an_address},
      {"ws://127.0.0.1:0/v1/stream", AddressFault::not_an_address},
      {"http://[::1]:000/", AddressFault::not_an_address},
      {"http://h:65536/", AddressFault::not_an_address},
      {"http://h:70000/", AddressFault::not_an_address},
      {"http://h:99999999999999999999/", AddressFault::not_an_address},
      {"ws:///v1/stream", AddressFault::not_an_address},
      {"file:///etc/passwd", AddressFault::not_an_address},
      {"mailto:someone@example.com", AddressFault::not_an_address},
      {"ws://evil.com\\@127.0.0.1/v1", AddressFault::not_an_address},
      {"", AddressFault::not_an_address},
      {"ws://u:pw@127.0.0.1:8080/v1/stream", AddressFault::holds_user_info},
      {"https://token@models.example.org", AddressFault::holds_user_info},
      {"http://@127.0.0.1/", AddressFault::holds_user_info},
      {"ws://evil.com%5c@127.0.0.1/", AddressFault::holds_user_info},
  };
  for (const auto& [address, fault] : refused) {
    const auto url = read_server_address(address);
    // Mapping a kept address to nullopt makes a wrongly accepted address fail the comparison
    // instead of reading error() from a value.
    EXPECT_EQ(url ? std::nullopt : std::optional(url.error()), fault) << address;
  }
}

}  // namespace
}  // namespace qm
