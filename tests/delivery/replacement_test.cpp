/*
 * Tests replace_with_improved_text against a simulated desktop. The paste helper delivers a
 * dictation and records what the replacement later compares: the insertion time, the dictation
 * generation and the input activity counter. Each test then changes the desktop, the clock or the
 * counters before calling replace. It checks the window text, that the user's clipboard comes
 * back, how many keystrokes were sent, the "improve" events and the log line. The last test drives
 * run_improve through an HTTP stub.
 */
#include <gtest/gtest.h>

#include "delivery.hpp"
#include "history.hpp"
#include "hotkey.hpp"
#include "platform/sim/recording_events.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/http_stub.hpp"
#include "support/log_capture.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::sim::kTextFormat;
using platform::sim::RecordingEventSink;
using platform::sim::SimDesktop;

class Replacement : public ::testing::Test {
 protected:
  // Every test starts with gedit's window in front and the user's own text on the clipboard, and
  // the tests expect that clipboard back after every replacement, whether done or refused.
  Replacement() {
    window = desktop.open_window("/usr/bin/gedit");
    desktop.set_clipboard({{std::string(kTextFormat), "user's own"}});
  }

  // Pastes `text` the way finishing does and returns the job it would hand on.
  ImproveJob paste(std::string text) {
    ImproveJob job;
    job.app = read_focused_app(desktop);
    // The lock is held from the time stamp through delivery to the counter read. The generation is
    // read before the paste and the input activity counter after it, so the replacement compares
    // against the count with the paste already in.
    std::lock_guard lock(delivery_lock());
    job.inserted_at = desktop.now();
    job.generation = context->dictation_generation.load();
    // A paste that worked is expected to equal the default InsertOutcome.
    EXPECT_EQ(deliver_text(desktop, text, false), InsertOutcome{});
    job.input_activity = input_activity_counter.load();
    job.text = std::move(text);
    job.context = context;
    // Id 7 and the formal style reappear as "id":7 in the checked events and as "[dictation 7]
    // style Formal" in the log lines.
    job.dictation_id = 7;
    job.style = Style::formal;
    return job;
  }

  // The 1.234 passed on shows up in the log rounded, as (1.23 s).
  void replace(const ImproveJob& job, std::string improved = "Two words.") {
    ImproveReport report(events, job.dictation_id);
    replace_with_improved_text(job, improved, 1.234, report);
  }

  // A refused replacement must leave this count where it was.
  std::size_t keystroke_calls() const { return desktop.input_calls().size(); }

  test::LogCapture log;
  SimDesktop desktop;
  RecordingEventSink events;
  // Members initialize in declaration order: events, desktop and runtime come before context,
  // which is built from all three.
  std::unique_ptr<Runtime> runtime = make_runtime(1, 1);
  std::shared_ptr<DeliveryContext> context{new DeliveryContext{events, desktop, *runtime}};
  platform::WindowId window = 0;
};

TEST_F(Replacement, UndoesThePasteAndPastesTheImprovedText) {
  ImproveJob job = paste("two words");
  job.inserted_at = desktop.now();  // the paste's own wait aside
  // With inserted_at reset, this 300 ms advance leaves 350 ms until the first check at 650 ms.
  desktop.advance(300ms);
  // Sleeps made by the paste helper are left out of the comparison.
  const std::size_t sleeps_before = desktop.sleeps().size();
  replace(job);
  EXPECT_EQ(desktop.text(window), "Two words.");
  EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), "user's own"}}));
  const auto sleeps = desktop.sleeps();
  EXPECT_EQ(std::vector(sleeps.begin() + static_cast<long>(sleeps_before), sleeps.end()),
            (std::vector{350ms, 150ms, 10ms, 10ms, 10ms, 10ms, 10ms, 10ms, 10ms, 10ms, 10ms, 10ms}))
      << "checks start 650 ms after the insertion; the clipboard comes back once the paste was read";
  EXPECT_EQ(events.payloads("improve"), std::vector<std::string>{R"({"kind":"improved","id":7,"text":"Two words."})"});
  EXPECT_TRUE(log.contains("[dictation 7] style Formal (1.23 s): replaced (2 words)"));
}

TEST_F(Replacement, RefusesWhenTheUserOrTheDesktopMovedOn) {
  struct Case {
    std::string name;
    std::function<void(SimDesktop&, DeliveryContext&)> meanwhile;
    std::string reason;
  };
  // Each case changes one thing between paste and replace, and the reason in the log names the
  // check that refused.
  const std::vector<Case> cases{
      {"newer dictation", [](SimDesktop&, DeliveryContext& c) { c.dictation_generation += 1; }, "a newer dictation started"},
      {"click into another window",
       [](SimDesktop& d, DeliveryContext&) {
         // Both the activity counter and the focus change here, yet the expected reason is the
         // activity one, so that check wins when both hold.
         input_activity_counter += 1;
         d.open_window("/usr/bin/xterm");
       },
       "the person typed or clicked"},
      {"window took the focus itself", [](SimDesktop& d, DeliveryContext&) { d.open_window("/usr/bin/kate"); },
       "focus moved"},
      {"other control focused",
       [](SimDesktop& d, DeliveryContext&) { d.set_focused_control(d.foreground_window(), 0x99); }, "focus moved"},
      {"reply after 10.5 s", [](SimDesktop& d, DeliveryContext&) { d.advance(10500ms); }, "too late"},
  };
  // The 10.5 s case is past the limit; ExactlyTenSeconds shows that 10 s itself still passes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases moved the foreground and the focus, so each case first puts window and its
    // control window + 1 back.
    desktop.set_foreground(window);
    desktop.set_focused_control(window, window + 1);
    const ImproveJob job = paste("two words " + c.name);
    const std::size_t calls = keystroke_calls();
    c.meanwhile(desktop, *context);
    replace(job);
    EXPECT_EQ(keystroke_calls(), calls) << "no keystroke is sent";
    // All cases type into the same window, so only the end of its text is checked.
    EXPECT_TRUE(desktop.text(window).ends_with("two words " + c.name));
    EXPECT_EQ(events.payloads("improve").back(), R"({"kind":"unchanged","id":7})");
    EXPECT_TRUE(log.contains("[dictation 7] style Formal (1.23 s): not replaced, " + c.reason));
  }
}

// A key of the user's on the way to the undo never comes between the undo
// and the paste, where the undo would take it instead of the dictation and
// the paste go in beside the dictation: one typed while the paste is made
// ready refuses the replacement (also before the input hooks have counted
// it: the desktop saw it), and one typed as the undo goes out waits until
// the paste keys are in.
TEST_F(Replacement, AKeyOfTheUsersNeverComesBetweenTheUndoAndThePaste) {
  enum class When { while_the_paste_is_made_ready, as_the_undo_goes_out };
  struct Case {
    const char* name;
    When when;
    bool counted_by_the_hooks;
    std::string text_after;
    std::string event;
  };
  const std::string unchanged = R"({"kind":"unchanged","id":7})";
  const std::string improved = R"({"kind":"improved","id":7,"text":"Two words."})";
  // Both keys typed while the paste is made ready land after the dictation and refuse the
  // replacement, even when the hooks have not counted them. The key sent as the undo goes out
  // lands after the improved text.
  const Case cases[] = {
      {"typed while the paste is made ready", When::while_the_paste_is_made_ready, true, "two wordsx", unchanged},
      {"not counted yet", When::while_the_paste_is_made_ready, false, "two wordsx", unchanged},
      {"typed as the undo goes out", When::as_the_undo_goes_out, true, "Two words.x", improved},
  };
  // The window's program reads each new clipboard content as it appears:
  // the paste waits a moment for such reads before its keys.
  desktop.set_other_connections(window);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImproveJob job = paste("two words");
    const auto users_key = [&] {
      desktop.user_presses("x", [&] {
        if (c.counted_by_the_hooks) input_activity_counter += 1;
      });
    };
    // Made ready: just after the first look, 650 ms after the insertion, as
    // the paste waits for the reads of the new content.
    const auto first_look = std::chrono::duration_cast<std::chrono::milliseconds>(job.inserted_at + 650ms - desktop.now());
    // before_next_input fires ahead of the next input call, which is the undo's.
    if (c.when == When::as_the_undo_goes_out) desktop.before_next_input(users_key);
    else desktop.after(first_look + 1ms, users_key);
    replace(job);
    EXPECT_EQ(desktop.text(window), c.text_after);
    EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), "user's own"}}));
    EXPECT_EQ(desktop.clipboard_uses_while_held(), 0);
    EXPECT_EQ(events.payloads("improve").back(), c.event);
    if (c.event == unchanged) {
      EXPECT_TRUE(log.contains("not replaced, the person typed or clicked"));
    }
    desktop.set_focused_control(window, 0);  // the next case's text starts anew
    // Each case gets a fresh gedit window. window is reassigned so that the next case's checks and
    // set_other_connections use it.
    window = desktop.open_window("/usr/bin/gedit");
    desktop.set_other_connections(window);
  }
}

// The entry keeps the raw dictation and takes the improved text and the job's style. history_id is
// what links the job to it.
TEST_F(Replacement, TheHistoryEntryTakesTheImprovedTextAndStyle) {
  test::TempDir folder;
  context->history = load_history(folder / "history.json");
  const std::string id = add_history_entry(*context->history, "two words", "Notepad", Category::documents);
  ImproveJob job = paste("two words");
  job.history_id = id;
  replace(job);
  const auto entry = find_history_entry(*context->history, id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->raw, "two words");
  EXPECT_EQ(entry->text, "Two words.");
  EXPECT_EQ(entry->style, Style::formal);
}

TEST_F(Replacement, ExactlyTenSecondsIsStillInTime) {
  ImproveJob job = paste("two words");
  job.inserted_at = desktop.now();
  desktop.advance(10s);
  replace(job);
  EXPECT_EQ(desktop.text(window), "Two words.");
}

// A locked clipboard stops the replacement before any keystroke, so the dictation stays and the
// log carries the clipboard's message.
TEST_F(Replacement, ABusyClipboardRefusesBeforeAnythingIsUndone) {
  const ImproveJob job = paste("two words");
  desktop.set_clipboard_locked(true);
  const std::size_t calls = keystroke_calls();
  replace(job);
  EXPECT_EQ(desktop.text(window), "two words") << "the dictation stays in place";
  EXPECT_EQ(keystroke_calls(), calls);
  EXPECT_EQ(events.payloads("improve").back(), R"({"kind":"unchanged","id":7})");
  EXPECT_TRUE(log.contains(
      R"([dictation 7] style Formal: replacing failed: Failed { message: "The clipboard is in use by another program." })"));
}

// The desktop takes only the first of the undo's 4 keystrokes. The text stays, and the user's
// clipboard content still comes back.
TEST_F(Replacement, ARefusedUndoPutsTheClipboardBack) {
  const ImproveJob job = paste("two words");
  desktop.accept_next_input_only(1);
  replace(job);
  EXPECT_EQ(desktop.text(window), "two words");
  EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), "user's own"}}));
  EXPECT_TRUE(log.contains("replacing failed: The desktop accepted only 1 of 4 keystrokes."));
}

// A throw 10 ms into the replacement leaves replace, yet exactly one unchanged event has still
// gone out.
TEST_F(Replacement, AFailureOnTheWayStillEndsWithUnchanged) {
  const ImproveJob job = paste("two words");
  desktop.after(10ms, [] { throw std::runtime_error("desktop went away"); });
  EXPECT_THROW(replace(job), std::runtime_error);
  EXPECT_EQ(events.payloads("improve"), std::vector<std::string>{R"({"kind":"unchanged","id":7})"});
}

// The stub answers three calls in order: first text equal to the dictation (unchanged, status ok),
// then HTTP 503 (failed, text left alone), then a real rewrite, which is pasted. The as_spoken run
// sends no request and logs status skipped.
TEST_F(Replacement, ImproveJobReportsAnswersThatChangeNothing) {
  test::HttpStub stub({{200, R"({"text":"two words","status":"ok"})"}, {503, ""}, {200, R"({"text":"Two words!","status":"ok"})"}});
  ImproveJob job = paste("two words");
  job.url = stub.url("/v1/format");
  job.token = "tok";
  run_improve(job);
  EXPECT_TRUE(log.contains(R"([dictation 7] style Formal (0.00 s): Unchanged { status: "ok" })"));
  run_improve(job);
  EXPECT_TRUE(log.contains(R"([dictation 7] style Formal (0.00 s): Failed("HTTP 503"))"));
  EXPECT_EQ(desktop.text(window), "two words");
  run_improve(job);
  EXPECT_EQ(desktop.text(window), "Two words!");
  EXPECT_EQ(events.payloads("improve"),
            (std::vector<std::string>{R"({"kind":"unchanged","id":7})", R"({"kind":"unchanged","id":7})",
                                      R"({"kind":"improved","id":7,"text":"Two words!"})"}));

  job.style = Style::as_spoken;
  run_improve(job);
  EXPECT_EQ(stub.requests().size(), 3u) << "as spoken is never sent";
  EXPECT_TRUE(log.contains(R"(style AsSpoken (0.00 s): Unchanged { status: "skipped" })"));
}

}  // namespace
}  // namespace qm
