// The session's rules with a scripted link and set times: deadlines, the
// first failure, timings, and exactly one Done or Cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "log.hpp"
#include "stream/stream_events.hpp"
#include "stream_session.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::StreamEvents;

struct ScriptedLink final : StreamLink {
  std::vector<std::pair<OutgoingFrame, std::string>> sent;
  std::size_t waiting = 0;
  void send(OutgoingFrame kind, std::string bytes) override { sent.emplace_back(kind, std::move(bytes)); }
  std::size_t frames_waiting() const override { return waiting; }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [kind, bytes] : sent)
      if (kind != OutgoingFrame::audio) out.push_back(bytes);
    return out;
  }
  std::size_t audio_frames() const {
    return std::ranges::count_if(sent, [](const auto& frame) { return frame.first == OutgoingFrame::audio; });
  }
};

const SteadyTime T0 = SteadyTime{} + 1h;
const std::string kStart = R"({"type":"start","version":1,"language":"fa-IR","client":"windows"})";
const std::string kFinish = R"({"type":"finish"})";
const std::string kCancel = R"({"type":"cancel"})";

StreamAudio block(std::size_t samples = 800) { return {std::vector<std::int16_t>(samples, 7)}; }

// One session on a scripted link; table cases build fresh ones.
struct Harness {
  StreamSession& open(std::string url = "ws://localhost:9/v1/stream", std::vector<std::string> hotwords = {}) {
    config_.url = std::move(url);
    session_.emplace(config_, parse_stream_url(config_.url), std::move(hotwords),
                     std::make_shared<const StreamSink>(events_.sink()), link_, T0);
    return *session_;
  }
  StreamSession& connected() {
    open();
    session_->on_connected(T0 + 40ms);
    return *session_;
  }
  std::vector<std::string> events() const { return events_.described(); }
  StreamOutcome done() const {
    auto seen = events_.seen();
    EXPECT_FALSE(seen.empty());
    return std::get<StreamDone>(seen.back().event).outcome;
  }

  StreamConfig config_;
  ScriptedLink link_;
  StreamEvents events_;
  std::optional<StreamSession> session_;
};

class SessionRules : public ::testing::Test, public Harness {};

TEST_F(SessionRules, StartThenAudioThenFinishAndTheFinalTextWithTimings) {
  config_.token = "tok";
  auto& s = open("ws://localhost:9/v1/stream", {"Quillmarsh"});
  EXPECT_TRUE(s.connecting());
  s.on_connected(T0 + 30ms);
  ASSERT_EQ(link_.texts(), std::vector<std::string>{
      R"({"type":"start","version":1,"language":"fa-IR","hotwords":["Quillmarsh"],"token":"tok","client":"windows"})"});

  s.on_command(block(), T0 + 50ms);  // before "ready": audio is not held back
  s.on_server_text(R"({"type":"ready"})", T0 + 120ms);
  s.on_server_text(R"({"type":"partial","text":""})", T0 + 200ms);
  s.on_server_text(R"({"type":"partial"})", T0 + 250ms);  // no text: ignored
  s.on_server_text(R"({"type":"partial","text":"سلام"})", T0 + 350ms);
  s.on_server_text(R"({"type":"partial","text":"سلام دنیا"})", T0 + 400ms);
  s.on_command(block(100), T0 + 500ms);
  s.on_command(StreamFinish{}, T0 + 1000ms);
  s.on_command(block(), T0 + 1001ms);  // after Finish: dropped
  EXPECT_EQ(link_.audio_frames(), 2u);
  EXPECT_EQ(link_.texts().back(), kFinish);

  s.on_server_text("{\"type\":\"final\",\"text\":\" \\u00a0سلام دنیا\\n\\u3000\"}", T0 + 1234ms);
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(events(), (std::vector<std::string>{"ready", "partial:", "partial:سلام", "partial:سلام دنیا",
                                                "done:سلام دنیا|:"}));
  EXPECT_EQ(done().timings, (Timings{120, 350, 234}));
}

TEST_F(SessionRules, NoReadyInTimeFailsAndTheSessionWaitsForFinish) {
  auto& s = connected();
  EXPECT_EQ(s.deadline(), T0 + 5s);
  s.on_deadline(T0 + 4999ms);  // early wake-up: nothing happens
  EXPECT_TRUE(events().empty());
  s.on_deadline(T0 + 5s);
  EXPECT_EQ(events(), std::vector<std::string>{"failed:timeout:the server did not answer in time"});
  EXPECT_EQ(s.deadline(), std::nullopt);
  EXPECT_FALSE(s.ended());

  s.on_command(block(), T0 + 5100ms);                       // dropped after a failure
  s.on_server_text(R"({"type":"final","text":"x"})", T0 + 5200ms);  // ignored after a failure
  s.on_command(StreamFinish{}, T0 + 6s);
  EXPECT_EQ(link_.texts(), std::vector<std::string>{kStart});  // no "finish" after a failure
  EXPECT_EQ(link_.audio_frames(), 0u);
  EXPECT_EQ(events().back(), "done:|timeout:the server did not answer in time");
}

TEST_F(SessionRules, ReadyLiftsTheDeadlineUntilFinish) {
  auto& s = connected();
  s.on_server_text(R"({"type":"ready"})", T0 + 4s);
  EXPECT_EQ(s.deadline(), std::nullopt);
  s.on_server_text(R"({"type":"ready"})", T0 + 4500ms);  // every "ready" measures again
  EXPECT_EQ(events(), (std::vector<std::string>{"ready", "ready"}));
  s.on_command(StreamFinish{}, T0 + 60s);
  s.on_server_text(R"({"type":"final"})", T0 + 61s);
  EXPECT_EQ(done().timings, (Timings{4500, std::nullopt, 1000}));
}

TEST_F(SessionRules, FinalWaitGrowsWithTheAudioSentUpToTheMaximum) {
  struct Case {
    std::size_t blocks;  // of 50 ms
    std::chrono::microseconds wait;
  };
  for (const Case c : {Case{0, 4000ms}, Case{200, 6500ms}, Case{1, 4012500us}, Case{1280, 20000ms},
                       Case{1600, 20000ms}}) {
    Harness fresh;
    auto& s = fresh.connected();
    s.on_server_text(R"({"type":"ready"})", T0 + 50ms);
    for (std::size_t i = 0; i < c.blocks; ++i) {
      s.on_command(block(), T0 + 100ms);
      s.on_sent(OutgoingFrame::audio, std::nullopt, T0 + 100ms, T0 + 100ms);
    }
    s.on_command(StreamFinish{}, T0 + 10s);
    EXPECT_EQ(s.deadline(), T0 + 10s + c.wait) << c.blocks << " blocks";
  }
}

TEST_F(SessionRules, FinalDeadlineEndsWithTheLastLiveText) {
  auto& s = connected();
  s.on_server_text(R"({"type":"ready"})", T0 + 50ms);
  s.on_server_text(R"({"type":"partial","text":" نیمه "})", T0 + 300ms);
  for (int i = 0; i < 200; ++i) s.on_command(block(), T0 + 400ms);
  s.on_command(StreamFinish{}, T0 + 10s);
  s.on_deadline(T0 + 16499ms);
  EXPECT_FALSE(s.ended());
  s.on_deadline(T0 + 16500ms);
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "ready", "partial: نیمه ", "failed:timeout:the server did not send the final text in time",
                          "done:نیمه|timeout:the server did not send the final text in time"}));
  EXPECT_EQ(done().timings.finish_ms, std::nullopt);
}

TEST_F(SessionRules, FinalBeforeFinishEndsAtOnce) {
  auto& s = connected();
  s.on_server_text(R"({"type":"final","text":"زود"})", T0 + 300ms);
  EXPECT_TRUE(s.ended());
  EXPECT_FALSE(s.reading_commands());
  s.on_command(StreamFinish{}, T0 + 400ms);
  s.on_server_text(R"({"type":"error"})", T0 + 500ms);
  EXPECT_EQ(events(), std::vector<std::string>{"done:زود|:"});
  EXPECT_EQ(done().timings.finish_ms, std::nullopt);
}

TEST_F(SessionRules, ServerFailuresAreReportedOnceAndTheSessionLivesOn) {
  struct Case {
    std::function<void(StreamSession&)> happen;
    const char* failed;
  };
  const Case cases[] = {
      {[](StreamSession& s) { s.on_server_text("not json", T0 + 1s); },
       "failed:protocol:unexpected message from the server: not in the expected format"},
      {[](StreamSession& s) { s.on_server_text(R"({"type":"ready","type":"ready"})", T0 + 1s); },
       "failed:protocol:unexpected message from the server: not in the expected format"},
      {[](StreamSession& s) { s.on_server_binary(T0 + 1s); },
       "failed:protocol:unexpected message from the server: binary data"},
      {[](StreamSession& s) { s.on_server_text(R"({"type":"hello"})", T0 + 1s); },
       "failed:protocol:unexpected message from the server: hello"},
      {[](StreamSession& s) { s.on_server_text(R"({"type":"error"})", T0 + 1s); }, "failed:unknown:"},
      {[](StreamSession& s) { s.on_server_text(R"({"type":"error","code":"quota","message":"Too much."})", T0 + 1s); },
       "failed:quota:Too much."},
      {[](StreamSession& s) { s.on_server_closed(T0 + 1s); },
       "failed:connection:connection problem: the server closed the connection"},
      {[](StreamSession& s) { s.on_read_error("Connection reset by peer", T0 + 1s); },
       "failed:connection:connection problem: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    Harness fresh;
    auto& s = fresh.connected();
    s.on_server_text(R"({"type":"partial","text":"تا اینجا"})", T0 + 500ms);
    c.happen(s);
    s.on_server_text(R"({"type":"error","code":"second"})", T0 + 2s);  // only the first failure counts
    s.on_deadline(T0 + 10s);
    EXPECT_FALSE(s.ended()) << c.failed;
    s.on_command(StreamFinish{}, T0 + 11s);
    const std::string code_and_message = std::string(c.failed).substr(std::string("failed:").size());
    EXPECT_EQ(fresh.events(), (std::vector<std::string>{"partial:تا اینجا", c.failed,
                                                         "done:تا اینجا|" + code_and_message}));
  }
}

TEST_F(SessionRules, AFailureAfterFinishDeliversAtOnce) {
  auto& s = connected();
  s.on_server_text(R"({"type":"ready"})", T0 + 50ms);
  s.on_command(StreamFinish{}, T0 + 1s);
  s.on_command(StreamFinish{}, T0 + 1100ms);  // a second Finish is ignored
  EXPECT_EQ(link_.texts(), (std::vector<std::string>{kStart, kFinish}));
  s.on_server_closed(T0 + 1500ms);
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "ready", "failed:connection:connection problem: the server closed the connection",
                          "done:|connection:connection problem: the server closed the connection"}));
}

TEST_F(SessionRules, CancelOrLosingTheSendersCancels) {
  {
    auto& s = connected();
    s.on_command(StreamCancel{}, T0 + 1s);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(link_.texts(), (std::vector<std::string>{kStart, kCancel}));
    EXPECT_EQ(events(), std::vector<std::string>{"cancelled"});
  }
  {
    Harness fresh;
    auto& s = fresh.connected();
    s.on_commands_closed(T0 + 1s);
    EXPECT_EQ(fresh.link_.texts(), (std::vector<std::string>{kStart, kCancel}));
    EXPECT_EQ(fresh.events(), std::vector<std::string>{"cancelled"});
  }
  {  // after a failure no "cancel" is sent
    Harness fresh;
    auto& s = fresh.connected();
    s.on_server_binary(T0 + 1s);
    s.on_command(StreamCancel{}, T0 + 2s);
    EXPECT_EQ(fresh.link_.texts(), std::vector<std::string>{kStart});
    EXPECT_EQ(fresh.events().back(), "cancelled");
  }
}

TEST_F(SessionRules, SendersGoneAfterFinishStillWaitsForTheFinalText) {
  auto& s = connected();
  s.on_command(StreamFinish{}, T0 + 1s);
  s.on_commands_closed(T0 + 1s);
  EXPECT_FALSE(s.ended());
  EXPECT_FALSE(s.reading_commands());
  s.on_server_text(R"({"type":"final","text":"پایان"})", T0 + 2s);
  EXPECT_EQ(events(), std::vector<std::string>{"done:پایان|:"});
}

TEST_F(SessionRules, EmptyBlocksAreNeverSent) {
  auto& s = connected();
  s.on_command(block(0), T0 + 100ms);
  s.on_command(block(1), T0 + 150ms);
  EXPECT_EQ(link_.audio_frames(), 1u);
}

TEST_F(SessionRules, FailedSendsAreConnectionProblems) {
  {
    auto& s = connected();
    s.on_sent(OutgoingFrame::start, "Broken pipe", T0 + 40ms, T0 + 50ms);
    EXPECT_EQ(events(), std::vector<std::string>{"failed:connection:connection problem: Broken pipe"});
    s.on_command(StreamFinish{}, T0 + 1s);
    EXPECT_EQ(events().back(), "done:|connection:connection problem: Broken pipe");
  }
  {
    Harness fresh;
    auto& s = fresh.connected();
    s.on_command(StreamFinish{}, T0 + 1s);
    s.on_sent(OutgoingFrame::start, std::nullopt, T0 + 40ms, T0 + 1s);
    s.on_sent(OutgoingFrame::finish, "Connection reset by peer", T0 + 1s, T0 + 1100ms);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(fresh.events().back(), "done:|connection:connection problem: Connection reset by peer");
  }
}

TEST_F(SessionRules, AnAddressThatFailsItsCheckDrainsCommands) {
  {
    auto& s = open("https://example.com/v1/stream");
    EXPECT_EQ(s.target(), std::nullopt);
    EXPECT_TRUE(s.reading_commands());
    s.on_command(block(), T0 + 10ms);
    s.on_command(StreamFinish{}, T0 + 20ms);
    EXPECT_TRUE(s.ended());
    EXPECT_TRUE(link_.sent.empty());
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "failed:bad_url:not a valid server address: https://example.com/v1/stream",
                            "done:|bad_url:not a valid server address: https://example.com/v1/stream"}));
  }
  {
    Harness fresh;
    auto& s = fresh.open("ws://10.1.1.1/v1/stream");
    s.on_commands_closed(T0 + 10ms);
    EXPECT_EQ(fresh.events().back(), "cancelled");
  }
}

TEST_F(SessionRules, ConnectionFailuresDrainCommands) {
  {
    auto& s = open();
    s.on_connect_failed("Connection refused", T0 + 5ms);
    s.on_server_text(R"({"type":"ready"})", T0 + 6ms);  // not listening any more
    s.on_command(StreamCancel{}, T0 + 10ms);
    EXPECT_EQ(events(), (std::vector<std::string>{"failed:connect:could not connect to the server: Connection refused",
                                                  "cancelled"}));
  }
  {
    Harness fresh;
    auto& s = fresh.open();
    s.on_connect_timeout(T0 + 5s);
    s.on_connected(T0 + 5001ms);  // too late: ignored
    s.on_command(StreamFinish{}, T0 + 6s);
    EXPECT_TRUE(fresh.link_.sent.empty());
    EXPECT_EQ(fresh.events(), (std::vector<std::string>{"failed:timeout:the server did not answer in time",
                                                        "done:|timeout:the server did not answer in time"}));
  }
}

// The stall line: every 200th frame, and any send slower than 500 ms.
TEST_F(SessionRules, SlowOrManySendsWriteTheStallLine) {
  test::TempDir dir;
  init_log(dir.path());
  auto& s = connected();
  link_.waiting = 3;
  s.on_server_text(R"({"type":"partial","text":"x"})", T0 + 100ms);
  for (int i = 0; i < 201; ++i) {
    s.on_command(block(), T0 + 200ms);
    s.on_sent(OutgoingFrame::audio, std::nullopt, T0 + 200ms, T0 + 200ms);
  }
  s.on_command(block(), T0 + 1000ms);
  s.on_sent(OutgoingFrame::audio, std::nullopt, T0 + 1600ms, T0 + 2201ms);  // 601 ms on the wire
  log_message("[test] end");

  std::string text;
  for (int i = 0; i < 200 && text.find("[test] end") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = test::read_file(dir / "quillmarsh.log");
  }
  std::vector<std::string> lines;
  for (std::size_t at = text.find("[stream]"); at != std::string::npos; at = text.find("[stream]", at + 1))
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[stream] 10 s of audio sent, 3 frames waiting, last send took 0 ms, server text 0.1 s ago",
                       "[stream] 10 s of audio sent, 3 frames waiting, last send took 601 ms, server text 2.1 s ago"}));
}

// While writes do not complete (a dead link), at most 60 s of audio wait;
// the stall line counts what was written, not what was queued.
TEST_F(SessionRules, AudioWaitingForADeadLinkIsBounded) {
  test::TempDir dir;
  init_log(dir.path());
  auto& s = connected();
  for (int i = 0; i < 1300; ++i) s.on_command(block(), T0 + 100ms);  // 65 s
  EXPECT_EQ(link_.audio_frames(), 1200u);
  for (int i = 0; i < 200; ++i) s.on_sent(OutgoingFrame::audio, std::nullopt, T0 + 200ms, T0 + 200ms);
  s.on_command(block(), T0 + 300ms);  // room again
  EXPECT_EQ(link_.audio_frames(), 1201u);
  for (int i = 0; i < 1300; ++i) s.on_command(block(), T0 + 400ms);
  EXPECT_EQ(link_.audio_frames(), 1400u);
  s.on_command(StreamFinish{}, T0 + 500ms);
  EXPECT_EQ(link_.texts().back(), kFinish);
  log_message("[test] end");

  ASSERT_TRUE(test::eventually_contains(dir / "quillmarsh.log", "[test] end"));
  const std::string text = test::read_file(dir / "quillmarsh.log");
  const std::string full = "[stream] 60 s of audio wait to be sent; later audio is dropped\n";
  const auto at = text.find(full);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("later audio is dropped", at + full.size()), std::string::npos) << "logged once";
  EXPECT_NE(text.find("[stream] 10 s of audio sent, 0 frames waiting"), std::string::npos) << text;
}

}  // namespace
}  // namespace qm
