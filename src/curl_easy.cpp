#include "curl_easy.hpp"

#include <fmt/format.h>

#include "app_identity.hpp"

namespace qm {

bool CurlHeaders::append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  if (!grown) return false;
  (void)list_.release();
  list_.reset(grown);
  return true;
}

bool curl_library_ready() {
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

}  // namespace qm
