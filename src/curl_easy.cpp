/*
 * Wraps the libcurl calls shared by the program's HTTP requests: owned header lists, one-time
 * library setup, the options every request starts with, and running a transfer. perform_transfer
 * either calls curl_easy_perform directly or, when given a read timeout, runs the same easy handle
 * through a private multi handle. It then samples the transfer's byte counters on each pass and
 * ends the transfer once they stop changing for that long. The caller keeps ownership of the easy
 * handle, which is detached from the multi handle before returning.
 */
#include "curl_easy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app_identity.hpp"

namespace qm {

bool CurlHeaders::append(const std::string& line) {
  // On failure the old list is untouched and still owned, so earlier lines survive.
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  if (!grown) return false;
  (void)list_.release();
  list_.reset(grown);
  return true;
}

bool curl_library_ready() {
  // A function-local static runs the initialisation once, thread-safely; the result is cached, so
  // a failed setup is never retried.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result == CURLE_OK;
}

const std::string& http_user_agent() {
  static const std::string user_agent = fmt::format("{}-Windows/{}", kAppName, kAppVersion);
  return user_agent;
}

void set_basic_curl_options(CURL* curl, const std::string& url, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, http_user_agent().c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
}

namespace {

// Lets the multi handle in perform_transfer be cleaned up on every return path.
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Every byte of the exchange so far: the request's body out, the answer's
// head and body in. Any change is a sign of life.
curl_off_t bytes_moved(CURL* curl) {
  curl_off_t up = 0, down = 0;
  long head = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
  // CURLINFO_HEADER_SIZE reports through a long, not a curl_off_t, so it is read separately and
  // added.
  curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &head);
  return up + down + head;
}

bool request_sent(CURL* curl) {
  curl_off_t sent_at = 0;
  // The pretransfer time stays 0 until libcurl is about to send the request.
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
  return sent_at > 0;
}

}  // namespace

TransferOutcome perform_transfer(CURL* curl, std::optional<std::chrono::milliseconds> read_timeout) {
  // Without a read timeout, this is a plain blocking transfer that can never report a stall.
  if (!read_timeout) return {curl_easy_perform(curl), false};
  using Clock = std::chrono::steady_clock;
  const std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  // If adding the handle fails, the unique_ptr still cleans up the multi handle.
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return {CURLE_OUT_OF_MEMORY, false};
  TransferOutcome outcome{CURLE_OK, false};
  // Starting at -1, no real byte count can match, so the first sample after sending resets the
  // timer.
  curl_off_t moved = -1;
  auto last_sign = Clock::now();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      outcome.code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) outcome.code = message->data.result;
      break;
    }
    const auto now = Clock::now();
    // Until the request goes out, the connect timeout is the one that counts.
    if (const curl_off_t now_moved = bytes_moved(curl); !request_sent(curl) || now_moved != moved) {
      moved = now_moved;
      last_sign = now;
    }
    // Rounding up keeps a sub-millisecond remainder from counting as expired: with a 5000 ms
    // timeout and 4999.4 ms elapsed, 0.6 ms becomes 1 and the loop polls once more.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_sign + *read_timeout - now);
    if (left.count() <= 0) {
      outcome = {CURLE_OPERATION_TIMEDOUT, true};
      break;
    }
    // libcurl shortens the wait for its own timers (connect, total limit).
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 1000)), nullptr) !=
        CURLM_OK) {
      // A poll failure is reported with the same code as a perform failure.
      outcome.code = CURLE_FAILED_INIT;
      break;
    }
  }
  // The handle must leave the multi handle before the multi handle is destroyed, so the caller can
  // reuse or clean up the easy handle.
  curl_multi_remove_handle(multi.get(), curl);
  return outcome;
}

std::string_view http_reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}, {103, "Early Hints"},
  };
  // A linear scan, so the table's order, including 103 at the end, does not matter.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

}  // namespace qm
