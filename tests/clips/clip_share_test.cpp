// Sharing a kept recording with the stand-in cloud's "/v1/clips", and
// deleting it there again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "clips.hpp"
#include "flac_support.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"

namespace qm {
namespace {

using test::read_file;
using test::StandIn;
using test::TempDir;
namespace fs = std::filesystem;

// Non-ASCII recognised text, used to check that the heard field reaches the server unchanged.
const std::string kHeard = "\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627";

class ClipShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id = add_history_entry(*history, kHeard, std::string("Notes"), Category::documents);
    ASSERT_TRUE(vault.save_recording_flac(id, test::test_audio(16'000)));
  }

  void start(const std::string& scenario) {
    standin.emplace(test::StandInOptions{.clips_scenario = scenario, .clips_folder = (dir / "clips").string()});
    server = standin->stream_url("normal");
  }
  // Waits up to limit for count logged requests to /v1/clips and returns those seen, which may be
  // fewer. A short limit with an empty result shows nothing was sent.
  std::vector<json::Value> requests(std::size_t count = 1,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return standin->wait_for_log(
        count, [](const json::Value& e) { return test::log_field(e, "endpoint") == "/v1/clips"; }, limit);
  }
  // Reads the entry's stored code. It dereferences the lookup, so the entry must still exist.
  std::optional<std::string> stored_code() const { return find_history_entry(*history, id)->clip_code; }

  TempDir dir;
  std::shared_ptr<History> history = load_history(dir / "history.json");
  Vault vault{dir / "clips", true};
  std::string id;
  std::optional<StandIn> standin;
  std::string server;
};

TEST_F(ClipShareTest, ChecksComeInOrderAndSendNothing) {
  start("accept");
  const std::string other = add_history_entry(*history, "no audio", std::nullopt, Category::other);
  const std::string shared = add_history_entry(*history, "shared", std::nullopt, Category::other);
  set_history_clip_code(*history, shared, "c-0");
  struct Case {
    std::string id, said;
    bool agreed;
    std::string server, sentence;
  };
  // Plain ws to a non-loopback host, which the address rule refuses.
  const std::string remote = "ws://cloud.example.com/v1/stream";
  // Each case passes every check before its own, so the table fixes their order: consent, then
  // text that is blank after trimming, then the entry in History, then not already shared, then
  // the recording file, then the server address. ffff names no entry.
  const std::vector<Case> cases{
      {"ffff", " ", false, server, "Please tick the box to agree first."},
      {"ffff", " \n\t ", true, server, "Type what you said."},
      {"ffff", "x", true, server, "That dictation is no longer in History."},
      {shared, "x", true, server, "This clip was already shared."},
      {other, "x", true, server, "The recording is no longer on this computer."},
      {id, "x", true, remote, "The server address can't be used for sharing."},
      {id, "x", true, "wss://me:pw@cloud.example.com/v1/stream", "The server address holds a user name or password."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clip_share(vault, *history, c.server, c.id, c.said, c.agreed).error(), c.sentence) << c.sentence;
  // Deleting checks the stored code before the address. For a shared entry, the address rule still
  // refuses remote ws.
  EXPECT_EQ(clip_delete_shared(*history, server, id).error(), "This clip was not shared.");
  EXPECT_EQ(clip_delete_shared(*history, remote, shared).error(), "The server address can't be used for sharing.");
  // Three hundred milliseconds with no logged clip request shows that every refusal happened
  // locally.
  EXPECT_TRUE(requests(1, std::chrono::milliseconds(300)).empty());
}

TEST_F(ClipShareTest, SharedClipCarriesTheFileAndItsCodeIsKept) {
  test::LogCapture log;
  start("accept");
  // The typed text has spaces and a newline around it. The logged said field below shows it is
  // trimmed before sending.
  const auto code = clip_share(vault, *history, server, id, "  hello there \n", true);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "clip-1");
  EXPECT_EQ(stored_code(), "clip-1");
  EXPECT_NE(read_file(dir / "history.json").find(R"("clip_code": "clip-1")"), std::string::npos);
  const std::size_t bytes = fs::file_size(dir / "clips" / (id + ".flac"));
  // The log gives whole kilobytes of 1000 bytes of the kept FLAC file, rounded down.
  EXPECT_TRUE(log.contains(fmt::format("[clip] shared one clip ({} KB)", bytes / 1000)));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const json::Value& r = sent[0];
  EXPECT_TRUE(*json::read_bool(*r.find("members_in_order")));
  EXPECT_TRUE(*json::read_bool(*r.find("audio_is_base64")));
  EXPECT_EQ(test::log_field(r, "audio_file"), id + ".flac") << "the audio is the file on disk";
  EXPECT_EQ(test::log_field(r, "said"), "hello there");
  EXPECT_EQ(test::log_field(r, "heard"), kHeard);
  EXPECT_EQ(test::log_field(r, "consent"), kClipConsentVersion);
  EXPECT_EQ(test::log_field(r, "language"), "fa-IR");
  EXPECT_EQ(test::log_field(r, "app_version"), "windows-0.1.1");
  EXPECT_EQ(test::log_field(r, "user_agent"), "Quillmarsh-Windows/0.1.1");
  EXPECT_EQ(test::log_field(r, "content_type"), "application/json");
  // Shares carry neither an authorization header nor an Expect header.
  EXPECT_TRUE(r.find("authorization")->is_null());
  EXPECT_TRUE(r.find("expect")->is_null());

  // A stored code blocks any further share of the entry, and the recording stays on disk.
  EXPECT_EQ(clip_share(vault, *history, server, id, "again", true).error(), "This clip was already shared.");
  EXPECT_TRUE(vault.has_recording(id)) << "sharing leaves the recording";
}

TEST_F(ClipShareTest, RefusalsBecomeSentencesAndLeaveTheEntryUnshared) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"no-code", "The server didn\u2019t accept that clip (error)."},
      {"too-large", "That recording is too long to share."},
      {"mystery", "The server didn\u2019t accept that clip (mystery)."},
      {"daily-limit", "You\u2019ve shared a lot today. Please try again tomorrow."},
      {"unavailable", "Sharing isn\u2019t available right now. Please try again later."},
      {"garbage", "The server didn\u2019t accept that clip (error)."},
      // A body that cannot be read counts as none: the status decides.
      {"huge-created", "The server didn\u2019t accept that clip (error)."},
      {"cut-created", "The server didn\u2019t accept that clip (error)."},
      {"huge-limit", "You\u2019ve shared a lot today. Please try again tomorrow."},
  };
  for (const auto& [scenario, sentence] : cases) {
    start(scenario);
    EXPECT_EQ(clip_share(vault, *history, server, id, "said", true).error(), sentence) << scenario;
    EXPECT_FALSE(stored_code()) << scenario;
  }
}

TEST_F(ClipShareTest, DeletingClearsTheCodeOn204And404Only) {
  start("accept");
  ASSERT_TRUE(clip_share(vault, *history, server, id, "said", true));
  ASSERT_TRUE(clip_delete_shared(*history, server, id));
  EXPECT_FALSE(stored_code());
  EXPECT_EQ(clip_delete_shared(*history, server, id).error(), "This clip was not shared.");

  set_history_clip_code(*history, id, "unknown-to-the-server");
  ASSERT_TRUE(clip_delete_shared(*history, server, id)) << "404: the server no longer knows it";
  EXPECT_FALSE(stored_code());
  // Both deletes were logged, and the first names the code the share received.
  const auto deletes = standin->wait_for_log(2, [](const json::Value& e) { return test::log_field(e, "event") == "delete"; });
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(test::log_field(deletes[0], "code"), "clip-1");
  EXPECT_TRUE(deletes[0].find("authorization")->is_null());
  EXPECT_EQ(test::log_field(deletes[0], "user_agent"), "Quillmarsh-Windows/0.1.1");

  // A 503 or an unreadable reply leaves the stored code unchanged.
  for (const auto& [scenario, sentence] :
       std::vector<std::pair<std::string, std::string>>{
           {"unavailable", "Sharing isn\u2019t available right now. Please try again later."},
           {"garbage", "The server didn\u2019t accept that clip (error)."}}) {
    start(scenario);
    set_history_clip_code(*history, id, "clip-9");
    EXPECT_EQ(clip_delete_shared(*history, server, id).error(), sentence) << scenario;
    EXPECT_EQ(stored_code(), "clip-9") << scenario;
  }
}

TEST_F(ClipShareTest, CodeReachesTheServerAsOnePathSegment) {
  start("odd-code");
  ASSERT_EQ(*clip_share(vault, *history, server, id, "said", true), "a/b ..c");
  ASSERT_TRUE(clip_delete_shared(*history, server, id));
  const auto deletes = standin->wait_for_log(1, [](const json::Value& e) { return test::log_field(e, "event") == "delete"; });
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(test::log_field(deletes[0], "path"), "/v1/clips/a%2Fb%20%2E%2Ec");
  EXPECT_EQ(test::log_field(deletes[0], "code"), "a/b ..c");
}

TEST_F(ClipShareTest, TransportFailuresSayNoConnection) {
  start("silent");
  const ClipClientOptions quick{.connect_timeout = std::chrono::milliseconds(2000),
                                .read_timeout = std::chrono::milliseconds(30000),
                                .share_limit = std::chrono::milliseconds(400),
                                .delete_limit = std::chrono::milliseconds(400)};
  EXPECT_EQ(clip_share(vault, *history, server, id, "said", true, quick).error(), "No connection: timed out");
  EXPECT_FALSE(stored_code());
  set_history_clip_code(*history, id, "clip-1");
  EXPECT_EQ(clip_delete_shared(*history, server, id, quick).error(), "No connection: timed out");

  // A port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding a value-initialised address, which has port 0, on loopback lets the system pick a free
  // port. Closing the socket leaves that port with no listener, so the request cannot be sent.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  const std::string closed = fmt::format("ws://127.0.0.1:{}/v1/stream", ntohs(address.sin_port));
  // A refused connection gives a different detail after the same "No connection" prefix.
  EXPECT_EQ(clip_delete_shared(*history, closed, id).error(), "No connection: error sending request");
}

TEST_F(ClipShareTest, ASecondShareWaitsForTheFirstAndARemovedEntryKeepsNothing) {
  start("slow-accept");
  auto first = std::async(std::launch::async, [&] { return clip_share(vault, *history, server, id, "said", true); });
  ASSERT_EQ(requests().size(), 1u);
  // While one share of an entry is in flight, a second share is refused at once without sending a
  // request.
  EXPECT_EQ(clip_share(vault, *history, server, id, "said", true).error(), "This clip is already being shared.");

  // Removing the entry while the first share waits leaves that share nowhere to store its code.
  ASSERT_TRUE(remove_history_entry(*history, id));
  const auto code = first.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "clip-1") << "the reply still names the code";
  EXPECT_FALSE(find_history_entry(*history, id));
  // Neither the in-memory history nor history.json keeps the code after the entry is gone.
  EXPECT_EQ(read_file(dir / "history.json").find("clip-1"), std::string::npos);
  EXPECT_EQ(requests(2, std::chrono::milliseconds(300)).size(), 1u) << "the second share sent nothing";
}

}  // namespace
}  // namespace qm
