// Streaming sessions against the local stand-in server over real sockets.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <thread>

#include <boost/beast/core/detail/base64.hpp>

#include "stream.hpp"
#include "stream/stream_events.hpp"
#include "support/standin.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::log_field;
using test::StandIn;
using test::StreamEvents;

StreamConfig config_for(std::string url) {
  StreamConfig config;
  config.url = std::move(url);
  return config;
}

std::vector<std::int16_t> ramp(std::size_t samples, std::int16_t first) {
  std::vector<std::int16_t> block(samples);
  for (std::size_t i = 0; i < samples; ++i) block[i] = static_cast<std::int16_t>(first - static_cast<int>(i) * 3);
  return block;
}

std::string base64_decode(const std::string& text) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::decoded_size(text.size()), '\0');
  out.resize(b64::decode(out.data(), text.data(), text.size()).first);
  return out;
}

auto stream_event(std::string_view kind) {
  return [kind = std::string(kind)](const json::Value& entry) {
    return log_field(entry, "endpoint") == "/v1/stream" && log_field(entry, "event") == kind;
  };
}

TEST(StreamSession, StartAudioPartialsAndTheTrimmedFinalOverTheWire) {
  StandIn server;
  StreamEvents events;
  StreamConfig config = config_for(server.stream_url("partials"));
  config.token = "server-token";
  const auto sender = spawn_stream_session(config, {"Quillmarsh", "تهران"}, events.sink());
  // Sent while the connection is still being made: kept, and sent after "start" in order.
  send_stream_audio(sender, ramp(800, 1000));
  send_stream_audio(sender, ramp(800, -5));
  send_stream_audio(sender, ramp(100, 32000));

  ASSERT_TRUE(events.wait_for<StreamReady>());
  const auto frames = server.wait_for_log(3, stream_event("binary"));
  sender.send(StreamFinish{});
  const auto outcome = events.wait_for_done();
  ASSERT_TRUE(outcome.has_value()) << ::testing::PrintToString(events.described());
  EXPECT_EQ(outcome->text, "سلام دنیا عزیز");
  EXPECT_EQ(outcome->error, std::nullopt);
  EXPECT_TRUE(outcome->timings.ready_ms && outcome->timings.first_partial_ms && outcome->timings.finish_ms);
  EXPECT_EQ(events.described(),
            (std::vector<std::string>{"ready", "partial:سلام", "partial:سلام دنیا", "done:سلام دنیا عزیز|:"}));

  // What the server saw: "start" byte-exact first, headerless little-endian frames, then "finish".
  const auto upgrade = server.wait_for_log(1, stream_event("upgrade"));
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0].find("headers")->find("user-agent"), nullptr);
  const auto texts = server.wait_for_log(2, stream_event("text"));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(log_field(texts[0], "data"),
            R"({"type":"start","version":1,"language":"fa-IR","hotwords":["Quillmarsh","تهران"],"token":"server-token","client":"windows"})");
  EXPECT_EQ(log_field(texts[1], "data"), R"({"type":"finish"})");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_LT(*json::read_u64(*texts[0].find("seq")), *json::read_u64(*frames[0].find("seq")));
  EXPECT_EQ(*json::read_u64(*frames[0].find("bytes")), 1600u);
  EXPECT_EQ(*json::read_u64(*frames[2].find("bytes")), 200u);
  EXPECT_EQ(base64_decode(log_field(frames[0], "base64")), encode_audio_frame(ramp(800, 1000)));
  EXPECT_EQ(base64_decode(log_field(frames[1], "base64")).substr(0, 4), std::string("\xFB\xFF\xF8\xFF", 4));
  EXPECT_EQ(base64_decode(log_field(frames[2], "base64")), encode_audio_frame(ramp(100, 32000)));

  // The client closes the connection after the final text.
  const auto closes = server.wait_for_log(1, stream_event("close"));
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(*json::read_u64(*closes[0].find("code")), 1000u);
  EXPECT_FALSE(sender.send(StreamFinish{}));
}

TEST(StreamSession, EachBadServerAnswerHasItsCodeAndMessage) {
  StandIn server;
  struct Case {
    const char* scenario;
    const char* failed;
  };
  for (const Case c : {
           Case{"error", "failed:quota_exceeded:The daily limit is reached."},
           Case{"error-bare", "failed:unknown:"},
           Case{"binary", "failed:protocol:unexpected message from the server: binary data"},
           Case{"garbage", "failed:protocol:unexpected message from the server: not in the expected format"},
           Case{"unknown-type", "failed:protocol:unexpected message from the server: hello"},
           Case{"close", "failed:connection:connection problem: the server closed the connection"},
       }) {
    StreamEvents events;
    const auto sender = spawn_stream_session(config_for(server.stream_url(c.scenario)), {}, events.sink());
    ASSERT_TRUE(events.wait_for<StreamFailed>()) << c.scenario;
    sender.send(StreamFinish{});
    ASSERT_TRUE(events.wait_for_done()) << c.scenario;
    const auto described = events.described();
    EXPECT_EQ(std::ranges::count(described, std::string(c.failed)), 1) << ::testing::PrintToString(described);
    EXPECT_EQ(described.back(), "done:|" + std::string(c.failed).substr(7)) << c.scenario;
  }
}

TEST(StreamSession, FinalTextBeforeFinishEndsTheSession) {
  StandIn server;
  StreamEvents events;
  const auto sender = spawn_stream_session(config_for(server.stream_url("final-early")), {}, events.sink());
  const auto outcome = events.wait_for_done();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->text, "زود");
  EXPECT_EQ(outcome->timings.finish_ms, std::nullopt);
  EXPECT_EQ(server.wait_for_log(1, stream_event("close")).size(), 1u);
  EXPECT_FALSE(sender.is_open());
}

TEST(StreamSession, SlowFinalWithinTheWaitIsMeasured) {
  StandIn server;
  StreamEvents events;
  const auto sender = spawn_stream_session(
      config_for(server.url("ws", "LOCALHOST", "/v1/stream?scenario=slow-final&delay_ms=300")), {}, events.sink());
  ASSERT_TRUE(events.wait_for<StreamReady>());
  sender.send(StreamFinish{});
  const auto outcome = events.wait_for_done();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->text, "دیر");
  EXPECT_GE(outcome->timings.finish_ms.value_or(0), 300u);
}

// Deadlines from the configuration, shortened.
TEST(StreamSession, ServerThatNeverAnswersTheUpgradeTimesOut) {
  StandIn server;
  StreamEvents events;
  StreamConfig config = config_for(server.stream_url("no-upgrade"));
  config.connect_timeout = 300ms;
  const auto started = Clock::now();
  const auto sender = spawn_stream_session(config, {}, events.sink());
  sender.send(StreamAudio{ramp(800, 0)});
  const auto failed = events.wait_for<StreamFailed>();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(test::describe(failed->event), "failed:timeout:the server did not answer in time");
  EXPECT_GE(failed->at - started, 300ms);
  EXPECT_LT(failed->at - started, 2s);
  sender.send(StreamFinish{});
  const auto outcome = events.wait_for_done();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error, (StreamError{"timeout", "the server did not answer in time"}));
}

TEST(StreamSession, RefusedConnectionIsAConnectError) {
  int port = 0;
  {
    StandIn gone;  // a port that was free a moment ago
    port = gone.port();
  }
  StreamEvents events;
  const auto sender =
      spawn_stream_session(config_for(fmt::format("ws://127.0.0.1:{}/v1/stream", port)), {}, events.sink());
  const auto failed = events.wait_for<StreamFailed>();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(test::describe(failed->event), "failed:connect:could not connect to the server: Connection refused");
  sender.send(StreamCancel{});
  ASSERT_TRUE(events.wait_for<StreamCancelled>());
}

// Starts a session that waits `wait` for the final text whatever the audio,
// and waits for "ready".
StreamSender start_ready(const StandIn& server, std::string_view scenario, std::chrono::milliseconds wait,
                         const StreamEvents& events) {
  StreamConfig config = config_for(server.stream_url(scenario));
  config.final_base = wait;
  config.final_per_audio_second = 0ms;
  config.final_max = wait;
  auto sender = spawn_stream_session(config, {}, events.sink());
  EXPECT_TRUE(events.wait_for<StreamReady>()) << scenario;
  return sender;
}

// Sends Finish to a server that will not answer it: Done must carry the
// final-text timeout. Returns the time from Finish to Done.
Clock::duration finish_unanswered(const StreamSender& sender, const StreamEvents& events) {
  const auto finished = Clock::now();
  sender.send(StreamFinish{});
  const auto done = events.wait_for<StreamDone>(5s);
  if (!done) {
    ADD_FAILURE() << "no Done";
    return Clock::duration::max();
  }
  EXPECT_EQ(test::describe(done->event), "done:|timeout:the server did not send the final text in time");
  return done->at - finished;
}

TEST(StreamSession, ServerWithoutFinalTextTimesOutAfterFinish) {
  StandIn server;
  StreamEvents events;
  const auto sender = start_ready(server, "ready-only", 400ms, events);
  const auto took = finish_unanswered(sender, events);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1500ms);
}

// The one real-time test of the 5 s default.
TEST(StreamSession, SilentServerFailsFiveSecondsAfterTheStart) {
  StandIn server;
  StreamEvents events;
  const auto started = Clock::now();
  const auto sender = spawn_stream_session(config_for(server.stream_url("silent")), {}, events.sink());
  const auto failed = events.wait_for<StreamFailed>(10s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(test::describe(failed->event), "failed:timeout:the server did not answer in time");
  EXPECT_GE(failed->at - started, 5s);
  EXPECT_LT(failed->at - started, 5500ms);
  const auto finished = Clock::now();
  sender.send(StreamFinish{});
  const auto done = events.wait_for<StreamDone>();
  ASSERT_TRUE(done.has_value());
  EXPECT_LT(done->at - finished, 200ms);
  EXPECT_EQ(test::describe(done->event), "done:|timeout:the server did not answer in time");
}

// Far more audio than the socket buffers on both ends hold (16 MB), given
// time to reach the session, so that its writes stall.
constexpr std::size_t kFillFrames = 10'000;
void fill_the_link(const StreamSender& sender) {
  for (std::size_t i = 0; i < kFillFrames; ++i) send_stream_audio(sender, std::vector<std::int16_t>(800, 1));
  std::this_thread::sleep_for(500ms);
}

// A dead link must not hold the session: Done comes within the final wait
// even while writes cannot complete.
TEST(StreamSession, ServerThatStopsReadingStillGivesDoneOnTime) {
  StandIn server;
  StreamEvents events;
  const auto sender = start_ready(server, "stall", 500ms, events);
  fill_the_link(sender);
  EXPECT_LT(finish_unanswered(sender, events), 1500ms);
  EXPECT_LT(server.wait_for_log(kFillFrames, stream_event("binary"), 0ms).size(), kFillFrames);
}

TEST(StreamSession, FrozenServerStillGivesDoneOnTime) {
  StandIn server;
  StreamEvents events;
  const auto sender = start_ready(server, "normal", 500ms, events);
  ::kill(server.pid(), SIGSTOP);  // the host is gone: no reads, no answers, no close
  fill_the_link(sender);
  const auto took = finish_unanswered(sender, events);
  ::kill(server.pid(), SIGCONT);
  EXPECT_LT(took, 1500ms);
}

TEST(StreamSession, FrozenServerDelaysNeitherTheReadyDeadlineNorCancel) {
  StandIn server;
  StreamEvents events;
  StreamConfig config = config_for(server.stream_url("silent"));
  config.connect_timeout = 1500ms;
  const auto started = Clock::now();
  const auto sender = spawn_stream_session(config, {}, events.sink());
  ASSERT_EQ(server.wait_for_log(1, stream_event("text")).size(), 1u);  // connected, "start" sent
  ::kill(server.pid(), SIGSTOP);
  fill_the_link(sender);
  const auto failed = events.wait_for<StreamFailed>(5s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(test::describe(failed->event), "failed:timeout:the server did not answer in time");
  EXPECT_LT(failed->at - started, 2500ms);
  const auto cancelled_at = Clock::now();
  sender.send(StreamCancel{});
  const auto cancelled = events.wait_for<StreamCancelled>(5s);
  ::kill(server.pid(), SIGCONT);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_LT(cancelled->at - cancelled_at, 500ms);
}

TEST(StreamSession, CancelSendsCancelAndCloses) {
  StandIn server;
  StreamEvents events;
  const auto sender = spawn_stream_session(config_for(server.stream_url("normal")), {}, events.sink());
  ASSERT_TRUE(events.wait_for<StreamReady>());
  sender.send(StreamCancel{});
  ASSERT_TRUE(events.wait_for<StreamCancelled>());
  const auto texts = server.wait_for_log(2, stream_event("text"));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(log_field(texts[1], "data"), R"({"type":"cancel"})");
  EXPECT_EQ(server.wait_for_log(1, stream_event("close")).size(), 1u);
  EXPECT_EQ(events.described(), (std::vector<std::string>{"ready", "cancelled"}));
}

TEST(StreamSession, DroppingEverySenderBeforeFinishCancels) {
  StandIn server;
  StreamEvents events;
  {
    const auto sender = spawn_stream_session(config_for(server.stream_url("normal")), {}, events.sink());
    ASSERT_TRUE(events.wait_for<StreamReady>());
  }
  ASSERT_TRUE(events.wait_for<StreamCancelled>());
  EXPECT_EQ(events.described(), (std::vector<std::string>{"ready", "cancelled"}));
}

// Once a session has ended, nothing of it stays behind on the stream thread:
// whatever its sink holds is let go, however it ended.
TEST(StreamSession, AnEndedSessionLetsGoOfItsSink) {
  StandIn server;
  struct Ending {
    std::string url;
    StreamCommand last;
  };
  const std::vector<Ending> endings = {
      {server.stream_url("normal"), StreamFinish{}},
      {server.stream_url("normal"), StreamCancel{}},
      {"ws://192.0.2.1/v1/stream", StreamFinish{}},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.url);
    StreamEvents events;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    StreamSink sink = events.sink();
    const auto sender = spawn_stream_session(config_for(ending.url), {},
                                             [sink, held = std::move(held)](const StreamEvent& event) { sink(event); });
    send_stream_audio(sender, std::vector<std::int16_t>(800, 1));
    sender.send(ending.last);
    ASSERT_TRUE(std::holds_alternative<StreamFinish>(ending.last) ? events.wait_for_done().has_value()
                                                                   : events.wait_for<StreamCancelled>().has_value());
    const auto limit = Clock::now() + 10s;
    while (!watched.expired() && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watched.expired());
  }
}

TEST(StreamSession, RefusedAddressIsReportedWithoutConnecting) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ws://192.0.2.1/v1/stream",
       "insecure_url:refusing to send audio over an unencrypted connection to ws://192.0.2.1/v1/stream (use wss://)"},
      // The password is never repeated.
      {"ws://me:pw@192.0.2.1/v1/stream",
       "bad_url:the server address holds a user name or password: ws://\u2026@192.0.2.1/v1/stream"},
  };
  for (const auto& [url, refusal] : cases) {
    StreamEvents events;
    const auto sender = spawn_stream_session(config_for(url), {}, events.sink());
    sender.send(StreamFinish{});
    ASSERT_TRUE(events.wait_for_done()) << url;
    EXPECT_EQ(events.described(), (std::vector<std::string>{"failed:" + refusal, "done:|" + refusal})) << url;
  }
}

// --- TLS ---

std::string connect_failure(const std::string& url) {
  StreamEvents events;
  const auto sender = spawn_stream_session(config_for(url), {}, events.sink());
  const auto failed = events.wait_for<StreamFailed>();
  return failed ? test::describe(failed->event) : "no failure";
}

TEST(StreamSessionTls, UntrustedCertificateIsRefused) {
  StandIn server({.tls = true});
  ::unsetenv("SSL_CERT_FILE");  // the system's trust store does not know the stand-in's CA
  EXPECT_EQ(connect_failure(server.url("wss", "localhost", "/v1/stream?scenario=normal")),
            "failed:connect:could not connect to the server: the server's certificate was refused "
            "(unable to get local issuer certificate)");
  ASSERT_TRUE(server.wait_for_log(1, stream_event("upgrade"), 300ms).empty());
}

TEST(StreamSessionTls, TrustedCertificateWorksWithServerNameAndIpAddress) {
  StandIn server({.tls = true});
  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    StreamEvents events;
    const auto sender =
        spawn_stream_session(config_for(server.url("wss", host, "/v1/stream?scenario=partials")), {}, events.sink());
    ASSERT_TRUE(events.wait_for<StreamReady>()) << host << ::testing::PrintToString(events.described());
    sender.send(StreamFinish{});
    const auto outcome = events.wait_for_done();
    ASSERT_TRUE(outcome.has_value()) << host;
    EXPECT_EQ(outcome->text, "سلام دنیا عزیز");
  }
  // The name is sent for SNI; an address is not.
  const auto upgrades = server.wait_for_log(2, stream_event("upgrade"));
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(log_field(upgrades[0], "servername"), "localhost");
  EXPECT_TRUE(upgrades[1].find("servername")->is_null() || log_field(upgrades[1], "servername").empty());
}

TEST(StreamSessionTls, CertificateForAnotherNameIsRefused) {
  StandIn server({.tls = true, .tls_names = "other.example"});
  ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  EXPECT_EQ(connect_failure(server.url("wss", "localhost", "/v1/stream")),
            "failed:connect:could not connect to the server: the server's certificate was refused "
            "(hostname mismatch)");
  EXPECT_EQ(connect_failure(server.url("wss", "127.0.0.1", "/v1/stream")),
            "failed:connect:could not connect to the server: the server's certificate was refused "
            "(IP address mismatch)");
}

}  // namespace
}  // namespace qm
