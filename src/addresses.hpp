#pragma once
// The program's rules for server addresses, one copy for every module: which
// hosts are this machine, and the HTTP address beside the streaming server.
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Whether `host` (as a URL holds it, with or without the brackets of an IPv6
// address) names this machine: "localhost", "127.0.0.1" or "::1", in any
// case. Plain ws and http go only there.
bool is_loopback_host(std::string_view host);

// The HTTP address with `path` on the streaming server's host: wss gives
// https on any host, ws gives http only to this machine, anything else
// none. The streaming address's user info, query and fragment never carry
// over.
std::optional<std::string> http_address_beside_stream(std::string_view stream_url, std::string_view path);

}  // namespace qm
