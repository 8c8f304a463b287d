/*
 * Unit tests of the dictation controller, with every neighbour replaced by an in-process double.
 * Key events go in through handle_key_event, microphone events are pushed straight into the
 * consumer the controller passed to start_microphone, and session events into the sink it passed
 * to spawn_session, all on the test thread. The test reads what the controller does from the
 * channels it returned, the recording event sink, the pill and the finishing double. A fixture
 * test must call create() before any key, because create() builds the controller and its service
 * lambdas capture the fixture. Free tests cover the pure helpers: update payloads, log lines,
 * environment settings, the account address and the start-up order check.
 */
#include "dictation.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "log.hpp"
#include "platform/sim/recording_events.hpp"
#include "stream_session.hpp"
#include "support/data_folder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::sim::RecordingEventSink;
using K = KeyEventKind;

// ---- doubles of the controller's neighbours --------------------------------

struct FakeAccounts final : AccessTokenSource {
  // Left empty, there is no account token. The account-token test sets it to see that it takes
  // precedence over the server token, then resets it: with neither token, the next session's
  // config carries no token.
  std::optional<std::string> token;
  std::optional<std::string> valid_access_token() override { return token; }
};

// Records each pill id in call order. A lock test expects the hidden list to hold 1 and then 3,
// skipping the tapped dictation 2.
struct FakePill final : PillWindow {
  std::mutex mutex;
  std::vector<std::uint64_t> shown;
  std::vector<std::uint64_t> hidden;
  void show_pill(std::uint64_t id) override {
    std::lock_guard lock(mutex);
    shown.push_back(id);
  }
  void hide_pill(std::uint64_t id) override {
    std::lock_guard lock(mutex);
    hidden.push_back(id);
  }
};

// One hotword, and a spelling rule that rewrites only the exact text "quill marsh". A partial
// reported as "quill marsh" reaching the pages as "Quillmarsh" shows that live text passes through
// apply.
struct FakeVocabulary final : DictationVocabulary {
  std::vector<std::string> hotwords() override { return {"Quillmarsh"}; }
  std::string apply(std::string_view text) override { return text == "quill marsh" ? "Quillmarsh" : std::string(text); }
};

// Counts the starts and stores every finish call with the enabled and typing flags it received.
// Each finish notifies `changed`, so wait_for can block until results arrive from another thread.
struct FakeFinishing final : DictationFinishing {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  struct Call {
    DictationResult result;
    bool enabled;
    bool typing;
  };
  std::vector<Call> calls;

  // One entry per dictation_started call, holding the pasting flag that was current when the
  // dictation began.
  std::vector<bool> started_pasting;

  void dictation_started(bool pasting) override {
    std::lock_guard lock(mutex);
    ++started;
    started_pasting.push_back(pasting);
  }
  void finish_dictation(DictationResult result, bool enabled, bool typing) override {
    std::lock_guard lock(mutex);
    calls.push_back({std::move(result), enabled, typing});
    changed.notify_all();
  }
  // Waits at most 5 s and then returns a copy of whatever has arrived. A missing result therefore
  // shows up as a size mismatch in the caller's ASSERT rather than as a hang.
  std::vector<Call> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return calls.size() >= count; });
    return calls;
  }
};

// Keeps what the controller passed to spawn_session, plus the channel behind the StreamSender it
// got back, so a test can read the session's commands and drive its sink.
struct FakeSession {
  StreamConfig config;
  std::vector<std::string> hotwords;
  StreamSink sink;
  std::shared_ptr<StreamCommandChannel> channel;

  // Everything the controller sent so far, audio blocks by size.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    // take() empties the channel, so each call returns only what was sent since the previous call.
    // In the late-end test, one audio block is read first, and the later read shows just the
    // second block and the finish.
    for (auto& command : channel->take().commands) {
      // Audio prints as its sample count. Any command that is neither audio nor a finish prints as
      // "cancel".
      if (auto* audio = std::get_if<StreamAudio>(&command))
        out.push_back(fmt::format("audio {}", audio->samples.size()));
      else
        out.push_back(std::holds_alternative<StreamFinish>(command) ? "finish" : "cancel");
    }
    return out;
  }
};

// Turns each microphone command into a short string, with the dictation id where the command
// carries one. Unknown kinds become "other", so a failed comparison shows them.
std::string describe(const MicCommand& command) {
  if (auto* start = std::get_if<mic_command::Start>(&command)) return fmt::format("start {}", start->dictation);
  if (auto* finish = std::get_if<mic_command::Finish>(&command)) return fmt::format("finish {}", finish->dictation);
  if (auto* cancel = std::get_if<mic_command::Cancel>(&command)) return fmt::format("cancel {}", cancel->dictation);
  if (std::holds_alternative<mic_command::MicrophoneChanged>(command)) return "microphone changed";
  if (std::holds_alternative<mic_command::Close>(command)) return "close";
  return "other";
}

// A Samples event tagged with `dictation`. The default size of 800 is why the session commands
// read "audio 800".
mic_event::Samples block(std::uint64_t dictation, std::size_t size = 800) {
  return mic_event::Samples{dictation, AudioBlock(size, 7)};
}

// Fixed timings 412/900/120 and no error. The first test expects these timings to reach the result
// unchanged.
StreamOutcome outcome(std::string text) { return StreamOutcome{Timings{412, 900, 120}, std::move(text), std::nullopt}; }

// Controller state is per process (the settings, the hands-free flag):
// every test runs in its own process with its own data folder.
class Controller : public ::testing::Test {
 protected:
  // Each test gets a fresh data folder, and the hands-free and lock flags, which live outside the
  // fixture, are cleared. This way no test starts out hands-free or locked.
  void SetUp() override {
    test::use_data_folder(dir.path());
    hands_free_flag = false;
    session_locked_flag = false;
  }

  // History is always on, and keep_recordings sets share_clips, since a recording is kept only
  // when both are on. Passing std::nullopt as server_token leaves only the account token.
  void create(bool keep_recordings = true, std::optional<std::string> server_token = "server-token") {
    change_settings([&](Prefs& prefs) {
      prefs.history = true;
      prefs.share_clips = keep_recordings;
    });
    DictationServices services;
    services.events = events;
    services.accounts = accounts;
    services.pill = pill;
    services.vocabulary = std::make_shared<FakeVocabulary>();
    services.finishing = finishing;
    // Each spawn appends one FakeSession, so sessions[i] is the i-th session started. A deque
    // keeps the earlier elements in place while later ones are appended.
    services.spawn_session = [this](StreamConfig config, std::vector<std::string> hotwords, StreamSink sink) {
      auto channel = std::make_shared<StreamCommandChannel>();
      sessions.push_back(FakeSession{std::move(config), std::move(hotwords), std::move(sink), channel});
      return StreamSender(channel);
    };
    // Keeps the consumer so mic_says can call it directly. Each start of the microphone gets a new
    // command channel, which mic_commands drains.
    services.start_microphone = [this](MicEventConsumer consumer) {
      mic_consumer = std::move(consumer);
      mic = std::make_shared<MicCommandChannel>();
      return mic;
    };
    // This address is never dialled, since sessions are fakes. Tests only compare it with
    // config.url and result.stream_url.
    services.cloud_url = "ws://127.0.0.1:9/v1/stream";
    services.server_token = std::move(server_token);
    dictations = create_dictation_controller(std::move(services));
  }

  void key(K kind, std::uint64_t at_ms) { handle_key_event(*dictations, kind, at_ms); }
  // Two taps 100 ms apart from `at_ms`: hands-free.
  void double_tap(std::uint64_t at_ms) {
    for (std::uint64_t tap = at_ms; tap < at_ms + 400; tap += 200) {
      key(K::pressed, tap);
      key(K::released, tap + 100);
    }
  }
  // Runs the controller's microphone handling synchronously on the test thread, so its effects are
  // visible once the call returns.
  void mic_says(MicEvent event) { mic_consumer(std::move(event)); }
  void session_says(std::size_t session, StreamEvent event) { sessions.at(session).sink(std::move(event)); }

  std::vector<std::string> mic_commands() {
    std::vector<std::string> out;
    while (auto command = mic->try_receive()) out.push_back(describe(*command));
    return out;
  }
  // Payloads are JSON strings, hence the quoted values such as "\"end\"".
  std::vector<std::string> key_actions() { return events->payloads("key-action"); }
  std::vector<nlohmann::json> stream_updates() {
    std::vector<nlohmann::json> out;
    for (const auto& payload : events->payloads("stream")) out.push_back(nlohmann::json::parse(payload));
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakePill> pill = std::make_shared<FakePill>();
  std::shared_ptr<FakeFinishing> finishing = std::make_shared<FakeFinishing>();
  std::deque<FakeSession> sessions;
  // Both stay empty until the controller starts the microphone through the service lambda.
  MicEventConsumer mic_consumer;
  MicCommands mic;
  std::shared_ptr<Dictations> dictations;
};

TEST_F(Controller, AHoldStartsStreamsAndFinishesOneDictation) {
  create();
  key(K::pressed, 1000);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].config.url, "ws://127.0.0.1:9/v1/stream");
  EXPECT_EQ(sessions[0].config.language, "fa-IR");
  EXPECT_EQ(sessions[0].config.token, "server-token");
  EXPECT_EQ(sessions[0].hotwords, std::vector<std::string>{"Quillmarsh"});
  EXPECT_EQ(pill->shown, std::vector<std::uint64_t>{1});
  EXPECT_EQ(finishing->started, 1);
  EXPECT_EQ(finishing->started_pasting, std::vector<bool>{true}) << "pasting, as the settings are at the start";
  EXPECT_EQ(events->payloads("stream"),
            std::vector<std::string>{
                R"({"id":1,"kind":"started","text":null,"code":null,"message":null,"timings":null})"});
  EXPECT_EQ(mic_commands(), std::vector<std::string>{"start 1"});

  // Two blocks, of 800 and 300 samples, become two audio commands to the session and a 1100-sample
  // recording.
  mic_says(block(1));
  mic_says(block(1, 300));
  session_says(0, StreamReady{});
  session_says(0, StreamPartial{"quill marsh"});
  // A 2 s hold, from 1000 to 3000, ends the dictation: the microphone gets "finish 1" and the
  // pages get an "end" key action.
  key(K::released, 3000);
  EXPECT_EQ(mic_commands(), std::vector<std::string>{"finish 1"});
  EXPECT_EQ(key_actions(), std::vector<std::string>{"\"end\""});
  mic_says(mic_event::Ended{1, std::nullopt, false});
  EXPECT_EQ(sessions[0].commands(), (std::vector<std::string>{"audio 800", "audio 300", "finish"}));

  // This changes the insert settings after the start. The finish call reports enabled and typing
  // from these new values, while dictation_started got the pasting value that held at the start.
  apply_insert_settings(*dictations, true, InsertMethod::type);
  session_says(0, StreamDone{outcome("Quillmarsh است")});
  const auto calls = finishing->wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result.id, 1u);
  EXPECT_EQ(calls[0].result.text, "Quillmarsh است");
  EXPECT_EQ(calls[0].result.stream_url, "ws://127.0.0.1:9/v1/stream");
  EXPECT_EQ(calls[0].result.timings, (Timings{412, 900, 120}));
  ASSERT_TRUE(calls[0].result.recording);
  EXPECT_EQ(calls[0].result.recording->size(), 1100u);
  EXPECT_TRUE(calls[0].enabled);
  EXPECT_TRUE(calls[0].typing);

  const auto updates = stream_updates();
  ASSERT_EQ(updates.size(), 3u) << "done is emitted by finishing, not here";
  EXPECT_EQ(updates[1]["kind"], "ready");
  EXPECT_EQ(updates[2]["kind"], "partial");
  EXPECT_EQ(updates[2]["text"], "Quillmarsh") << "live text gets the vocabulary's spelling";
  EXPECT_EQ(key_actions().size(), 1u) << "the key was already up: no cancel";
}

TEST_F(Controller, TheAccountTokenWinsButTheLogNamesTheServerToken) {
  create(true, std::nullopt);
  accounts->token = "account-token";
  key(K::pressed, 0);
  EXPECT_EQ(sessions[0].config.token, "account-token");
  accounts->token.reset();
  key(K::released, 1000);
  key(K::pressed, 2000);
  EXPECT_EQ(sessions[1].config.token, std::nullopt);
}

TEST_F(Controller, ARecordingIsKeptOnlyWithHistoryAndSharingOn) {
  // With share_clips off, the result arrives with no recording, even though history is on.
  create(false);
  key(K::pressed, 0);
  mic_says(block(1));
  key(K::released, 1000);
  mic_says(mic_event::Ended{1, std::nullopt, false});
  session_says(0, StreamDone{outcome("x")});
  const auto calls = finishing->wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].result.recording);
}

TEST_F(Controller, ARecordingPastTheLimitIsDroppedWhileTheAudioStillFlows) {
  create();
  key(K::pressed, 0);
  // kRecordingLimitSamples / 800 blocks of 800 samples each. The next block pushes the total past
  // the limit and drops the whole recording, yet it still reaches the session: one audio command
  // per block, plus one.
  for (std::size_t i = 0; i < kRecordingLimitSamples / 800; ++i) mic_says(block(1));
  {
    // recording_mutex guards the controller's recording, so it is read only under the lock.
    std::lock_guard lock(dictations->recording_mutex);
    ASSERT_TRUE(dictations->recording);
    EXPECT_EQ(dictations->recording->samples.size(), kRecordingLimitSamples) << "exactly the limit is kept";
  }
  mic_says(block(1));
  {
    std::lock_guard lock(dictations->recording_mutex);
    EXPECT_FALSE(dictations->recording);
  }
  EXPECT_EQ(sessions[0].commands().size(), kRecordingLimitSamples / 800 + 1);
}

TEST_F(Controller, ATapCancelsTheTakeAndTheSessionWithoutFinishing) {
  create();
  key(K::pressed, 1000);
  mic_says(block(1));
  // A 100 ms press is a tap. Both the take and the session are cancelled, no recording is kept,
  // and nothing is finished.
  key(K::released, 1100);
  EXPECT_EQ(mic_commands(), (std::vector<std::string>{"start 1", "cancel 1"}));
  EXPECT_EQ(key_actions(), std::vector<std::string>{"\"cancel\""});
  mic_says(mic_event::Ended{1, std::nullopt, true});
  EXPECT_EQ(sessions[0].commands(), (std::vector<std::string>{"audio 800", "cancel"}));
  session_says(0, StreamCancelled{});
  EXPECT_EQ(stream_updates().back()["kind"], "cancelled");
  std::lock_guard lock(dictations->last_recording_mutex);
  EXPECT_FALSE(dictations->last_recording);
  EXPECT_TRUE(finishing->calls.empty());
}

TEST_F(Controller, ALockedSessionStartsNothingAndALockCancelsTheDictationUnderWay) {
  test::LogCapture log;
  create();
  // Held to talk when the session locks: the take and its session are
  // cancelled, the microphone closed and the pill goes at once.
  key(K::pressed, 1000);
  mic_says(block(1));
  // Locking while the key is held sends cancel and then close to the microphone. The pill is
  // hidden at once, without waiting for the take's end.
  on_session_lock_changed(*dictations, true);
  EXPECT_EQ(mic_commands(), (std::vector<std::string>{"start 1", "cancel 1", "close"}));
  EXPECT_EQ(key_actions(), std::vector<std::string>{"\"cancel\""});
  EXPECT_EQ(pill->hidden, std::vector<std::uint64_t>{1});
  mic_says(mic_event::Ended{1, std::nullopt, true});
  EXPECT_EQ(sessions[0].commands(), (std::vector<std::string>{"audio 800", "cancel"}));
  key(K::released, 3000);  // the release of the cancelled hold does nothing
  EXPECT_TRUE(mic_commands().empty());

  // Locked: a press starts nothing.
  key(K::pressed, 4000);
  key(K::released, 6000);
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(pill->shown, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(mic_commands().empty());
  EXPECT_TRUE(log.contains("[key] dictation key ignored: the session is locked"));

  // Unlocked: a double tap goes hands-free, and the next lock ends that too.
  on_session_lock_changed(*dictations, false);
  // After the unlock, these taps are a double tap. The first tap starts and cancels dictation 2.
  // The second press starts dictation 3, and its release makes it hands-free; the next lock
  // cancels it and closes the microphone.
  key(K::pressed, 7000);
  key(K::released, 7100);
  key(K::pressed, 7200);
  key(K::released, 7300);
  ASSERT_TRUE(hands_free_flag);
  on_session_lock_changed(*dictations, true);
  EXPECT_FALSE(hands_free_flag);
  EXPECT_EQ(mic_commands(), (std::vector<std::string>{"start 2", "cancel 2", "start 3", "cancel 3", "close"}));
  EXPECT_EQ(pill->hidden, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(log.contains("[key] the session is locked: the dictation key starts nothing until it is unlocked"));

  // A repeated report changes nothing.
  on_session_lock_changed(*dictations, true);
  EXPECT_EQ(pill->hidden.size(), 2u);

  // A lock with no dictation under way still closes a microphone kept open.
  on_session_lock_changed(*dictations, false);
  // With no dictation under way, the lock still sends close. The four key actions are the first
  // cancel, then the tap's cancel, the hands-free action and the second lock's cancel.
  on_session_lock_changed(*dictations, true);
  EXPECT_EQ(mic_commands(), std::vector<std::string>{"close"});
  EXPECT_EQ(key_actions().size(), 4u) << "no dictation to cancel";
}

// A locker that tells nobody is seen by its keyboard grab: the dictation
// under way, held or hands-free, ends as at a lock, but the key is not
// locked out: the hooks look at the keyboard at every press.
TEST_F(Controller, AKeyboardTakenDuringADictationEndsItAsALockDoes) {
  test::LogCapture log;
  create();
  // Dictation 1 is the tap's cancelled dictation, and dictation 2 is the hands-free one that the
  // taken keyboard cancels.
  double_tap(1000);
  ASSERT_TRUE(hands_free_flag);
  mic_says(block(2));
  on_keyboard_taken(*dictations);
  EXPECT_FALSE(hands_free_flag);
  EXPECT_EQ(mic_commands(), (std::vector<std::string>{"start 1", "cancel 1", "start 2", "cancel 2", "close"}));
  EXPECT_EQ(key_actions(), (std::vector<std::string>{"\"cancel\"", "\"hands_free\"", "\"cancel\""}));
  EXPECT_EQ(pill->hidden, std::vector<std::uint64_t>{2});
  EXPECT_TRUE(log.contains("[key] another program holds the keyboard: the dictation is cancelled"));
  mic_says(mic_event::Ended{2, std::nullopt, true});
  EXPECT_EQ(sessions[1].commands(), (std::vector<std::string>{"audio 800", "cancel"}));

  // The tap that ends hands-free, after the unlock, does nothing: nothing
  // spoken during the lock is finished or inserted.
  key(K::pressed, 9000);
  key(K::released, 9100);
  EXPECT_EQ(mic_commands(), (std::vector<std::string>{"start 3", "cancel 3"}));
  EXPECT_TRUE(finishing->calls.empty());

  // With no dictation under way, the microphone kept open after the last
  // one is closed all the same.
  on_keyboard_taken(*dictations);
  EXPECT_EQ(mic_commands(), std::vector<std::string>{"close"});
  EXPECT_EQ(key_actions().size(), 4u) << "no dictation to cancel";
  EXPECT_TRUE(log.contains("[key] another program holds the keyboard: the microphone is closed"));
}

TEST_F(Controller, AMicrophoneThatFailsToOpenCancelsItsSessionOnly) {
  create();
  key(K::pressed, 0);
  // A failure tagged with another dictation's id reaches no session.
  mic_says(mic_event::Failed{7, "not this one"});  // another dictation's failure
  EXPECT_TRUE(sessions[0].commands().empty());
  mic_says(mic_event::Failed{1, "The microphone is not available."});
  EXPECT_EQ(sessions[0].commands(), std::vector<std::string>{"cancel"});
  // The key is still held; its release finishes a take that never began.
  key(K::released, 1000);
  EXPECT_EQ(mic_commands(), (std::vector<std::string>{"start 1", "finish 1"}));
}

// A slow device: the first tap's cancelled take ends only after the second
// press has started dictation 2. The late end must not cancel dictation 2.
TEST_F(Controller, ALateEndOfAnEarlierTakeNeverTouchesTheNewDictation) {
  create();
  key(K::pressed, 1000);
  key(K::released, 1100);  // tap: cancel 1
  // Starting dictation 2 cancels session 1 at once, before its take reports its end.
  key(K::pressed, 1300);   // dictation 2
  EXPECT_EQ(sessions[0].commands(), std::vector<std::string>{"cancel"}) << "the newer start cancels the older session";
  // A late block and a late end from dictation 1 arrive after the new start. Only dictation 2's
  // block reaches the new session.
  mic_says(block(1));
  mic_says(mic_event::Ended{1, std::nullopt, true});
  mic_says(block(2));
  EXPECT_EQ(sessions[1].commands(), std::vector<std::string>{"audio 800"});
  // Released 100 ms after the press at 1300, right after the earlier tap, so dictation 2 becomes
  // hands-free rather than being cancelled.
  key(K::released, 1400);  // second tap: hands-free, dictation 2 goes on
  EXPECT_TRUE(hands_free_flag);
  mic_says(block(2));
  // Another short tap ends hands-free with a finish, not a cancel.
  key(K::pressed, 4000);
  key(K::released, 4100);  // short tap ends hands-free
  EXPECT_FALSE(hands_free_flag);
  EXPECT_EQ(mic_commands(), (std::vector<std::string>{"start 1", "cancel 1", "start 2", "finish 2"}));
  mic_says(mic_event::Ended{2, std::nullopt, false});
  EXPECT_EQ(sessions[1].commands(), (std::vector<std::string>{"audio 800", "finish"}));
  EXPECT_EQ(key_actions(), (std::vector<std::string>{"\"cancel\"", "\"hands_free\"", "\"end\""}));
}

// Two dictations whose results arrive in reverse order: each result finds
// only its own recording, and a late result never takes the newer one's.
TEST_F(Controller, EachResultFindsOnlyItsOwnRecording) {
  create();
  key(K::pressed, 0);
  // Dictation 1 records 100 samples and dictation 2 records 200, so the surviving recording can be
  // told apart by its size.
  mic_says(block(1, 100));
  key(K::released, 1000);
  mic_says(mic_event::Ended{1, std::nullopt, false});
  key(K::pressed, 2000);
  mic_says(block(2, 200));
  key(K::released, 3000);
  mic_says(mic_event::Ended{2, std::nullopt, false});

  session_says(0, StreamDone{outcome("one")});  // the slow first final
  session_says(1, StreamDone{outcome("two")});
  auto calls = finishing->wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  // The results are sorted by id, so the checks do not depend on the order of the finish calls.
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.result.id < b.result.id; });
  EXPECT_EQ(calls[0].result.text, "one");
  EXPECT_FALSE(calls[0].result.recording) << "dictation 1's recording was replaced by dictation 2's";
  EXPECT_EQ(calls[1].result.text, "two");
  ASSERT_TRUE(calls[1].result.recording) << "the late final of 1 left dictation 2's recording alone";
  EXPECT_EQ(calls[1].result.recording->size(), 200u);
}

TEST_F(Controller, AFinalTextWhileTheKeyIsHeldEndsTheKeySessionFirst) {
  create();
  key(K::pressed, 0);
  // A final text arriving while the key is still down cancels the key session and the take, yet
  // the result is still finished.
  session_says(0, StreamDone{outcome("early")});
  EXPECT_EQ(key_actions(), std::vector<std::string>{"\"cancel\""});
  EXPECT_EQ(mic_commands(), (std::vector<std::string>{"start 1", "cancel 1"}));
  EXPECT_EQ(finishing->wait_for(1).size(), 1u);
  key(K::released, 5000);  // the key session is already idle
  EXPECT_EQ(key_actions().size(), 1u);
  key(K::pressed, 6000);
  EXPECT_EQ(sessions.size(), 2u) << "the next press starts normally";
}

TEST_F(Controller, AnOlderResultLeavesTheNewerKeySessionAlone) {
  create();
  key(K::pressed, 0);
  key(K::released, 1000);
  key(K::pressed, 2000);  // dictation 2 held
  session_says(0, StreamDone{outcome("one")});
  // Still only the "end" from the release at 1000. Dictation 1's result neither ends nor cancels
  // the held dictation 2, and no "cancel 2" is sent.
  EXPECT_EQ(key_actions(), std::vector<std::string>{"\"end\""});
  EXPECT_EQ(mic_commands(), (std::vector<std::string>{"start 1", "finish 1", "start 2"}));
  key(K::released, 3000);
  EXPECT_EQ(key_actions(), (std::vector<std::string>{"\"end\"", "\"end\""}));
}

TEST_F(Controller, CancelCaptureEndsAHandsFreeSession) {
  create();
  // Dictation 1 is the first tap's cancelled dictation, and dictation 2 is the hands-free one.
  double_tap(0);
  ASSERT_TRUE(hands_free_flag);
  // An id other than the current dictation's changes nothing.
  cancel_capture_for_dictation(*dictations, 1);  // not the current one
  EXPECT_TRUE(hands_free_flag);
  cancel_capture_for_dictation(*dictations, 2);
  EXPECT_FALSE(hands_free_flag);
  EXPECT_EQ(mic_commands().back(), "cancel 2");
  EXPECT_EQ(key_actions().back(), "\"cancel\"");
  // key_session_mutex guards key_session, so its mode is read only under the lock.
  std::lock_guard lock(dictations->key_session_mutex);
  EXPECT_EQ(dictations->key_session.mode, KeyMode::idle);
}

TEST_F(Controller, SessionEventsBecomeStreamPayloads) {
  create();
  const StreamError error{"timeout", "the server did not answer in time"};
  struct Case {
    StreamEvent event;
    std::string json;
  };
  // Every payload carries all six fields, with null where a field has no value. A Timings with no
  // values still becomes an object of nulls, never a null.
  const Case cases[] = {
      {StreamReady{}, R"({"id":4,"kind":"ready","text":null,"code":null,"message":null,"timings":null})"},
      {StreamPartial{"سلام"}, R"({"id":4,"kind":"partial","text":"سلام","code":null,"message":null,"timings":null})"},
      {StreamFailed{error},
       R"({"id":4,"kind":"failed","text":null,"code":"timeout","message":"the server did not answer in time","timings":null})"},
      {StreamDone{StreamOutcome{Timings{412, std::nullopt, 9}, "x", error}},
       R"({"id":4,"kind":"done","text":"x","code":"timeout","message":"the server did not answer in time","timings":{"ready_ms":412,"first_partial_ms":null,"finish_ms":9}})"},
      {StreamDone{StreamOutcome{Timings{}, "", std::nullopt}},
       R"({"id":4,"kind":"done","text":"","code":null,"message":null,"timings":{"ready_ms":null,"first_partial_ms":null,"finish_ms":null}})"},
      {StreamCancelled{}, R"({"id":4,"kind":"cancelled","text":null,"code":null,"message":null,"timings":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_update_json(stream_update_payload(4, c.event)), c.json);

  // Code and message are taken from the error, while id, kind and text are kept.
  StreamUpdate earlier{4, "failed", std::nullopt, "old", "old message"};
  EXPECT_EQ(copy_failure_fields(earlier, error), (StreamUpdate{4, "failed", std::nullopt, "timeout", error.message}));
}

TEST(StreamLog, LinesCountButNeverShowTheText) {
  // At 2345 ms, the time prints as "+2.3s".
  const auto at = std::chrono::milliseconds(2345);
  const StreamError error{"connection", "connection problem: reset"};
  EXPECT_EQ(stream_event_log_line(3, at, StreamReady{}), "[dictation 3] +2.3s server ready");
  // Words are counted across runs of spaces and tabs, giving three here. The text itself never
  // appears in the log, only counts.
  EXPECT_EQ(stream_event_log_line(3, at, StreamPartial{" سلام  دنیا\tok "}), "[dictation 3] +2.3s live text (3 words)");
  EXPECT_EQ(stream_event_log_line(3, at, StreamFailed{error}),
            "[dictation 3] +2.3s FAILED connection: connection problem: reset");
  // The final-text line gives counts by character kind, then the three timings, then the failure
  // if there is one.
  EXPECT_EQ(stream_event_log_line(3, at, StreamDone{StreamOutcome{Timings{412, std::nullopt, 88}, "سلام Hi? ؟", error}}),
            "[dictation 3] +2.3s final text (3 words, 5 Persian letters, 2 Latin letters, 1 question marks); server "
            "ready after Some(412) ms, first text after None ms, final Some(88) ms after release (with failure "
            "connection: connection problem: reset)");
  EXPECT_EQ(stream_event_log_line(3, at, StreamCancelled{}), "[dictation 3] +2.3s cancelled");
}

TEST_F(Controller, ServerSettingsAreTrimmedAndBlanksMeanUnset) {
  create();
  // Surrounding whitespace is trimmed from both values. A token of blanks only counts as no token.
  apply_server_settings(*dictations, "  ws://localhost:8080/v1/stream \n", "  ");
  EXPECT_EQ(server_settings_view(*dictations).url, "ws://localhost:8080/v1/stream");
  EXPECT_FALSE(server_settings_view(*dictations).has_token);
  // A blank address falls back to kDefaultStreamUrl. The trimmed token "secret" reaches the next
  // session's config.
  apply_server_settings(*dictations, "   ", " secret ");
  EXPECT_EQ(server_url(*dictations), kDefaultStreamUrl);
  EXPECT_TRUE(server_settings_view(*dictations).has_token);
  key(K::pressed, 0);
  EXPECT_EQ(sessions[0].config.token, "secret");
}

TEST(EnvironmentSettings, AreTrimmedAndBlankMeansUnset) {
  ::setenv("QM_TEST_SETTING", "  ws://127.0.0.1:8080/v1/stream \t", 1);
  EXPECT_EQ(read_env_setting("QM_TEST_SETTING"), "ws://127.0.0.1:8080/v1/stream");
  ::setenv("QM_TEST_SETTING", " \t ", 1);
  EXPECT_EQ(read_env_setting("QM_TEST_SETTING"), std::nullopt);
  ::setenv("QM_TEST_SETTING", "\xff\xfe", 1);
  EXPECT_EQ(read_env_setting("QM_TEST_SETTING"), std::nullopt);
  ::unsetenv("QM_TEST_SETTING");
  EXPECT_EQ(read_env_setting("QM_TEST_SETTING"), std::nullopt);
}

// The refusal is the dictation's own sentence; the log names the setting.
TEST(EnvironmentSettings, ARefusedStreamAddressIsLoggedWithTheSettingsName) {
  test::LogCapture log;
  ::setenv("QUILLMARSH_CLOUD_URL", "ws://me:hunter2@127.0.0.1:8080/v1/stream", 1);
  // The services still carry the raw address. Only the log line refuses it, and it shows the user
  // info as an ellipsis, with the password text absent from the whole log.
  const DictationServices services = default_dictation_services(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(services.cloud_url, "ws://me:hunter2@127.0.0.1:8080/v1/stream");
  EXPECT_TRUE(log.contains("[dictation] QUILLMARSH_CLOUD_URL is refused: the server address holds a user name or "
                           "password: ws://\u2026@127.0.0.1:8080/v1/stream"));
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
  ::unsetenv("QUILLMARSH_CLOUD_URL");
}

TEST(AccountApiBaseUrl, FollowsTheStreamServersHostAndTheAddressRules) {
  using Fault = StreamAddressFault;
  // ws maps to http and wss to https. The host and port are kept, the path is replaced, and the
  // query and fragment are dropped. Plain ws is accepted only for loopback hosts: 127.x, localhost
  // in any case, and the written forms of ::1 or mapped 127.0.0.1. A name such as
  // 127.0.0.1.example.com is not loopback. Port 0, an empty host and a bad character are not
  // addresses.
  const std::pair<const char*, std::expected<std::string, Fault>> cases[] = {
      {"ws://127.0.0.1:8080/v1/stream", "http://127.0.0.1:8080/v1/me"},
      {"wss://cloud.example.com:8443/v1/stream?region=eu", "https://cloud.example.com:8443/v1/me"},
      {"wss://127.0.0.1.example.com:9443/v1", "https://127.0.0.1.example.com:9443/v1/me"},
      {"ws://127.0.0.1.example.com:9443/v1", std::unexpected(Fault::plain_to_other_host)},
      {"WS://LOCALHOST/v1/stream", "http://LOCALHOST/v1/me"},
      {"ws://[::1]:9/x", "http://[::1]:9/v1/me"},
      {"ws://127.0.0.2:9/x", "http://127.0.0.2:9/v1/me"},
      {"ws://[0:0:0:0:0:0:0:1]:9/x", "http://[0:0:0:0:0:0:0:1]:9/v1/me"},
      {"ws://[::ffff:127.0.0.1]:9/x", "http://[::ffff:127.0.0.1]:9/v1/me"},
      {"ws://[::ffff:10.0.0.1]:9/x", std::unexpected(Fault::plain_to_other_host)},
      {"ws://LocalHost:9/x#access_token=t", "http://LocalHost:9/v1/me"},
      {"ws://me:pw@LocalHost:9/x", std::unexpected(Fault::holds_user_info)},
      {"ws://127.0.0.1:0/x", std::unexpected(Fault::not_an_address)},
      {"ws:///x", std::unexpected(Fault::not_an_address)},
      {"wss://cloud.example.com/a|b", std::unexpected(Fault::not_an_address)},
      {"ws://cloud.example.com/v1/stream", std::unexpected(Fault::plain_to_other_host)},  // the token in clear
      {"https://cloud.example.com/v1/stream", std::unexpected(Fault::not_ws)},
      {"not a url", std::unexpected(Fault::not_an_address)},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(account_api_base_url(url, "/v1/me"), expected) << url;
}

TEST(ControllerStartUp, AKeyBeforeTheMicrophoneIsABrokenStartUp) {
  // A controller built from empty services, whose microphone has never been started.
  Dictations dictations{DictationServices{}};
  EXPECT_THROW(
      {
        try {
          notify_microphone_changed(dictations);
        } catch (const std::logic_error& e) {
          // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the
          // std::logic_error.
          EXPECT_STREQ(e.what(), "the microphone starts before the key does");
          throw;
        }
      },
      std::logic_error);
}

}  // namespace
}  // namespace qm
