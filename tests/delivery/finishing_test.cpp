#include "finishing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "history.hpp"
#include "hotkey.hpp"
#include "log.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/fake_random.hpp"
#include "platform/sim/recording_events.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "snippets.hpp"
#include "stats.hpp"
#include "support/data_folder.hpp"
#include "support/eventually.hpp"
#include "support/http_stub.hpp"
#include "support/log_capture.hpp"
#include "text.hpp"
#include "vocabulary.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::sim::kTextFormat;
using platform::sim::RecordedEvent;
using platform::sim::RecordingEventSink;
using platform::sim::SimDesktop;

class FakeRecordings final : public RecordingStore {
 public:
  std::expected<void, std::string> save(const std::string& id, std::span<const std::int16_t> samples) override {
    std::lock_guard lock(mutex);
    if (failure) return std::unexpected(*failure);
    saved.emplace_back(id, samples.size());
    return {};
  }
  void prune(const std::function<std::vector<std::string>()>& ids) override {
    std::lock_guard lock(mutex);
    pruned_with.push_back(ids());
  }
  std::mutex mutex;
  std::optional<std::string> failure;
  std::vector<std::pair<std::string, std::size_t>> saved;
  std::vector<std::vector<std::string>> pruned_with;
};

class FakeAccount final : public AccessTokenSource {
 public:
  std::optional<std::string> valid_access_token() override { return token; }
  std::optional<std::string> token = "tok-1";
};

// Lets a test act at the moment an event is emitted.
class HookedEvents final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    if (on_event) on_event(name);
    recorded.emit(name, std::move(payload));
  }
  std::function<void(std::string_view)> on_event;
  RecordingEventSink recorded;
};

class Finishing : public ::testing::Test {
 protected:
  Finishing() : stub({{200, R"({"text":"Salam, donya. Khoobi?","status":"ok"})"}}) {
    test::use_data_folder(data.path());
    vocabulary = load_vocabulary(data / "vocabulary.json");
    text = new_text_state(events, vocabulary, std::nullopt);
    snippets = load_snippets(data / "snippets.json");
    history = load_history(data / "history.json", clock, random);
    stats = load_stats(data / "stats.json");
    context.reset(new DeliveryContext{events, desktop, *runtime, text, snippets, history, stats, recordings, account,
                                      ImproveClient()});
    window = desktop.open_window("/usr/bin/gedit");  // "notepad.exe": documents, style clean
  }

  DictationResult result(std::string said, std::uint64_t id = 3) {
    DictationResult r;
    r.id = id;
    r.text = std::move(said);
    r.timings = {120, 400, 300};
    r.stream_url = "ws://127.0.0.1:" + std::to_string(stub.port()) + "/v1/stream?lang=fa";
    r.elapsed = 2300ms;
    return r;
  }

  void finish(DictationResult r, bool enabled = true, bool typing = false) {
    finish_dictation(context, std::move(r), enabled, typing);
  }

  std::vector<std::string> payloads(std::string_view name) const { return events.recorded.payloads(name); }
  bool improve_ended(std::size_t count = 1) const {
    return events.recorded.wait_until(
        [&](const std::vector<RecordedEvent>& all) {
          return std::count_if(all.begin(), all.end(), [](const RecordedEvent& e) {
                   return e.name == "improve" && e.payload.find("improving") == std::string::npos;
                 }) >= static_cast<long>(count);
        },
        5s);
  }
  Day today() const { return stats->days()[local_date_key(0)]; }

  test::TempDir data;
  test::LogCapture log;
  test::HttpStub stub;
  HookedEvents events;
  SimDesktop desktop;
  platform::sim::FakeClock clock;
  platform::sim::CountingRandom random;
  std::unique_ptr<Runtime> runtime = make_runtime(1, 1);
  std::shared_ptr<Vocabulary> vocabulary;
  std::shared_ptr<Text> text;
  std::shared_ptr<Snippets> snippets;
  std::shared_ptr<History> history;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<FakeRecordings> recordings = std::make_shared<FakeRecordings>();
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<DeliveryContext> context;
  platform::WindowId window = 0;
};

TEST_F(Finishing, CleansInsertsRecordsAndReplacesWithTheImprovedText) {
  ASSERT_TRUE(add_vocabulary_word(*vocabulary, "Donya"));
  ASSERT_TRUE(add_snippet(*snippets, "my sign", "Salam!", false));
  desktop.set_clipboard({{std::string(kTextFormat), "user's own"}});

  desktop.set_launchers({{"org.gnome.gedit", "gedit", "", "Text Editor", true}});
  finish(result("salam donya khoobi"));
  EXPECT_EQ(payloads("stream"),
            std::vector<std::string>{R"({"id":3,"kind":"done","text":"salam Donya khoobi","code":null,"message":null,)"
                                     R"("timings":{"ready_ms":120,"first_partial_ms":400,"finish_ms":300}})"});
  ASSERT_EQ(payloads("insert").size(), 1u);
  EXPECT_EQ(payloads("insert")[0], R"({"id":3,"outcome":{"kind":"inserted"},"ms":100})");
  EXPECT_EQ(today(), (Day{3, 1, 2.0}));
  auto entries = list_history(*history);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].raw, "salam Donya khoobi");
  EXPECT_EQ(entries[0].app, "Text Editor");  // its launcher's name; "notepad.exe" gives only the category
  EXPECT_EQ(entries[0].category, Category::documents);
  EXPECT_TRUE(log.contains("[dictation 3] insert by Paste: Inserted (18 UTF-16 units)"));

  ASSERT_TRUE(improve_ended());
  EXPECT_EQ(payloads("improve"), (std::vector<std::string>{R"({"kind":"improving","id":3})",
                                                           R"({"kind":"improved","id":3,"text":"Salam, donya. Khoobi?"})"}));
  EXPECT_EQ(desktop.text(window), "Salam, donya. Khoobi?");
  EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), "user's own"}}));
  entries = list_history(*history);
  EXPECT_EQ(entries[0].text, "Salam, donya. Khoobi?");
  EXPECT_EQ(entries[0].style, Style::clean);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/format");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].body, R"({"text":"salam Donya khoobi","style":"clean","hotwords":["Donya"]})");
}

// The key is held for seconds before the release: the user's clipboard is
// read meanwhile, and the paste at the release does not read it again.
TEST_F(Finishing, TheClipboardIsReadWhileTheKeyIsHeldNotAfterTheRelease) {
  const SimDesktop::Content users{{"image/png", std::string(3 << 20, 'p')}, {std::string(kTextFormat), "user's own"}};
  desktop.set_clipboard(users);
  make_dictation_finishing(context)->dictation_started(true);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (desktop.clipboard_format_reads() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(desktop.clipboard_format_reads(), 2);
  finish(result("salam"));
  EXPECT_EQ(desktop.text(window), "salam");
  EXPECT_EQ(desktop.clipboard_format_reads(), 2);
  EXPECT_EQ(desktop.clipboard_content(), users);
  EXPECT_FALSE(context->clipboard_ahead.take_current(desktop)) << "not kept after the dictation";
}

// A reading that gets its turn only after its dictation is over (a short
// press, a busy machine) keeps nothing of the user's clipboard in memory.
TEST_F(Finishing, AReadingAfterItsDictationIsOverKeepsNothing) {
  desktop.set_clipboard({{std::string(kTextFormat), "user's own"}});
  std::promise<void> busy;
  runtime->spawn_blocking([ready = busy.get_future().share()] { ready.wait(); });
  make_dictation_finishing(context)->dictation_started(true);
  finish(result("salam"), false);
  std::promise<void> after_reading;
  runtime->spawn_blocking([&] { after_reading.set_value(); });
  busy.set_value();
  ASSERT_EQ(after_reading.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(context->clipboard_ahead.take_current(desktop));
}

TEST_F(Finishing, BlankTextDisabledInsertionAndElevatedTargetsRecordNothing) {
  finish(result(" \r\n "));
  finish(result("salam donya", 4), false);
  desktop.set_elevation(window, platform::Elevation::yes);
  finish(result("salam donya", 5));
  EXPECT_EQ(payloads("stream").size(), 3u);
  EXPECT_EQ(payloads("insert"), std::vector<std::string>{R"({"id":5,"outcome":{"kind":"elevated"},"ms":0})"});
  EXPECT_EQ(today(), Day{});
  EXPECT_TRUE(list_history(*history).empty());
  EXPECT_TRUE(payloads("improve").empty());
  EXPECT_EQ(desktop.text(window), "");
}

TEST_F(Finishing, NothingReachesALockedSession) {
  desktop.set_clipboard({{std::string(kTextFormat), "user's own"}});
  // Locked while the final text was on its way: the dictation is cancelled.
  session_locked_flag = true;
  finish(result("salam donya", 3));
  EXPECT_EQ(payloads("stream"), std::vector<std::string>{
                                    R"({"id":3,"kind":"cancelled","text":null,"code":null,"message":null,"timings":null})"});
  EXPECT_TRUE(log.contains("[dictation 3] dropped: the session is locked"));

  // Locked while the text was being cleaned up.
  session_locked_flag = false;
  events.on_event = [](std::string_view name) {
    if (name == "stream") session_locked_flag = true;
  };
  finish(result("salam donya", 4));
  EXPECT_TRUE(log.contains("[dictation 4] not inserted: the session is locked"));
  EXPECT_TRUE(payloads("insert").empty());

  EXPECT_TRUE(desktop.input_calls().empty());
  EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), "user's own"}}));
  EXPECT_EQ(desktop.text(window), "");
  EXPECT_TRUE(list_history(*history).empty());
  EXPECT_EQ(today(), Day{});
}

// Another program holds the keyboard when the text is ready (a menu, a
// drag): the text waits for it and goes in once, as soon as it is given
// back; kept past the wait, the text is left on the clipboard and the
// failure says so; a lock during the wait ends it with nothing inserted or
// placed anywhere.
TEST_F(Finishing, ATextWaitsForTheKeyboardAndIsLeftOnTheClipboardWhenItStaysTaken) {
  account->token.reset();  // no rewrite to follow
  desktop.set_clipboard({{std::string(kTextFormat), "user's own"}});
  desktop.hold_keyboard_elsewhere(true);
  desktop.after(3s, [&] { desktop.hold_keyboard_elsewhere(false); });
  finish(result("salam donya", 5));
  EXPECT_EQ(desktop.text(window), "salam donya");
  EXPECT_EQ(payloads("insert"), std::vector<std::string>{R"({"id":5,"outcome":{"kind":"inserted"},"ms":100})"});
  EXPECT_TRUE(log.contains("[dictation 5] waiting for another program to give the keyboard back"));
  EXPECT_EQ(list_history(*history).size(), 1u);

  desktop.hold_keyboard_elsewhere(true);
  desktop.after(kKeyboardWaitLimit + 1s, [&] { desktop.hold_keyboard_elsewhere(false); });
  const auto waited_from = desktop.now();
  finish(result("khoobi", 6));
  EXPECT_EQ(desktop.now() - waited_from, kKeyboardWaitLimit);
  EXPECT_EQ(payloads("insert").back(),
            fmt::format(R"({{"id":6,"outcome":{{"kind":"failed","message":"{} {}"}},"ms":0}})", kKeyboardHeldElsewhere,
                        kTextOnClipboard));
  EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), "khoobi"}}));
  EXPECT_EQ(desktop.text(window), "salam donya");
  EXPECT_EQ(list_history(*history).size(), 1u);

  desktop.hold_keyboard_elsewhere(true);
  desktop.after(1s, [] { session_locked_flag = true; });
  finish(result("be salamat", 7));
  session_locked_flag = false;
  EXPECT_TRUE(log.contains("[dictation 7] not inserted: the session is locked"));
  EXPECT_EQ(payloads("insert").size(), 2u);
  EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), "khoobi"}}));
  EXPECT_EQ(desktop.text(window), "salam donya");
}

TEST_F(Finishing, StyleRulesSayWhyNoRewriteIsAsked) {
  ASSERT_TRUE(add_snippet(*snippets, "sign off", "Best regards, Sam", true));
  ASSERT_TRUE(save_style_setting(Category::code, Style::as_spoken));
  struct Case {
    std::string image;  // of the focused program; empty: no foreground window, an unknown program
    std::string said;
    bool typing;
    std::string log;
  };
  const std::vector<Case> cases{
      {"/usr/share/code/code", "sign off", false, "style AsSpoken not applied: as spoken here"},
      {"/usr/bin/gedit", "sign off", false, "style Clean not applied: a snippet that stays exact"},
      {"/usr/bin/thunderbird", "salam", false, "style Formal not applied: too short"},
      {"/usr/bin/gedit", "salam donya", true, "style Clean not applied: inserted by typing, which Ctrl+Z can't take back in one step"},
      {"/usr/bin/xterm", "ls minus l", false, "style AsSpoken not applied: as spoken here"},
  };
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    const auto window = desktop.open_window(c.image);
    // Terminals paste the primary selection on Shift+Insert.
    if (c.image.ends_with("xterm")) desktop.set_paste_key(window, platform::sim::PasteKey::shift_insert);
    finish(result(c.said, ++id), true, c.typing);
    EXPECT_TRUE(log.contains(fmt::format("[dictation {}] {}", id, c.log))) << c.image;
  }
  EXPECT_TRUE(payloads("improve").empty());
  EXPECT_EQ(today().dictations, cases.size()) << "statistics are kept whatever the style";

  // With no window to take it, a paste is never read: not inserted, nothing recorded.
  desktop.set_foreground(0);
  finish(result("salam donya", ++id), true, false);
  EXPECT_TRUE(log.contains(fmt::format("[dictation {}] insert by Paste: Failed", id)));
  EXPECT_EQ(today().dictations, cases.size());
  desktop.open_window("/usr/bin/gedit");

  ASSERT_TRUE(save_improve_setting(false));
  finish(result("salam donya", 20));
  EXPECT_TRUE(log.contains("[dictation 20] style Clean not applied: improving is off"));
}

TEST_F(Finishing, NoRewriteWithoutTokenOrUsableAddressAndNoWordAboutIt) {
  account->token.reset();
  finish(result("salam donya", 30));
  account->token = "tok";
  DictationResult lan = result("salam donya", 31);
  lan.stream_url = "ws://192.168.1.20:8080/v1/stream";
  finish(std::move(lan));
  EXPECT_TRUE(payloads("improve").empty());
  EXPECT_EQ(list_history(*history).size(), 2u);
  log_message("[test] end");
  ASSERT_TRUE(log.contains("[test] end"));
  EXPECT_EQ(log.text().find("style Clean"), std::string::npos);
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Finishing, RecordingsFollowHistoryAndTheConsentAtFinishing) {
  DictationResult with_audio = result("salam donya", 40);
  with_audio.recording = std::vector<std::int16_t>(32000, 7);
  account->token.reset();

  finish(with_audio);  // clips not shared (any more): no audio is kept
  EXPECT_TRUE(recordings->saved.empty());
  EXPECT_TRUE(recordings->pruned_with.empty());

  ASSERT_TRUE(save_share_clips_setting(true));
  finish(with_audio);
  const auto ids = history_recording_ids(*history);
  ASSERT_EQ(recordings->saved.size(), 1u);
  EXPECT_EQ(recordings->saved[0], std::make_pair(ids.front(), std::size_t{32000}));
  EXPECT_EQ(recordings->pruned_with.back(), ids);

  recordings->failure = "There is no audio to save.";
  finish(with_audio);
  EXPECT_TRUE(log.contains("[dictation 40] recording not kept: There is no audio to save."));
  EXPECT_EQ(recordings->pruned_with.size(), 2u) << "pruned whether the save worked or not";

  ASSERT_TRUE(change_settings([](Prefs& p) { p.history = false; }));
  finish(with_audio);
  EXPECT_EQ(list_history(*history).size(), 3u);
  EXPECT_EQ(recordings->pruned_with.size(), 2u);
  EXPECT_EQ(today().dictations, 4u);
}

TEST_F(Finishing, SpokenSecondsAndUtf16Units) {
  DictationResult late = result("a \U0001F600b", 50);
  late.timings.finish_ms = 5000;  // longer than the whole dictation
  finish(std::move(late));
  EXPECT_EQ(today(), (Day{2, 1, 0.0}));
  EXPECT_TRUE(log.contains("[dictation 50] insert by Paste: Inserted (5 UTF-16 units)"));
}

TEST_F(Finishing, ADictationStartedAfterTheInsertionStopsTheReplacement) {
  // The next dictation starts while this one is still being recorded in
  // the history: the replacement must not undo over it.
  events.on_event = [&](std::string_view name) {
    if (name == "insert") context->dictation_generation += 1;
  };
  finish(result("salam donya khoobi", 60));
  ASSERT_TRUE(improve_ended());
  EXPECT_EQ(payloads("improve").back(), R"({"kind":"unchanged","id":60})");
  EXPECT_TRUE(log.contains("not replaced, a newer dictation started"));
  EXPECT_EQ(desktop.text(window), "salam donya khoobi");
}

TEST_F(Finishing, AKeyTypedWhileTheProgramStillReadsThePasteStopsTheReplacement) {
  // The program has the text and the insertion waits for it to finish
  // reading: a key of the user's now must not be undone by the rewrite.
  desktop.after(60ms, [] { input_activity_counter += 1; });
  finish(result("salam donya khoobi", 70));
  ASSERT_TRUE(improve_ended());
  EXPECT_EQ(payloads("improve").back(), R"({"kind":"unchanged","id":70})");
  EXPECT_TRUE(log.contains("not replaced, the person typed or clicked"));
  EXPECT_EQ(desktop.text(window), "salam donya khoobi");
}

// The program's end comes while a dictation whose final text has come is
// not yet inserted: before its insertion, during its typing, or while it
// waits for another program to give the keyboard back. The text is not lost:
// what is not in the program goes on the clipboard before the clipboard is
// handed to a clipboard manager (marked as nothing to keep from it), and the
// history keeps the dictation. Each case in a process of its own: the end
// happens once.
struct AtTheEnd {
  const char* name;
  bool typing;
  // Arranges for `end` to run at the moment the case is about; it returns
  // once the end has begun.
  std::function<void(SimDesktop&, HookedEvents&, std::function<void()> end)> arrange;
  std::string typed;      // what reached the program
  std::string handed;     // what the clipboard manager was handed
  std::string message;    // of the failure
};

void PrintTo(const AtTheEnd& moment, std::ostream* out) { *out << moment.name; }

class FinishingAtTheEnd : public Finishing, public ::testing::WithParamInterface<AtTheEnd> {};

const std::string kLongSaid = "salam donya khoobi chetori emrooz havaa chetore";

TEST_P(FinishingAtTheEnd, KeepsATextThatWasFinalWhenTheEndBegan) {
  const AtTheEnd& c = GetParam();
  account->token.reset();
  desktop.set_clipboard({{std::string(kTextFormat), "user's own"}});
  std::thread ending;
  const auto end = [&] {
    ending = std::thread([&] { end_delivery(desktop, std::chrono::steady_clock::now() + 3s); });
    ASSERT_TRUE(test::eventually([&] { return desktop.typing_stop_asked(); }));
  };
  c.arrange(desktop, events, end);
  // On a thread of its own: a finishing that the end shuts out waits for good.
  auto through = std::make_shared<std::promise<void>>();
  std::thread([&, through] {
    finish(result(kLongSaid), true, c.typing);
    through->set_value();
  }).detach();
  const bool finished = through->get_future().wait_for(10s) == std::future_status::ready;
  if (ending.joinable()) ending.join();
  ASSERT_TRUE(finished) << "the finishing never got through";
  EXPECT_EQ(desktop.text(window), c.typed);
  ASSERT_EQ(payloads("insert").size(), 1u);
  EXPECT_NE(payloads("insert")[0].find(fmt::format(R"("outcome":{{"kind":"failed","message":"{}"}})", c.message)),
            std::string::npos)
      << payloads("insert")[0];
  EXPECT_TRUE(log.contains(fmt::format("[dictation 3] insert by {}: Failed {{ message: \"{}\" }}",
                                       c.typing ? "Type" : "Paste", c.message)))
      << log.text();
  EXPECT_EQ(desktop.clipboard_handed_over(), (SimDesktop::Content{{std::string(kTextFormat), c.handed}}));
  const auto entries = list_history(*history);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].raw, kLongSaid);
  EXPECT_EQ(today(), Day{}) << "not inserted: not counted";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, FinishingAtTheEnd,
    ::testing::Values(
        AtTheEnd{"BeforeTheInsertion", false,
                 [](SimDesktop&, HookedEvents& events, std::function<void()> end) {
                   events.on_event = [end](std::string_view name) {
                     if (name == "stream") end();
                   };
                 },
                 "", kLongSaid, fmt::format("{} {}", kClosingBeforeInsertion, kTextOnClipboard)},
        AtTheEnd{"DuringTyping", true,
                 [](SimDesktop& desktop, HookedEvents&, std::function<void()> end) { desktop.after(1ms, end); },
                 kLongSaid.substr(0, 32), kLongSaid.substr(32), fmt::format("{} {}", kClosing, kRestOnClipboard)},
        AtTheEnd{"WhileWaitingForTheKeyboard", true,
                 [](SimDesktop& desktop, HookedEvents&, std::function<void()> end) {
                   desktop.hold_keyboard_elsewhere(true);
                   desktop.after(1s, end);
                 },
                 "", kLongSaid, fmt::format("{} {}", kClosingBeforeInsertion, kTextOnClipboard)}),
    [](const ::testing::TestParamInfo<AtTheEnd>& moment) { return std::string(moment.param.name); });

}  // namespace
}  // namespace qm
