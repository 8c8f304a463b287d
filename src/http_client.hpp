#pragma once
// One HTTP(S) request through libcurl, the way every client of the program
// sends them: TLS verified, no redirects followed, http and https only, no
// "Expect: 100-continue", bounded in time and in the size of the reply.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15000};
  // The longest wait for the head of the answer and then for each next
  // piece of it; none: only the total limit.
  std::optional<std::chrono::milliseconds> read_timeout;
  std::chrono::milliseconds total_timeout{30000};
  std::size_t max_reply_bytes = 1 << 20;
};

struct HttpReply {
  long status = 0;
  std::string body;
  bool body_cut = false;  // the reply was larger than max_reply_bytes
};

struct HttpFailure {
  enum class Kind { timed_out, connection, request };
  Kind kind = Kind::connection;
  std::string detail;  // the library's description, without the address
};

// Prepares the HTTP library once for the process; fails only when the
// system's network or TLS facilities are broken.
std::expected<void, std::string> prepare_http();

// Blocking. A status of any value is a reply; only sending and receiving
// can fail.
std::expected<HttpReply, HttpFailure> send_http_request(const HttpRequest& request);

}  // namespace qm
