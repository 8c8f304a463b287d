#pragma once
// The program's rules for server addresses, one copy for every module: which
// hosts are this machine, and the HTTP address beside the streaming server.
#include <expected>
#include <string>
#include <string_view>

namespace qm {

// Whether `host` (as a URL holds it, with or without the brackets of an IPv6
// address) names this machine: "localhost", "127.0.0.1" or "::1", in any
// case. Plain ws and http go only there.
bool is_loopback_host(std::string_view host);

// Why a streaming address gives no HTTP address beside it.
enum class StreamAddressFault {
  not_ws,               // no URL, or another scheme than ws and wss
  plain_to_other_host,  // ws to another computer: requests would travel in clear
};

// The HTTP address with `path` on the streaming server's host: wss gives
// https on any host, ws gives http only to this machine. The streaming
// address's user info, query and fragment never carry over.
std::expected<std::string, StreamAddressFault> http_address_beside_stream(std::string_view stream_url,
                                                                          std::string_view path);

}  // namespace qm
