#include "http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace qm {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Collected {
  std::string body;
  std::size_t limit = 0;
  bool cut = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Collected*>(user);
  const std::size_t bytes = size * count;
  if (reply->body.size() + bytes > reply->limit) {
    reply->cut = true;
    return 0;  // stops the transfer
  }
  reply->body.append(data, bytes);
  return bytes;
}

HttpFailure failure(HttpFailure::Kind kind, std::string detail) { return {kind, std::move(detail)}; }

}  // namespace

std::expected<void, std::string> prepare_http() {
  static const CURLcode init_result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init_result != CURLE_OK) return std::unexpected("the HTTP client cannot be built");
  return {};
}

std::expected<HttpReply, HttpFailure> send_http_request(const HttpRequest& request) {
  if (!prepare_http()) return std::unexpected(failure(HttpFailure::Kind::request, "the HTTP client cannot be built"));
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(failure(HttpFailure::Kind::request, "could not start a request"));
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  std::vector<std::string> lines = request.headers;
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::unexpected(failure(HttpFailure::Kind::request, "out of memory"));
    (void)headers.release();
    headers.reset(grown);
  }

  Collected reply{.body = {}, .limit = request.max_reply_bytes};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.read_timeout) {
    // Less than one byte a second for the whole read limit counts as a stall.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, (request.read_timeout->count() + 999) / 1000)));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_WRITE_ERROR && reply.cut) return HttpReply{status, std::move(reply.body), true};
  if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(failure(HttpFailure::Kind::timed_out, "timed out"));
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_BAD_FUNCTION_ARGUMENT)
    return std::unexpected(failure(HttpFailure::Kind::request, curl_easy_strerror(code)));
  if (code != CURLE_OK) return std::unexpected(failure(HttpFailure::Kind::connection, error[0] ? error : curl_easy_strerror(code)));
  return HttpReply{status, std::move(reply.body), false};
}

}  // namespace qm
