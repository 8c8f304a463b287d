/*
 * Performs one blocking HTTP request through a libcurl easy handle and sorts its outcome into a
 * reply or a failure. http_request sets up the handle from the request. During the transfer, two
 * callbacks share one Collected record: note_head records the status of each completed final head,
 * and collect appends body bytes until the size limit would be passed. After a failed transfer,
 * that record tells a timeout, an overlong body and other failures apart, and shows whether a
 * final head had arrived. network_failure_words turns such a failure into the program's own short
 * text.
 */
#include "http_client.hpp"

#include <memory>

#include "curl_easy.hpp"

namespace qm {
namespace {

// State shared by both callbacks through their user pointer; it lives on http_request's stack for
// the whole transfer.
struct Collected {
  CURL* curl = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool too_long = false;
  long status = 0;  // of the final answer, once its head is complete
};

// The blank line that ends a head: an interim answer (1xx) has one too.
std::size_t note_head(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Collected*>(user);
  const std::string_view line(data, size * count);
  // A 1xx head is skipped here, so a 100 Continue before a 200 leaves status at 0 until the 200
  // head ends.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(reply->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) reply->status = status;
  }
  return size * count;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Collected*>(user);
  const std::size_t bytes = size * count;
  // The whole chunk is refused when it would pass the limit: with limit 10, body 8 and a 3-byte
  // chunk, 11 > 10 sets too_long and none of it is kept.
  if (reply->body.size() + bytes > reply->limit) {
    reply->too_long = true;
    return 0;  // stops the transfer
  }
  reply->body.append(data, bytes);
  return bytes;
}

HttpFailure failure(HttpFailure::Kind kind, std::string description) {
  return {.kind = kind, .answered = false, .status = 0, .description = std::move(description)};
}

}  // namespace

std::expected<void, std::string> init_http() {
  if (!curl_library_ready()) return std::unexpected("builder error");
  return {};
}

std::expected<HttpReply, HttpFailure> http_request(const HttpRequest& request) {
  if (!init_http()) return std::unexpected(failure(HttpFailure::Kind::other, "builder error"));
  // CurlEasy owns the handle and releases it on every return path below.
  const CurlEasy curl(curl_easy_init());
  if (!curl) return std::unexpected(failure(HttpFailure::Kind::other, "could not start a request"));
  CurlHeaders headers;
  // No "Expect: 100-continue" round trip before a body.
  for (const std::string& header : request.headers) {
    if (!headers.append(header)) return std::unexpected(failure(HttpFailure::Kind::other, "out of memory"));
  }
  if (!headers.append("Expect:")) return std::unexpected(failure(HttpFailure::Kind::other, "out of memory"));

  // headers, reply and error must stay alive until the transfer ends, since the handle refers to
  // them.
  Collected reply{.curl = curl.get(), .body = {}, .limit = request.max_reply_bytes};
  // Zeroed, so error[0] in the failure branch is empty unless a message was written into it.
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  set_basic_curl_options(c, request.url, error);
  // Redirects are not followed, so a 3xx answer comes back as the reply itself.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the requests that name a user agent send one.
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent ? request.user_agent->c_str() : nullptr);
  // A zero or negative limit sets nothing, which leaves libcurl's default in place.
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets the body hold any bytes, including NULs, instead of being measured up
    // to the first NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Other methods, such as DELETE, are sent by name, and a body is attached only when one is
    // given.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, note_head);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  const CURLcode code = perform_transfer(c, request.read_timeout).code;
  if (code != CURLE_OK) {
    HttpFailure failed;
    // answered is true only when a final head (status 200 or above) completed before the failure.
    failed.answered = reply.status != 0;
    failed.status = reply.status;
    if (code == CURLE_OPERATION_TIMEDOUT) failed.kind = HttpFailure::Kind::timed_out;
    else if (code == CURLE_WRITE_ERROR && reply.too_long) failed.kind = HttpFailure::Kind::too_long;
    failed.description = failed.kind == HttpFailure::Kind::too_long ? "the answer is too long"
                         : error[0]                                 ? error
                                                                    : curl_easy_strerror(code);
    return std::unexpected(std::move(failed));
  }
  long status = 0;
  // On success this is the status of the final answer, read from the handle directly.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{status, std::move(reply.body)};
}

std::string network_failure_words(bool timed_out, bool answered) {
  if (timed_out) return "timed out";
  return answered ? "the connection broke off" : "error sending request";
}

std::string network_failure_words(const HttpFailure& failure) {
  if (failure.kind == HttpFailure::Kind::too_long) return failure.description;
  return network_failure_words(failure.kind == HttpFailure::Kind::timed_out, failure.answered);
}

}  // namespace qm
