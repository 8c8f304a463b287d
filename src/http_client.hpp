#pragma once
// One HTTP request over libcurl, as every client of the program makes it:
// http and https only, TLS peer and host verified, redirects not followed,
// the reply body bounded, the time limits of the caller. Blocking: runs on a
// runtime task or the blocking pool, never on the main thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is
  std::optional<std::string> user_agent;
  // Zero: no limit of that kind.
  std::chrono::milliseconds connect_timeout{0};
  // The longest wait for the head of the answer and then for each next
  // piece of it; none: no such limit.
  std::optional<std::chrono::milliseconds> read_timeout;
  std::chrono::milliseconds total_timeout{0};
  std::size_t max_reply_bytes = 1 << 20;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind {
    timed_out,    // a time limit ran out
    too_long,     // the reply body was longer than allowed
    other,        // any other failure of the transfer
  };
  Kind kind = Kind::other;
  // Whether the answer's whole head had arrived: the failure happened while
  // reading the body, and `status` is the answer's.
  bool answered = false;
  long status = 0;
  // The HTTP library's description of the failure.
  std::string description;
};

// Prepares the HTTP library once for the process. The error is "builder
// error" when the system's network or TLS facilities are broken.
std::expected<void, std::string> init_http();

std::expected<HttpReply, HttpFailure> http_request(const HttpRequest& request);

// The program's words for a transfer that failed on the network, where the
// HTTP library's own texts ("Timeout was reached") would show: "timed out"
// when a time limit ran out, else "error sending request" while no answer
// had come and "the connection broke off" once it had begun.
std::string network_failure_words(bool timed_out, bool answered);
// The same for a failed request; a reply longer than allowed is "the answer
// is too long".
std::string network_failure_words(const HttpFailure& failure);

}  // namespace qm
