#pragma once
// The libcurl basics that every HTTP client of the program shares: owned
// handles and header lists, the one-time library set-up, and the options
// each request starts from (http and https only, no signals, our user agent).
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A request's own header lines.
class CurlHeaders {
 public:
  // False when the list could not grow (out of memory).
  bool append(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  struct Deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, Deleter> list_;
};

// Sets up the library once for the process; false when the system's network
// or TLS facilities are broken.
bool curl_library_ready();

// "Quillmarsh-Windows/0.1.1": the servers know the program by it.
const std::string& http_user_agent();

// The options every request starts from: the address, http and https only
// (also for redirections), no signals, the user agent and the error buffer
// (CURL_ERROR_SIZE bytes; null: none).
void set_basic_curl_options(CURL* curl, const std::string& url, char* error_buffer);

// Runs the transfer as curl_easy_perform does. With a read timeout, the
// transfer also ends once nothing has moved for that long after the request
// went out: the longest wait for the head of the answer, and then for each
// next piece of it (each piece that arrives starts the wait again). Measured
// on the monotonic clock to the millisecond, unlike libcurl's low-speed
// limit, whose average over several seconds stretches the wait. A stall ends
// with CURLE_OPERATION_TIMEDOUT and `stalled` set.
struct TransferOutcome {
  CURLcode code = CURLE_OK;
  bool stalled = false;
};
TransferOutcome perform_transfer(CURL* curl, std::optional<std::chrono::milliseconds> read_timeout);

// The standard reason phrase of an HTTP status ("Not Found"), or
// "<unknown status code>".
std::string_view http_reason_phrase(long status);

}  // namespace qm
