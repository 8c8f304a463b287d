/*
 * Checks the pure clip rules with no network involved: how the sharing address is built from the
 * streaming address, which sentence each error kind and server reply becomes, and the exact JSON
 * body of a share. Each test is a table of inputs and expected results, and a failure prints the
 * input that caused it.
 */
#include <gtest/gtest.h>

#include "clips.hpp"

namespace qm {
namespace {

// Plain ws becomes http only when the host is a loopback address, whether IPv4, IPv6 or
// IPv4-mapped IPv6, while wss becomes https for any host. The path and query are dropped and
// replaced by /v1/clips, and the code is appended as one more segment. A host like
// 127.0.0.1.example.com is a domain name, not a loopback address, so it gets https only through
// wss.
TEST(ClipAddress, FollowsTheStreamingAddressWithPlainHttpOnlyForThisMachine) {
  struct Case {
    std::string server;
    std::optional<std::string> code;
    std::expected<std::string, std::string> url;
  };
  // Wraps a sentence as the error side of the expected result, so refusals sit in the same table
  // as URLs.
  const auto refused = [](std::string sentence) { return std::unexpected(std::move(sentence)); };
  const std::string unusable = "The server address can't be used for sharing.";
  const std::vector<Case> cases{
      {"ws://127.0.0.1:8080/v1/stream?token=x", std::nullopt, "http://127.0.0.1:8080/v1/clips"},
      {"ws://localhost/v1/stream", std::nullopt, "http://localhost/v1/clips"},
      {"ws://[::1]:9/v1/stream", std::nullopt, "http://[::1]:9/v1/clips"},
      {"ws://127.0.0.2:9/v1/stream", std::nullopt, "http://127.0.0.2:9/v1/clips"},
      {"ws://[0:0:0:0:0:0:0:1]:9/v1/stream", std::nullopt, "http://[0:0:0:0:0:0:0:1]:9/v1/clips"},
      {"ws://[::ffff:127.0.0.1]:9/v1/stream", std::nullopt, "http://[::ffff:127.0.0.1]:9/v1/clips"},
      {"ws://[::ffff:10.0.0.1]:9/v1/stream", std::nullopt, refused(unusable)},
      {"wss://cloud.example.com/v1/stream?x=1", std::nullopt, "https://cloud.example.com/v1/clips"},
      {"wss://cloud.example.com:8443/deep/path", "c-1", "https://cloud.example.com:8443/v1/clips/c-1"},
      {"wss://127.0.0.1.example.com:9443/v1", "c-1", "https://127.0.0.1.example.com:9443/v1/clips/c-1"},
      {"ws://cloud.example.com/v1/stream", std::nullopt, refused(unusable)},
      {"ws://cloud.example.com/v1/stream", "c-1", refused(unusable)},
      {"http://127.0.0.1/v1/stream", std::nullopt, refused(unusable)},
      // What the address reader refuses, in its own words.
      {"not an address", std::nullopt, refused("The server address is not a valid server address.")},
      {"wss://h:0/v1/stream", "c-1", refused("The server address is not a valid server address.")},
      {"wss://me:pw@h/v1/stream", std::nullopt, refused("The server address holds a user name or password.")},
      // The code is one path segment whatever it holds.
      {"wss://h/v1/stream", "a/b ..c", "https://h/v1/clips/a%2Fb%20%2E%2Ec"},
      {"wss://h/v1/stream", "..", "https://h/v1/clips/%2E%2E"},
      {"wss://h/v1/stream", "x?y#z", "https://h/v1/clips/x%3Fy%23z"},
  };
  for (const Case& c : cases) EXPECT_EQ(clips_endpoint_url(c.server, c.code), c.url) << c.server;
}

// Rejection codes match exactly, case included: "Too_Long" does not match and is quoted back in
// parentheses. too_large shares the too_long sentence.
TEST(ClipErrors, SentencesForEveryKindAndCode) {
  using K = ClipError::Kind;
  const std::vector<std::pair<ClipError, std::string>> cases{
      {{K::no_connection, "timed out"}, "No connection: timed out"},
      {{K::rejected, "too_long"}, "That recording is too long to share."},
      {{K::rejected, "too_large"}, "That recording is too long to share."},
      {{K::rejected, "too_short"}, "That recording is too short to share."},
      {{K::rejected, "text_required"}, "Type what you said."},
      {{K::rejected, "consent_required"}, "Please tick the box to agree first."},
      {{K::rejected, "Too_Long"}, "The server didn\u2019t accept that clip (Too_Long)."},
      {{K::daily_limit, ""}, "You\u2019ve shared a lot today. Please try again tomorrow."},
      {{K::unavailable, ""}, "Sharing isn\u2019t available right now. Please try again later."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(clip_error_text(error), text) << error.detail;
}

TEST(ClipErrors, StatusAndReplyGiveTheError) {
  // Parses the body, passing null when it is not JSON, and turns the status and reply into a
  // sentence.
  auto text = [](long status, const char* body) {
    const auto reply = json::parse(body);
    return clip_error_text(clip_status_error(status, reply ? &*reply : nullptr));
  };
  // 429 means the daily limit whatever code the body names, and 503 means unavailable even with a
  // non-JSON body. Only other refusals look at the error member. A non-string member, an
  // unreadable body, or a success status without a code all fall back to "(error)".
  EXPECT_EQ(text(429, R"({"error":"too_large"})"), "You\u2019ve shared a lot today. Please try again tomorrow.");
  EXPECT_EQ(text(503, "down"), "Sharing isn\u2019t available right now. Please try again later.");
  EXPECT_EQ(text(422, R"({"error":"too_large"})"), "That recording is too long to share.");
  EXPECT_EQ(text(400, R"({"error":7})"), "The server didn\u2019t accept that clip (error).");
  EXPECT_EQ(text(500, "not json"), "The server didn\u2019t accept that clip (error).");
  EXPECT_EQ(text(201, "[]"), "The server didn\u2019t accept that clip (error).");
}

// Members come in alphabetical order. The three bytes 0x00 0xFF 0x10 encode to the four characters
// AP8Q. Quotes in the typed text are escaped, and non-ASCII text stays as raw UTF-8 in the output.
TEST(ClipBody, MembersInOrderWithTheAudioInBase64) {
  EXPECT_EQ(clip_request_json(std::string("\x00\xff\x10", 3), "\u0633\u0644\u0627\u0645", "hi \"there\""),
            R"({"app_version":"windows-0.1.1","audio":"AP8Q","consent":"2026-10-16","heard":"سلام",)"
            R"("language":"fa-IR","said":"hi \"there\""})");
}

}  // namespace
}  // namespace qm
