/*
 * Tests the style and improve helpers on their own. These cover picking a style by app, then by
 * category, then by default; deriving the format address from a stream address; and judging a
 * reply against the sent text. They also cover the log and JSON forms, and ImproveClient against a
 * local HTTP stub, including status, size, timeout and connection failures.
 */
#include "styles.hpp"

#include <gtest/gtest.h>

#include "support/http_stub.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Kind = ImproveOutcome::Kind;
using test::HttpStub;
using test::StubReply;

// An app entry beats the category entry. A missing app name falls to the category, and an
// unmatched app in an unmapped category gives clean.
TEST(Styles, ByAppThenByCategoryThenDefault) {
  StylePolicy policy;
  policy.by_app["slack.exe"] = Style::formal;
  policy.by_category[Category::messaging] = Style::as_spoken;
  EXPECT_EQ(style_for_app(policy, "slack.exe", Category::messaging), Style::formal);
  EXPECT_EQ(style_for_app(policy, "discord.exe", Category::messaging), Style::as_spoken);
  EXPECT_EQ(style_for_app(policy, std::nullopt, Category::messaging), Style::as_spoken);
  EXPECT_EQ(style_for_app(policy, "SLACK.EXE", Category::other), Style::clean) << "names compare byte for byte";

  // Categories without a policy entry still come out per category: email formal, code as spoken,
  // and documents and other clean.
  const std::array all{Category::email, Category::messaging, Category::documents, Category::code, Category::other};
  EXPECT_EQ(styles_by_category(policy, all),
            (std::vector<CategoryStyle>{{Category::email, Style::formal},
                                        {Category::messaging, Style::as_spoken},
                                        {Category::documents, Style::clean},
                                        {Category::code, Style::as_spoken},
                                        {Category::other, Style::clean}}));
}

TEST(Styles, ImproveAddressFromStreamAddress) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"wss://api.example.com/v1/stream?lang=fa", "https://api.example.com/v1/format"},
      {"WSS://api.example.com:8443/v1/stream#top", "https://api.example.com:8443/v1/format"},
      // User info would go out as Basic credentials: such an address is refused.
      {"wss://user:pw@api.example.com/x", std::nullopt},
      {"ws://localhost:8080/v1/stream", "http://localhost:8080/v1/format"},
      {"ws://LocalHost:8080/v1/stream", "http://LocalHost:8080/v1/format"},
      {"ws://127.0.0.1:9/s?token=1", "http://127.0.0.1:9/v1/format"},
      {"ws://[::1]:9/s", "http://[::1]:9/v1/format"},
      {"ws://127.0.0.2:9/s", "http://127.0.0.2:9/v1/format"},
      {"ws://[0:0:0:0:0:0:0:1]:9/s", "http://[0:0:0:0:0:0:0:1]:9/v1/format"},
      {"ws://[::ffff:127.0.0.1]:9/s", "http://[::ffff:127.0.0.1]:9/v1/format"},
      {"ws://192.168.1.20:8080/v1/stream", std::nullopt},
      {"ws://localhost.example.com/", std::nullopt},
      {"wss://127.0.0.1.example.com:9443/v1/stream?x=1", "https://127.0.0.1.example.com:9443/v1/format"},
      {"ws://127.0.0.1.example.com:9443/v1/stream", std::nullopt},
      {"https://api.example.com/v1/stream", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stream, expected] : cases) EXPECT_EQ(improve_url(stream), expected) << stream;
}

// The reply text is trimmed. Text equal to the trimmed sent text, or blank, is unchanged; a status
// other than ok is unchanged with that status. A missing status, non-string text, a duplicate key,
// an array or non-JSON is unreadable.
TEST(Styles, RepliesAreJudgedAgainstTheSentText) {
  struct Case {
    std::string body;
    ImproveOutcome outcome;
  };
  const std::vector<Case> cases{
      {R"({"text":"  Hello, world.  ","status":"ok","extra":1})", {Kind::improved, "Hello, world."}},
      {R"({"text":"  hello world \n","status":"ok"})", {Kind::unchanged, "ok"}},
      {R"({"text":"   ","status":"ok"})", {Kind::unchanged, "ok"}},
      {R"({"text":"Hello.","status":"refused"})", {Kind::unchanged, "refused"}},
      {R"({"text":"Hello."})", {Kind::failed, "unreadable reply"}},
      {R"({"text":1,"status":"ok"})", {Kind::failed, "unreadable reply"}},
      {R"({"text":"a","text":"b","status":"ok"})", {Kind::failed, "unreadable reply"}},
      {R"(["Hello.","ok"])", {Kind::failed, "unreadable reply"}},
      {"<html>", {Kind::failed, "unreadable reply"}},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_improve_reply(c.body, "hello world"), c.outcome) << c.body;
}

TEST(Styles, LogAndEventForms) {
  EXPECT_EQ(debug_form({Kind::unchanged, "too \"long\""}), R"(Unchanged { status: "too \"long\"" })");
  EXPECT_EQ(debug_form({Kind::failed, "HTTP 429"}), R"(Failed("HTTP 429"))");
  EXPECT_EQ(improve_request_json("a \"b\"", Style::formal, {}), R"({"text":"a \"b\"","style":"formal","hotwords":[]})");
  EXPECT_EQ(improve_request_json("x", Style::clean, {"Quillmarsh", "\u062a\u0647\u0631\u0627\u0646"}),
            "{\"text\":\"x\",\"style\":\"clean\",\"hotwords\":[\"Quillmarsh\",\"\u062a\u0647\u0631\u0627\u0646\"]}");
  EXPECT_EQ(improving_event_json(7), R"({"kind":"improving","id":7})");
  EXPECT_EQ(improved_event_json(7, "Hi."), R"({"kind":"improved","id":7,"text":"Hi."})");
  EXPECT_EQ(unchanged_event_json(7), R"({"kind":"unchanged","id":7})");
}

// Exactly one POST goes out, with the JSON content type, the bearer header and the exact body.
TEST(ImproveClient, PostsTheRequestWithTheBearerToken) {
  HttpStub stub({{200, R"({"text":"Salam, donya.","status":"ok"})"}});
  const auto client = make_improve_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->improve(stub.url("/v1/format"), "tok-123", "salam donya", Style::formal, {"Donya"}),
            (ImproveOutcome{Kind::improved, "Salam, donya."}));
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/format");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Quillmarsh-Windows/0.1.1");
  EXPECT_EQ(requests[0].body, R"({"text":"salam donya","style":"formal","hotwords":["Donya"]})");
}

// The reply of 100 spaces plus "{}" is 102 bytes, over max_reply_bytes 64. The 2000 ms delay
// outlasts request_timeout 300 ms, and the 302 is reported rather than followed.
TEST(ImproveClient, FailuresBecomeReasons) {
  const ImproveClient client(ImproveClientOptions{.connect_timeout = 1000ms, .request_timeout = 300ms, .max_reply_bytes = 64});
  {
    HttpStub stub({{429, "{}"}, {302, ""}, {200, std::string(100, ' ') + "{}"}, {200, "{}", 2000ms}});
    EXPECT_EQ(client.improve(stub.url("/v1/format"), "t", "a b", Style::clean, {}), (ImproveOutcome{Kind::failed, "HTTP 429"}));
    EXPECT_EQ(client.improve(stub.url("/v1/format"), "t", "a b", Style::clean, {}), (ImproveOutcome{Kind::failed, "HTTP 302"}))
        << "redirects are not followed";
    EXPECT_EQ(client.improve(stub.url("/v1/format"), "t", "a b", Style::clean, {}),
              (ImproveOutcome{Kind::failed, "unreadable reply"}))
        << "a reply over the size limit";
    EXPECT_EQ(client.improve(stub.url("/v1/format"), "t", "a b", Style::clean, {}), (ImproveOutcome{Kind::failed, "timeout"}));
  }
  // The stub is destroyed when the lambda returns, so nothing listens at its address and the
  // failure carries a "network: " prefix.
  const std::string closed_port = [] {
    HttpStub gone({{200, "{}"}});
    return gone.url("/v1/format");
  }();
  const ImproveOutcome refused = client.improve(closed_port, "t", "a b", Style::clean, {});
  EXPECT_EQ(refused.kind, Kind::failed);
  EXPECT_TRUE(refused.value.starts_with("network: ")) << refused.value;
  // A file address also fails.
  EXPECT_EQ(client.improve("file:///etc/passwd", "t", "a b", Style::clean, {}).kind, Kind::failed);
}

}  // namespace
}  // namespace qm
