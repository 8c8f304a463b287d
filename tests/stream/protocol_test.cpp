#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "stream.hpp"

namespace qm {
namespace {

// This machine is judged by the parsed address, whatever its spelling.
TEST(StreamUrl, AcceptsWssAnywhereAndWsOnlyToThisMachine) {
  for (const char* accepted :
       {"wss://stream.example.com/v1/stream", "WSS://Example.COM/v1/stream", "wss://10.0.0.5:8443/v1/stream",
        "ws://localhost:8080/v1/stream", "WS://LOCALHOST/x", "ws://127.0.0.1:1/", "ws://[::1]:9000/v1/stream",
        "Ws://LocalHost", "ws://127.0.0.2/", "ws://127.255.255.254:9/", "ws://[0:0:0:0:0:0:0:1]:9/", "ws://[::0:1]/",
        "ws://[0000::0001]/", "ws://[::ffff:127.0.0.1]:9/", "ws://[::FFFF:7f00:1]/", "ws://[0:0:0:0:0:ffff:127.1.2.3]/"}) {
    EXPECT_EQ(check_stream_url(accepted), std::nullopt) << accepted;
  }
  for (const char* elsewhere :
       {"ws://128.0.0.1/", "ws://126.255.255.255/", "ws://0.0.0.0/", "ws://[::2]/", "ws://[::]/", "ws://[fe80::1]/",
        "ws://[::127.0.0.1]/", "ws://[::ffff:10.0.0.1]/", "ws://[::fffe:127.0.0.1]/", "ws://127.1/",
        "ws://2130706433/", "ws://%6cocalhost.example/", "ws://127.0.0.1.example.com/", "ws://127.0.0.1x:9/",
        "ws://127.0.0.1.:9/"}) {
    const auto error = check_stream_url(elsewhere);
    EXPECT_EQ(error ? error->code : "", "insecure_url") << elsewhere;
  }
}

TEST(StreamUrl, RefusesOthersWithTheirCodeAndTheAddressAsConfigured) {
  struct Case {
    const char* address;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"ws://192.168.1.20:8080/v1/stream", "insecure_url",
       "refusing to send audio over an unencrypted connection to ws://192.168.1.20:8080/v1/stream (use wss://)"},
      {"ws://localhost.example.com/", "insecure_url",
       "refusing to send audio over an unencrypted connection to ws://localhost.example.com/ (use wss://)"},
      {"ws://128.0.0.1/", "insecure_url",
       "refusing to send audio over an unencrypted connection to ws://128.0.0.1/ (use wss://)"},
      {"https://example.com/v1/stream", "bad_url", "not a valid server address: https://example.com/v1/stream"},
      {"http://localhost/v1/stream", "bad_url", "not a valid server address: http://localhost/v1/stream"},
      {"example.com/v1/stream", "bad_url", "not a valid server address: example.com/v1/stream"},
      {"", "bad_url", "not a valid server address: "},
      {"wss://exa mple.com/", "bad_url", "not a valid server address: wss://exa mple.com/"},
      // A port past 65535 must not wrap around to another port.
      {"ws://localhost:99999/", "bad_url", "not a valid server address: ws://localhost:99999/"},
      {"wss:///v1/stream", "bad_url", "not a valid server address: wss:///v1/stream"},
      {"ws://localhost:80:90/v1", "bad_url", "not a valid server address: ws://localhost:80:90/v1"},
      {"ws://10.0.0.5.nip.io:9/v1", "insecure_url",
       "refusing to send audio over an unencrypted connection to ws://10.0.0.5.nip.io:9/v1 (use wss://)"},
      {"ws://127.0.0.1:0/v1/stream", "bad_url", "not a valid server address: ws://127.0.0.1:0/v1/stream"},
      {"wss://example.com:65536/", "bad_url", "not a valid server address: wss://example.com:65536/"},
      // Without a host there is nothing to judge as this machine or not.
      {"ws:///v1/stream", "bad_url", "not a valid server address: ws:///v1/stream"},
      {"ws://127.0.0.1/v1/%zz", "bad_url", "not a valid server address: ws://127.0.0.1/v1/%zz"},
      // User info is refused, and credentials in the address never reach a message.
      {"ws://user:secret@127.0.0.1:8080/v1/stream", "bad_url",
       "the server address holds a user name or password: ws://\u2026@127.0.0.1:8080/v1/stream"},
      {"ws://user:secret@10.0.0.1/v1/stream", "bad_url",
       "the server address holds a user name or password: ws://\u2026@10.0.0.1/v1/stream"},
      {"wss://user:secret@example.com:70000/", "bad_url", "not a valid server address: wss://\u2026@example.com:70000/"},
      {"wss://user:se cret@example.com/", "bad_url", "not a valid server address: wss://\u2026@example.com/"},
      {"wss://alice:Sekr3t#1@cloud.example.com/v1/stream", "bad_url",
       "not a valid server address: wss://\u2026@cloud.example.com/v1/stream"},
      // Nor does a query, which may carry a token.
      {"ws://10.0.0.1/v1/stream?access_token=secret", "insecure_url",
       "refusing to send audio over an unencrypted connection to ws://10.0.0.1/v1/stream (use wss://)"},
      {"wss://exa mple.com/?access_token=secret", "bad_url", "not a valid server address: wss://exa mple.com/"},
  };
  for (const auto& c : cases) {
    const auto error = check_stream_url(c.address);
    ASSERT_TRUE(error.has_value()) << c.address;
    EXPECT_EQ(error->code, c.code) << c.address;
    EXPECT_EQ(error->message, c.message) << c.address;
  }
}

TEST(StreamUrl, ParsedOnceIntoWhatTheConnectionUses) {
  struct Case {
    const char* address;
    bool secure;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://Example.com/v1/stream?region=eu#frag", true, "example.com", "443", "/v1/stream?region=eu"},
      {"ws://[::1]:9000", false, "::1", "9000", "/"},
      {"ws://LocalHost:8080/v1/stream", false, "localhost", "8080", "/v1/stream"},
      {"ws://127.0.0.1/v1/stream", false, "127.0.0.1", "80", "/v1/stream"},
      {"wss://example.com:8443/a%20b", true, "example.com", "8443", "/a%20b"},
      // A name that begins with an address is a name, port and all.
      {"wss://127.0.0.1.example.com:9443/v1", true, "127.0.0.1.example.com", "9443", "/v1"},
      {"wss://10.0.0.5.nip.io/v1", true, "10.0.0.5.nip.io", "443", "/v1"},
  };
  for (const auto& c : cases) {
    const auto target = parse_stream_url(c.address);
    ASSERT_TRUE(target.has_value()) << c.address;
    EXPECT_EQ(target->secure, c.secure) << c.address;
    EXPECT_EQ(target->host, c.host) << c.address;
    EXPECT_EQ(target->port, c.port) << c.address;
    EXPECT_EQ(target->target, c.target) << c.address;
  }
}

TEST(StreamUrl, TrimsHostBrackets) {
  EXPECT_EQ(trim_host_brackets("[::1]"), "::1");
  EXPECT_EQ(trim_host_brackets("[[x]]"), "x");
  EXPECT_EQ(trim_host_brackets("]["), "");
  EXPECT_EQ(trim_host_brackets("a[b]c"), "a[b]c");
}

// A password may hold any character; whatever it holds, none of it is shown,
// and the host after it is.
TEST(StreamUrl, RedactionKeepsNoPasswordAndNamesTheHost) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"wss://alice:Sekr3t@cloud.example.com/v1/stream", "wss://\u2026@cloud.example.com/v1/stream"},
      {"wss://alice:Sekr3t#1@cloud.example.com/v1/stream", "wss://\u2026@cloud.example.com/v1/stream"},
      {"wss://alice:Sekr3t?1@cloud.example.com/v1/stream", "wss://\u2026@cloud.example.com/v1/stream"},
      {"wss://alice:Sekr3t/y@cloud.example.com/v1/stream", "wss://\u2026@cloud.example.com/v1/stream"},
      {"wss://alice:Sekr3t%2Fy@cloud.example.com/v1/stream", "wss://\u2026@cloud.example.com/v1/stream"},
      {"wss://alice:Sekr3t@y@cloud.example.com/v1/stream", "wss://\u2026@cloud.example.com/v1/stream"},
      {"wss://alice:Sekr3t\\@cloud.example.com:8443/v1", "wss://\u2026@cloud.example.com:8443/v1"},
      {"wss://alice:Sek r3t@cloud.example.com/", "wss://\u2026@cloud.example.com/"},
      {"wss://Sekr3t@cloud.example.com", "wss://\u2026@cloud.example.com"},
      {"alice:Sekr3t@cloud.example.com/v1", "\u2026@cloud.example.com/v1"},
      // A "://" or "@" in the user info is no scheme's and no host's.
      {"u:Sekr3t://x@127.0.0.1:9/v1/stream", "\u2026@127.0.0.1:9/v1/stream"},
      {"wss://alice:Sekr3t://x@cloud.example.com/v1", "wss://\u2026@cloud.example.com/v1"},
      {"wss://Sekr3t://x:y@cloud.example.com/v1", "wss://\u2026@cloud.example.com/v1"},
      {"Sekr3t_://x:y@cloud.example.com/v1", "\u2026@cloud.example.com/v1"},
      {"1Sekr3t://x:y@cloud.example.com/v1", "\u2026@cloud.example.com/v1"},
      {"wss://ali@Sekr3t:Sekr3t@cloud.example.com/v1", "wss://\u2026@cloud.example.com/v1"},
      {"ali@Sekr3t:Sekr3t@cloud.example.com/v1", "\u2026@cloud.example.com/v1"},
      {"wss:alice:Sekr3t@cloud.example.com/v1", "\u2026@cloud.example.com/v1"},
      {"ws+a.b-c://alice:Sekr3t://@cloud.example.com/v1", "ws+a.b-c://\u2026@cloud.example.com/v1"},
      // A query or fragment may carry a token.
      {"wss://alice:Sekr3t@cloud.example.com/v1?access_token=Sekr3t#Sekr3t", "wss://\u2026@cloud.example.com/v1"},
      {"wss://cloud.example.com/x?access_token=Sekr3t#f", "wss://cloud.example.com/x"},
      {"wss://cloud.example.com#access_token=Sekr3t", "wss://cloud.example.com"},
      {"wss://exa mple/x?Sekr3t", "wss://exa mple/x"},
      {"wss://cloud.example.com/v1/stream", "wss://cloud.example.com/v1/stream"},
      // An "@" in the path may end a password too.
      {"wss://cloud.example.com/Sekr3t@x", "wss://\u2026@x"},
  };
  for (const auto& [address, shown] : cases) {
    EXPECT_EQ(redact_address(address), shown) << address;
    EXPECT_EQ(redact_address(address).find("Sekr3t"), std::string::npos) << address;
  }
}

TEST(ClientMessages, SerializeByteExact) {
  EXPECT_EQ(serialize_client_message(ClientMessage::start("fa-IR", {}, std::nullopt)),
            R"({"type":"start","version":1,"language":"fa-IR","client":"windows"})");
  EXPECT_EQ(serialize_client_message(ClientMessage::start("fa-IR", {"Quillmarsh", "تهران"}, "t0k\"en")),
            R"({"type":"start","version":1,"language":"fa-IR","hotwords":["Quillmarsh","تهران"],"token":"t0k\"en","client":"windows"})");
  EXPECT_EQ(serialize_client_message(ClientMessage::finish()), R"({"type":"finish"})");
  EXPECT_EQ(serialize_client_message(ClientMessage::cancel()), R"({"type":"cancel"})");
}

TEST(ServerMessages, ReadsTheFourKeysAndSkipsOthers) {
  auto partial = parse_server_message(R"({"type":"partial","text":"x","extra":1})");
  ASSERT_TRUE(partial.has_value()) << partial.error();
  EXPECT_EQ(partial->type, "partial");
  EXPECT_EQ(partial->text, "x");

  auto error = parse_server_message(" {\"type\":\"error\",\"code\":\"c\",\"message\":\"m\"} \r\n\t");
  ASSERT_TRUE(error.has_value()) << error.error();
  EXPECT_EQ(error->code, "c");
  EXPECT_EQ(error->message, "m");
  EXPECT_EQ(error->text, std::nullopt);

  auto final_text = parse_server_message(R"({"type":"final","text":null})");
  ASSERT_TRUE(final_text.has_value());
  EXPECT_EQ(final_text->text, std::nullopt);

  // Unknown types are the session's to refuse, not the reader's.
  auto other = parse_server_message(R"({"type":"hello"})");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->type, "hello");
}

TEST(ServerMessages, RefusesAnythingButOneWellFormedObject) {
  for (const char* text : {
           R"({"text":"x"})",                             // type is required
           R"({"type":"final"}{"type":"final"})",         // a second object
           R"({"type":"final"} x)",                       // trailing text
           R"({"type":"partial","text":"a","text":"b"})",  // a known key twice
           R"({"type":"ready","extra":1,"extra":2})",     // any key twice
           R"({"type":"ready","type":"final"})",
           R"({"type":1})",
           R"({"type":"partial","text":5})",
           R"({"type":"error","code":false})",
           "\xEF\xBB\xBF{\"type\":\"ready\"}",  // byte-order mark
           "[]",
           R"("ready")",
           "not json",
           "",
       }) {
    EXPECT_FALSE(parse_server_message(text).has_value()) << text;
  }
}

TEST(AudioFrames, TwoBytesPerSampleLittleEndianWithoutHeader) {
  const std::int16_t samples[] = {1, -2, 0x1234, std::numeric_limits<std::int16_t>::min()};
  EXPECT_EQ(encode_audio_frame(samples), std::string("\x01\x00\xFE\xFF\x34\x12\x00\x80", 8));
  EXPECT_EQ(encode_audio_frame(std::vector<std::int16_t>(800)).size(), 1600u);
}

}  // namespace
}  // namespace qm
