// The HTTP client's limits against a local server that answers slowly,
// partly or too much.
#include "http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/http_stub.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::HttpStub;
using test::StubReply;

TEST(HttpRequest, TheReadTimeoutCountsFromTheLastByteAndAFailedBodyKeepsTheStatus) {
  struct Case {
    const char* name;
    StubReply reply;
    std::size_t max_reply_bytes;
    HttpFailure::Kind kind;
    long status;  // 0: no head arrived
  };
  const std::string body(100, 'x');
  const Case cases[] = {
      {"silent before the head", {.status = 201, .body = body, .delay = 5s}, 1000, HttpFailure::Kind::timed_out, 0},
      // Six bytes 150 ms apart keep the answer alive; 400 ms of silence then ends it.
      {"a trickle, then silence", {.status = 201, .body = body, .sent_bytes = 6, .byte_gap = 150ms}, 1000,
       HttpFailure::Kind::timed_out, 201},
      {"too long", {.status = 201, .body = body}, 10, HttpFailure::Kind::too_long, 201},
  };
  for (const Case& c : cases) {
    HttpStub stub({c.reply});
    const auto started = std::chrono::steady_clock::now();
    const auto reply = http_request({.url = stub.url("/"), .read_timeout = 400ms, .max_reply_bytes = c.max_reply_bytes});
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind, c.kind) << c.name;
    EXPECT_EQ(reply.error().answered, c.status != 0) << c.name;
    EXPECT_EQ(reply.error().status, c.status) << c.name;
    if (c.kind != HttpFailure::Kind::timed_out) continue;
    // From the request, or from the last byte that came.
    const auto silence = ended - std::max(started, stub.last_sent());
    EXPECT_GE(silence, 400ms) << c.name;
    // libcurl's own low-speed limit, an average over seconds, took seconds longer.
    EXPECT_LT(silence, 400ms + 1000ms) << c.name;
  }
}

}  // namespace
}  // namespace qm
