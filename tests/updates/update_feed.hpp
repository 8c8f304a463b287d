#pragma once
// Sets what the stand-in's update feed and package downloads answer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/standin.hpp"

namespace qm::test {

// `body` is the JSON control object of the stand-in's updates endpoint.
inline void put_update_control(const StandIn& standin, const std::string& body) {
  CURL* curl = curl_easy_init();
  const std::string url = standin.url("http", "127.0.0.1", "/_control/updates");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
}

}  // namespace qm::test
