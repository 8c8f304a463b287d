// The update state, the checks and the installation steps, with a scripted
// updater and a runtime whose timers the test fires by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "platform/sim/recording_events.hpp"
#include "support/log_capture.hpp"
#include "updates.hpp"

namespace qm {
namespace {

using platform::sim::RecordingEventSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These are the exact payloads of the up-to-date and available events for the default offer.
constexpr std::string_view kUpToDate = R"({"state":"up_to_date"})";
constexpr std::string_view kAvailable = R"({"state":"available","version":"0.1.2","notes":"Faster."})";

// ScriptedUpdater ignores the offer it is given, so the package address and signature can stay
// empty.
OfferedUpdate offer(std::optional<std::string> notes = "Faster.") {
  return {.version = "0.1.2", .current_version = "0.1.1", .notes = std::move(notes), .package_url = "", .signature = ""};
}

// What the scripted updater answers; shared with the test.
struct Script {
  // When set, the updater factory fails with this message instead of making an updater.
  std::optional<std::string> setup_error;
  // The default is an empty optional, meaning that no newer version exists.
  std::expected<std::optional<OfferedUpdate>, std::string> check = std::optional<OfferedUpdate>();
  // Pieces handed to the chunk callback: length and announced size.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
  std::expected<void, std::string> install = {};
  // Restart returns a message only when it could not start the new program. The Updates tests
  // treat any return as a failed installation.
  std::string restart_error = "restart refused";
  // These counters are atomic because the concurrency test drives installs from four threads.
  std::atomic<int> checks = 0, installs = 0, restarts = 0;
  // This hook runs inside download_and_install before any piece is reported, which lets a test
  // start another install while one is under way.
  std::function<void()> during_install;
};

class ScriptedUpdater final : public Updater {
 public:
  explicit ScriptedUpdater(Script& script) : script_(script) {}
  std::expected<std::optional<OfferedUpdate>, std::string> check() override {
    ++script_.checks;
    return script_.check;
  }
  std::expected<void, std::string> download_and_install(const OfferedUpdate&, const ChunkCallback& on_chunk) override {
    ++script_.installs;
    if (script_.during_install) script_.during_install();
    // Pieces are reported in order before the outcome, so progress events always come before the
    // final state.
    for (const auto& [length, total] : script_.pieces) on_chunk(length, total);
    return script_.install;
  }
  std::string restart() override {
    ++script_.restarts;
    return script_.restart_error;
  }

 private:
  Script& script_;
};

// A runtime whose timers and blocking work wait until the test runs them.
class ManualRuntime final : public Runtime {
 public:
  // Tasks run inline, while blocking work and timers are only queued. A test therefore sees what
  // was scheduled before anything runs.
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> work) override { blocking.push_back(std::move(work)); }
  // The timer records its delay and task for fire() and returns a default handle.
  TimerHandle after(std::chrono::milliseconds delay, std::function<void()> task) override {
    timers.push_back({delay, std::move(task)});
    return {};
  }
  // Runs the oldest timer; returns its delay.
  std::chrono::milliseconds fire() {
    auto [delay, task] = std::move(timers.front());
    timers.pop_front();
    task();
    return delay;
  }
  // The loop runs until the queue is empty, including any work queued by the work it runs.
  void run_blocking() {
    while (!blocking.empty()) {
      auto work = std::move(blocking.front());
      blocking.pop_front();
      work();
    }
  }
  std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::deque<std::function<void()>> blocking;
};

class UpdatesTest : public ::testing::Test {
 protected:
  std::vector<std::string> updates() const { return events.payloads("update"); }

  test::LogCapture log;
  Script script;
  UpdateState state;
  RecordingEventSink events;
  // The factory reads `script` on each call, so changing `setup_error` between operations changes
  // what Updates gets next time.
  Updates updates_{state, events, [this]() -> std::expected<std::unique_ptr<Updater>, std::string> {
                     if (script.setup_error) return std::unexpected(*script.setup_error);
                     return std::make_unique<ScriptedUpdater>(script);
                   }};
};

// The loop's first timer is 60 s. Firing it only queues the check as blocking work, and the next
// 21,600 s (six-hour) timer appears only after that work has run.
TEST_F(UpdatesTest, StartsUpToDateAndTheLoopChecksAfterAMinuteThenEverySixHours) {
  EXPECT_EQ(update_status_json(updates_.snapshot()), kUpToDate);
  ManualRuntime runtime;
  updates_.start_check_loop(runtime);
  ASSERT_EQ(runtime.timers.size(), 1u);
  EXPECT_EQ(script.checks, 0);  // nothing before the first minute
  EXPECT_EQ(runtime.fire(), std::chrono::seconds(60));
  // The request may wait long on the server: never on the worker that fired the timer.
  EXPECT_EQ(script.checks, 0);
  EXPECT_TRUE(runtime.timers.empty()) << "the next check is due from the end of this one";
  runtime.run_blocking();
  EXPECT_EQ(script.checks, 1);
  for (int check = 2; check <= 3; ++check) {
    EXPECT_EQ(runtime.fire(), std::chrono::seconds(21'600));
    runtime.run_blocking();
  }
  EXPECT_EQ(script.checks, 3);
  EXPECT_THAT(updates(), IsEmpty());  // nothing newer: nothing emitted
}

// If the factory fails at start, no timer is set, so the copy never checks and only logs its
// reason once.
TEST_F(UpdatesTest, ACopyThatCannotUpdateSaysSoOnceAtStartAndNeverChecks) {
  script.setup_error = "Only a copy installed with cmake --install can update itself.";
  ManualRuntime runtime;
  updates_.start_check_loop(runtime);
  EXPECT_TRUE(runtime.timers.empty());
  EXPECT_EQ(script.checks, 0);
  EXPECT_TRUE(log.contains(
      "[update] this copy does not check for updates: Only a copy installed with cmake --install can update itself."));
  EXPECT_EQ(log.text().find("check failed"), std::string::npos);
  EXPECT_THAT(updates(), IsEmpty());
}

TEST_F(UpdatesTest, AnOfferIsAvailableWithItsNotesOrNullAndIsLogged) {
  script.check = std::optional(offer());
  updates_.check();
  EXPECT_THAT(updates(), ElementsAre(kAvailable));
  EXPECT_TRUE(log.contains("[update] 0.1.2 is available (this is 0.1.1)"));

  script.check = std::optional(offer(std::nullopt));
  EXPECT_TRUE(updates_.check_for_update());
  EXPECT_EQ(updates().back(), R"({"state":"available","version":"0.1.2","notes":null})");
}

// For each earlier state, both a failed feed and a failed setup leave the state unchanged and emit
// nothing. Only a log line records them.
TEST_F(UpdatesTest, AFailingBackgroundCheckIsLoggedAndChangesNothing) {
  for (UpdateStatus before : {UpdateStatus(UpdateAvailable{"0.1.2", std::nullopt}), UpdateStatus(UpdateFailed{"x"}),
                              UpdateStatus(UpdateUpToDate{})}) {
    state.store(before);
    script.check = std::unexpected("Could not connect to server");
    EXPECT_FALSE(updates_.check_for_update());
    script.check = std::optional<OfferedUpdate>();
    script.setup_error = "Only a copy installed with cmake --install can update itself.";
    EXPECT_FALSE(updates_.check_for_update());
    script.setup_error.reset();
    EXPECT_EQ(update_status_json(state.snapshot()), update_status_json(before));
  }
  EXPECT_THAT(updates(), IsEmpty());
  EXPECT_TRUE(log.contains("[update] check failed: Could not connect to server"));
  EXPECT_TRUE(log.contains("[update] check failed: Only a copy installed"));
}

TEST_F(UpdatesTest, ACheckFindingNothingMovesFailedBackToUpToDate) {
  state.store(UpdateFailed{"The update could not be installed: x"});
  EXPECT_FALSE(updates_.check_for_update());
  EXPECT_THAT(updates(), ElementsAre(kUpToDate));
}

// With nothing newer, the check command emits up_to_date even when the feed fails. A successful
// check from a failed state emits it twice. An available state stays as it is and emits nothing.
TEST_F(UpdatesTest, TheCheckCommandSettlesOnUpToDateUnlessAnOfferShows) {
  struct Case {
    UpdateStatus before;
    bool feed_fails;
    std::vector<std::string> emitted;
  };
  const std::string up(kUpToDate);
  const std::vector<Case> cases = {
      {UpdateFailed{"x"}, false, {up, up}},  // once from the check, once from the command
      {UpdateUpToDate{}, true, {up}},
      {UpdateDownloading{5, std::nullopt}, false, {up}},
      {UpdateInstalling{}, true, {up}},
      {UpdateFailed{"x"}, true, {up}},
      {UpdateAvailable{"0.1.2", std::nullopt}, false, {}},
      {UpdateAvailable{"0.1.2", std::nullopt}, true, {}},
  };
  for (const Case& c : cases) {
    RecordingEventSink sink;
    UpdateState fresh;
    fresh.store(c.before);
    script.check = c.feed_fails ? std::expected<std::optional<OfferedUpdate>, std::string>(std::unexpected("offline"))
                                : std::optional<OfferedUpdate>();
    Updates(fresh, sink, [this]() -> std::expected<std::unique_ptr<Updater>, std::string> {
      return std::make_unique<ScriptedUpdater>(script);
    }).check();
    EXPECT_EQ(sink.payloads("update"), c.emitted) << update_status_json(c.before) << " feed fails " << c.feed_fails;
  }
}

// check() returns a message only when no check could be made. unavailable() asks the factory
// without running any check.
TEST_F(UpdatesTest, TheCheckCommandSaysWhyACheckCouldNotBeMade) {
  EXPECT_EQ(updates_.check(), std::nullopt);  // nothing newer
  script.check = std::optional(offer());
  EXPECT_EQ(updates_.check(), std::nullopt);
  script.check = std::unexpected("Could not connect to server");
  EXPECT_EQ(updates_.check(), "Could not check for updates: Could not connect to server");
  // A copy that cannot update itself says so in the updater's own words,
  // also before any check.
  EXPECT_EQ(updates_.unavailable(), std::nullopt);
  script.setup_error = "Only a copy installed with cmake --install can update itself.";
  const int checks = script.checks;
  EXPECT_EQ(updates_.unavailable(), "Only a copy installed with cmake --install can update itself.");
  EXPECT_EQ(script.checks, checks) << "asking is no check";
  EXPECT_EQ(updates_.check(), "Only a copy installed with cmake --install can update itself.");
  EXPECT_EQ(script.checks, checks);
  log_message("[test] lines logged before this one are written");
  ASSERT_TRUE(log.contains("[test] lines logged"));
  EXPECT_EQ(log.text().find("check failed: Only a copy"), std::string::npos) << "no check failed";
  EXPECT_EQ(update_status_json(state.snapshot()), kAvailable);  // the offer still shows
}

TEST_F(UpdatesTest, AnOfferReplacesADownloadUnderWay) {
  state.store(UpdateDownloading{10, 100});
  script.check = std::optional(offer());
  updates_.check();
  EXPECT_EQ(update_status_json(state.snapshot()), kAvailable);
}

// 333 pieces of 3 bytes plus one of 1 byte make 1000 bytes. The progress is done*100/1000 rounded
// down, so it goes 0, 0, 0, 1 at 3, 6, 9, 12 bytes. The 101 percentages 0 to 100, then installing,
// then failed, give 103 events.
TEST_F(UpdatesTest, InstallReportsEachNewWholePercentageThenInstallingThenRestarts) {
  script.check = std::optional(offer());
  // 1000 bytes in pieces of 3: 334 pieces, 101 percentages (0 to 100).
  for (int i = 0; i < 333; ++i) script.pieces.push_back({3, 1000});
  script.pieces.push_back({1, 1000});
  script.restart_error = "The new version could not be started: No such file or directory";
  auto result = updates_.install();
  const auto emitted = updates();
  ASSERT_EQ(emitted.size(), 101u + 2u);
  EXPECT_EQ(emitted.front(), R"({"state":"downloading","done":3,"total":1000})");
  EXPECT_EQ(emitted[100], R"({"state":"downloading","done":1000,"total":1000})");
  EXPECT_EQ(emitted[101], R"({"state":"installing"})");
  EXPECT_EQ(script.restarts, 1);
  // A restart that comes back is a failed installation.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The update could not be installed: The new version could not be started: No such file or directory");
  EXPECT_EQ(emitted.back(), R"({"state":"failed","message":")" + result.error() + R"("})");
  EXPECT_TRUE(log.contains("[update] installing 0.1.2"));
  EXPECT_TRUE(log.contains("[update] " + result.error()));
}

// Without a size, only the first piece is reported. With a size of 0 every piece is reported, so
// three pieces plus the failure give four events.
TEST_F(UpdatesTest, ProgressWithoutASizeIsReportedOnceAndASizeOfZeroReportsEveryPiece) {
  script.check = std::optional(offer());
  script.pieces = {{100, std::nullopt}, {200, std::nullopt}, {300, std::nullopt}};
  script.install = std::unexpected("The package does not match its signature.");
  (void)updates_.install();
  EXPECT_THAT(updates(), ElementsAre(R"({"state":"downloading","done":100,"total":null})",
                                     R"({"state":"failed","message":"The update could not be installed: The package does not match its signature."})"));

  RecordingEventSink sink;
  UpdateState fresh;
  script.pieces = {{1, 0}, {1, 0}, {1, 0}};
  (void)Updates(fresh, sink, [this]() -> std::expected<std::unique_ptr<Updater>, std::string> {
    return std::make_unique<ScriptedUpdater>(script);
  }).install();
  EXPECT_EQ(sink.payloads("update").size(), 3u + 1u);
}

// An install with no pieces goes straight from available to failed with no downloading event.
TEST_F(UpdatesTest, APackageWithoutPiecesGoesStraightToItsOutcome) {
  state.store(UpdateAvailable{"0.1.2", std::nullopt});
  script.check = std::optional(offer());
  script.install = std::unexpected("Download request failed with status: 404 Not Found");
  auto result = updates_.install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The update could not be installed: Download request failed with status: 404 Not Found");
  EXPECT_THAT(updates(), ElementsAre(R"({"state":"failed","message":")" + result.error() + R"("})"));
}

// A setup failure, a failed check or the absence of an offer each end install() before any
// download. The state is left as it was and no event is emitted.
TEST_F(UpdatesTest, InstallStopsEarlyWithTheUpdatersSentencesAndNoStateChange) {
  state.store(UpdateAvailable{"0.1.2", std::nullopt});
  script.setup_error = "Only a copy installed with cmake --install can update itself.";
  EXPECT_EQ(updates_.install().error(), "Only a copy installed with cmake --install can update itself.");
  script.setup_error.reset();
  script.check = std::unexpected("Could not reach the update server: Could not connect to server");
  EXPECT_EQ(updates_.install().error(), "Could not reach the update server: Could not connect to server");
  script.check = std::optional<OfferedUpdate>();
  EXPECT_EQ(updates_.install().error(), "There is no newer version.");
  EXPECT_THAT(updates(), IsEmpty());
  EXPECT_EQ(update_status_json(state.snapshot()), R"({"state":"available","version":"0.1.2","notes":null})");
  EXPECT_EQ(script.installs, 0);
}

TEST_F(UpdatesTest, ASecondInstallWhileOneRunsIsRefusedAndChangesNothing) {
  script.check = std::optional(offer());
  std::expected<void, std::string> second;
  std::size_t events_before_second = 0;
  bool first = true;
  // std::exchange makes only the first install start a nested one. The nested install must fail
  // without emitting any event.
  script.during_install = [&] {
    if (!std::exchange(first, false)) return;
    events_before_second = updates().size();
    second = updates_.install();
    EXPECT_EQ(updates().size(), events_before_second);
  };
  (void)updates_.install();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kInstallAlreadyRunning);
  EXPECT_EQ(script.installs, 1);
  // Once the first has ended, another may run.
  (void)updates_.install();
  EXPECT_EQ(script.installs, 2);
}

// Four threads call install() at once. The `most` counter records the highest number of installs
// running together, which must be 1.
TEST_F(UpdatesTest, ConcurrentInstallsFromThreadsRunOneAtATime) {
  script.check = std::optional(offer());
  std::atomic<int> inside{0}, most{0};
  script.during_install = [&] {
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
  };
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (auto r = updates_.install(); !r && r.error() == kInstallAlreadyRunning) ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  // Each of the four calls either ran an install or was refused as already running.
  EXPECT_EQ(script.installs.load() + refused.load(), 4);
}

}  // namespace
}  // namespace qm
