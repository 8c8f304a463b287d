#include <gtest/gtest.h>
#include <fmt/format.h>

#include "delivery.hpp"
#include "json.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::Elevation;
using platform::KeyInput;
using platform::sim::kTextFormat;
using platform::sim::PasteKey;
using platform::sim::SimDesktop;
using Kind = InsertOutcome::Kind;

const SimDesktop::Content kUserClipboard{{"image/png", std::string("\x89PNG\0data", 9)}, {std::string(kTextFormat), "mine"}};

TEST(Typing, LineBreaksBecomeReturnAndNoCarriageReturnIsTyped) {
  SimDesktop desktop;
  const auto window = desktop.open_window("/usr/bin/gedit");
  ASSERT_EQ(deliver_text(desktop, "a\r\nb\rc\nd", true), InsertOutcome{});
  EXPECT_EQ(desktop.text(window), "a\nb\nc\nd");
  const auto calls = desktop.input_calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 14u);
  EXPECT_EQ(calls[0][2], (KeyInput{platform::kVkReturn, 0x1C, 0}));
  EXPECT_EQ(calls[0][3], (KeyInput{platform::kVkReturn, 0x1C, platform::kKeyUp}));
  EXPECT_EQ(calls[0][0], (KeyInput{0, u'a', platform::kKeyUnicode}));
  EXPECT_EQ(calls[0][1], (KeyInput{0, u'a', platform::kKeyUnicode | platform::kKeyUp}));
}

TEST(Typing, SendsBatchesOf64RecordsWithSurrogatePairsAcrossThem) {
  SimDesktop desktop;
  const auto window = desktop.open_window("/usr/bin/gedit");
  // 31 units, then an emoji whose two halves straddle the first batch's end,
  // then Persian with a zero-width non-joiner and Persian digits.
  const std::string text = std::string(31, 'x') + "\U0001F600" + "\u0645\u06CC\u200C\u0631\u0648\u0645 \u06F1\u06F2";
  ASSERT_EQ(deliver_text(desktop, text, true), InsertOutcome{});
  EXPECT_EQ(desktop.text(window), text);
  const auto calls = desktop.input_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size(), 64u);
  EXPECT_EQ(calls[1].size(), 2u * (1 + 9));
  EXPECT_EQ(calls[0][62].scan, 0xD83D);
  EXPECT_EQ(calls[1][0].scan, 0xDE00);
  EXPECT_EQ(desktop.sleeps(), (std::vector{2ms, 2ms}));
}

TEST(Typing, PartialAcceptanceStopsWithTheCountsAndLeavesTheRestOnTheClipboard) {
  SimDesktop desktop;
  const auto window = desktop.open_window("/usr/bin/gedit");
  desktop.set_clipboard(kUserClipboard);
  desktop.accept_next_input_only(10);
  EXPECT_EQ(deliver_text(desktop, std::string(40, 'y'), true),
            InsertOutcome::failed("The desktop accepted only 10 of 64 keystrokes. The rest of the text is on the "
                                  "clipboard, so you can paste it yourself."));
  EXPECT_EQ(desktop.input_calls().size(), 1u) << "later batches are not sent";
  EXPECT_TRUE(desktop.sleeps().empty());
  EXPECT_EQ(desktop.text(window), std::string(5, 'y'));
  EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), std::string(35, 'y')}}));
}

// The whole text is announced before its first batch; a program that fell
// behind stops the typing in its second batch, here in the middle of a
// surrogate pair (the pair goes whole to the clipboard) or with nothing
// typed (the whole text goes).
TEST(Typing, AProgramThatFellBehindStopsTheTypingWithWhatWasNotTypedOnTheClipboard) {
  const std::string head = std::string(31, 'x') + "\U0001F600";
  const std::string tail = "\u0645\u06CC\u200C\u0631\u0648\u0645\n\u06F1\u06F2";
  struct Case {
    std::size_t batch;  // the batch that stops
    std::size_t accepted;
    std::string typed, rest, clipboard_sentence;
  };
  for (const Case& c : {Case{1, 0, std::string(31, 'x'), "\U0001F600" + tail, std::string(kRestOnClipboard)},
                        Case{0, 0, "", head + tail, std::string(kTextOnClipboard)}}) {
    SimDesktop desktop;
    const auto window = desktop.open_window("/usr/bin/gedit");
    // During the pause after the first batch, for the second.
    if (c.batch == 0) desktop.fall_behind_at_next_input(c.accepted);
    else desktop.after(1ms, [&] { desktop.fall_behind_at_next_input(c.accepted); });
    EXPECT_EQ(deliver_text(desktop, head + tail, true),
              InsertOutcome::failed(fmt::format("{} {}", kTargetFellBehind, c.clipboard_sentence)));
    EXPECT_EQ(desktop.text(window), c.typed);
    EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), c.rest}}));
    std::vector<KeyInput> sent;
    for (const auto& call : desktop.input_calls()) sent.insert(sent.end(), call.begin(), call.end());
    const auto announced = desktop.typing_announced();
    EXPECT_EQ(announced.size(), 2u * 42);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), announced.begin())) << "batches carry what was announced";
    EXPECT_EQ(desktop.end_typing().stop, std::nullopt) << "told once";
  }
}

// The program was not seen to handle every key it was sent: the clipboard
// holds the text from the first unit it was not seen to handle (the whole
// text where its progress cannot be told), and the sentence says so and
// that the program may show the beginning as well. Keys all sent but not
// caught up with are no insertion.
TEST(Typing, WhatTheProgramWasNotSeenToHandleGoesOnTheClipboard) {
  const std::string text = std::string(40, 'x') + std::string(20, 'y');  // 120 records: batches of 64 and 56
  struct Case {
    const char* name;
    std::size_t second_batch_taken;
    std::optional<std::size_t> handled;  // records
    std::string rest;
    std::string_view which;
  };
  const Case cases[] = {
      {"stopped in the second batch", 10, 60, std::string(10, 'x') + std::string(20, 'y'), kRestOnClipboard},
      {"progress that cannot be told", 10, std::nullopt, text, kTextOnClipboard},
      {"every key taken, not caught up with", 56, 100, std::string(10, 'y'), kRestOnClipboard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDesktop desktop;
    desktop.open_window("/usr/bin/gedit");
    desktop.handles_typed_only(c.handled);
    desktop.after(1ms, [&] { desktop.fall_behind_at_next_input(c.second_batch_taken); });
    EXPECT_EQ(deliver_text(desktop, text, true),
              InsertOutcome::failed(fmt::format("{} {} {}", kTargetFellBehind, c.which, kStartMayHaveArrived)));
    EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), c.rest}}));
  }
}

// A click into another window during typing: nothing more is typed, there
// or anywhere; the first window keeps what it got and only the rest goes to
// the clipboard.
TEST(Typing, StopsWhenTheFocusLeavesTheWindowItBeganIn) {
  SimDesktop desktop;
  const auto other = desktop.open_window("/usr/bin/mousepad");
  const auto window = desktop.open_window("/usr/bin/gedit");
  desktop.set_clipboard(kUserClipboard);
  desktop.after(1ms, [&] { desktop.set_foreground(other); });  // in the pause after the first batch
  EXPECT_EQ(deliver_text(desktop, std::string(40, 'x') + std::string(40, 'y'), true),
            InsertOutcome::failed(fmt::format("{} {}", kFocusMoved, kRestOnClipboard)));
  EXPECT_EQ(desktop.text(window), std::string(32, 'x'));
  EXPECT_EQ(desktop.text(other), "");
  EXPECT_EQ(desktop.clipboard_content(),
            (SimDesktop::Content{{std::string(kTextFormat), std::string(8, 'x') + std::string(40, 'y')}}));
}

TEST(Paste, PastesHintedTextThenRestoresEveryFormat) {
  SimDesktop desktop;
  const auto window = desktop.open_window("/usr/bin/gedit");
  desktop.set_clipboard(kUserClipboard);
  SimDesktop::Content during;
  desktop.after(100ms, [&] { during = desktop.clipboard_content(); });

  ASSERT_EQ(deliver_text(desktop, "a\r\nb\rc", false), InsertOutcome{});
  EXPECT_EQ(desktop.text(window), "a\nb\nc");
  EXPECT_EQ(during, (SimDesktop::Content{{std::string(kTextFormat), "a\nb\nc"}, {std::string(kSecretHintFormat), "secret"}}));
  EXPECT_EQ(desktop.clipboard_content(), kUserClipboard);
  const auto calls = desktop.input_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<KeyInput>{{platform::kVkControl, 0x1D, 0},
                                             {platform::kVkV, 0x2F, 0},
                                             {platform::kVkV, 0x2F, platform::kKeyUp},
                                             {platform::kVkControl, 0x1D, platform::kKeyUp}}));
  EXPECT_EQ(desktop.sleeps(), std::vector(10, 10ms))
      << "keys at once (only browsers read eagerly), restored once the target has been quiet for 100 ms";
}

TEST(Paste, TerminalsPasteThePrimarySelectionTooWithShiftInsert) {
  SimDesktop desktop;
  const SimDesktop::Content selected{{std::string(kTextFormat), "selected words"}};
  const auto terminal = desktop.open_window("/usr/bin/xterm");
  desktop.set_paste_key(terminal, PasteKey::shift_insert);
  desktop.set_clipboard(kUserClipboard);
  desktop.set_primary(selected);
  ASSERT_EQ(deliver_text(desktop, "ls -l", false), InsertOutcome{});
  EXPECT_EQ(desktop.text(terminal), "ls -l");
  EXPECT_EQ(desktop.input_calls().at(0), (std::vector<KeyInput>{{platform::kVkShift, 0x2A, 0},
                                                                {platform::kVkInsert, 0, 0},
                                                                {platform::kVkInsert, 0, platform::kKeyUp},
                                                                {platform::kVkShift, 0x2A, platform::kKeyUp}}));
  EXPECT_EQ(desktop.clipboard_content(), kUserClipboard);
  EXPECT_EQ(desktop.primary_content(), selected);

  // Where there is no second selection, terminals get Ctrl+Shift+V.
  SimDesktop plain;
  plain.set_has_primary(false);
  const auto other = plain.open_window("/usr/bin/xterm");
  plain.set_paste_key(other, PasteKey::ctrl_shift_v);
  ASSERT_EQ(deliver_text(plain, "ls -l", false), InsertOutcome{});
  EXPECT_EQ(plain.text(other), "ls -l");
  EXPECT_EQ(plain.input_calls().at(0).size(), 6u);
}

TEST(Paste, ATerminalUnknownByProgramIsKnownByItsWindowClass) {
  // A program the table does not know, and one whose process nobody can
  // tell (an xterm over TCP).
  for (const bool process_known : {true, false}) {
    SCOPED_TRACE(process_known);
    SimDesktop desktop;
    const auto terminal = desktop.open_window(process_known ? "/usr/bin/urxvtd-wrapper" : "/usr/bin/xterm");
    desktop.set_window_class(terminal, process_known ? "urxvt URxvt" : "xterm XTerm");
    if (!process_known) desktop.hide_process(terminal);
    desktop.set_paste_key(terminal, PasteKey::shift_insert);
    ASSERT_EQ(deliver_text(desktop, "echo hi", false), InsertOutcome{});
    EXPECT_EQ(desktop.text(terminal), "echo hi");
  }
}

TEST(Paste, APasteTheTargetNeverReadFailsAndLeavesTheTextOnTheClipboard) {
  // A terminal that takes Ctrl+V as a control character, while a clipboard
  // manager reads every new clipboard at once: neither is the target reading.
  SimDesktop desktop;
  const auto window = desktop.open_window("/usr/bin/some-terminal-of-its-own");
  desktop.set_paste_key(window, PasteKey::none);
  desktop.set_clipboard(kUserClipboard);
  desktop.after(5ms, [&] { desktop.read_clipboard_as(4242); });
  EXPECT_EQ(deliver_text(desktop, "hello", false), InsertOutcome::failed(std::string(kPasteNotTaken)));
  EXPECT_EQ(desktop.text(window), "");
  EXPECT_EQ(desktop.clipboard_content().at(0).second, "hello");
  std::chrono::milliseconds waited{0};
  for (auto sleep : desktop.sleeps()) waited += sleep;
  EXPECT_EQ(waited, 2000ms);
}

TEST(Paste, OnlyTheFocusedProgramsReadsAfterTheKeysAreThePaste) {
  // A clipboard manager reads every new clipboard at once or a while later,
  // in a program whose process nobody can tell (over TCP, or on a server
  // without X-Resource); a clipboard watcher on another connection of the
  // target's own process reads it a moment after it appears. Neither makes a
  // paste of a window that does not read, nor of no window at all.
  struct Reader {
    const char* name;
    bool in_target;
    std::chrono::milliseconds after;
  };
  const Reader readers[] = {{"a manager", false, 5ms},
                            {"a manager", false, 300ms},
                            {"a manager", false, 1500ms},
                            {"a watcher in the target", true, 5ms}};
  for (const bool window_pastes : {false, true}) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(fmt::format("pastes {}, {} after {} ms", window_pastes, reader.name, reader.after.count()));
      SimDesktop desktop;
      const auto window = desktop.open_window("/usr/bin/gedit");
      if (reader.in_target)
        desktop.set_other_connections(window);
      else
        desktop.hide_process(window);
      if (!window_pastes) desktop.set_paste_key(window, PasteKey::none);
      desktop.set_clipboard(kUserClipboard);
      const std::uint32_t reading = reader.in_target ? desktop.process_of(window) : 4242;
      desktop.after(reader.after, [&] { desktop.read_clipboard_as(reading); });
      const InsertOutcome outcome = deliver_text(desktop, "hello", false);
      if (window_pastes) {
        EXPECT_EQ(outcome, InsertOutcome{});
        EXPECT_EQ(desktop.text(window), "hello");
        EXPECT_EQ(desktop.clipboard_content(), kUserClipboard);
      } else {
        EXPECT_EQ(outcome, InsertOutcome::failed(std::string(kPasteNotTaken)));
        EXPECT_EQ(desktop.clipboard_content().at(0).second, "hello");
      }
    }
  }
  SimDesktop desktop;
  desktop.set_foreground(0);
  desktop.after(300ms, [&] { desktop.read_clipboard_as(4242); });
  EXPECT_EQ(deliver_text(desktop, "hello", false), InsertOutcome::failed(std::string(kPasteNotTaken)));
}

TEST(Paste, AReadStampedBeforeTheKeysIsNoPasteHoweverLateItComes) {
  // A clipboard watcher in the target's process asks with the time of the
  // change of owner it heard of; on a busy machine it may get to it after
  // the keys, and before the window's own paste, which carries a time not
  // earlier than the keys. A read stamped "now" (CurrentTime), as some
  // programs paste, is the paste when it follows the keys.
  struct Case {
    const char* name;
    bool stamped_when_placed;
    bool window_pastes;
    bool taken;
  };
  const Case cases[] = {{"stamped when placed, no paste", true, false, false},
                        {"stamped when placed, then the paste", true, true, true},
                        {"stamped now, no other paste", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDesktop desktop;
    const auto window = desktop.open_window("/usr/bin/gedit");
    desktop.set_other_connections(window);
    if (c.window_pastes)
      desktop.set_paste_delay(window, 400ms);
    else
      desktop.set_paste_key(window, PasteKey::none);
    desktop.set_clipboard(kUserClipboard);
    const auto placed = desktop.now();
    desktop.after(300ms, [&] {
      desktop.read_clipboard_as(desktop.process_of(window), c.stamped_when_placed ? std::optional(placed) : std::nullopt);
    });
    const InsertOutcome outcome = deliver_text(desktop, "hello", false);
    if (c.taken) {
      EXPECT_EQ(outcome, InsertOutcome{});
      EXPECT_EQ(desktop.clipboard_content(), kUserClipboard);
    } else {
      EXPECT_EQ(outcome, InsertOutcome::failed(std::string(kPasteNotTaken)));
      EXPECT_EQ(desktop.clipboard_content().at(0).second, "hello");
    }
    EXPECT_EQ(desktop.text(window), c.window_pastes ? "hello" : "");
  }
}

TEST(Paste, ABrowserKeepsTheTextUntilItsBusyPageHasPasted) {
  // The browser reads as the keys arrive; its page reads once more when it
  // gets to the paste, however late, or not within the limit.
  for (const auto page_reads_after : {700ms, 1150ms, 1850ms, 2600ms}) {
    SCOPED_TRACE(page_reads_after.count());
    SimDesktop desktop;
    const auto browser = desktop.open_window("/usr/lib/chromium/chromium");
    desktop.set_clipboard(kUserClipboard);
    std::string page_got;
    desktop.after(50ms + page_reads_after, [&] {
      desktop.read_clipboard_as(desktop.process_of(browser));
      page_got = desktop.clipboard_content().at(0).second;
    });
    const InsertOutcome outcome = deliver_text(desktop, "hello", false);
    desktop.advance(1s);
    EXPECT_EQ(page_got, "hello") << "never the user's clipboard";
    if (page_reads_after < 2000ms) {
      EXPECT_EQ(outcome, InsertOutcome{});
      EXPECT_EQ(desktop.clipboard_content(), kUserClipboard);
    } else {
      EXPECT_EQ(outcome, InsertOutcome::failed(std::string(kPasteNotTaken)));
      EXPECT_EQ(desktop.clipboard_content().at(0).second, "hello");
    }
  }
}

TEST(Paste, ChromiumGetsTheShortcutLettersByPositionWhereTheMapHasNoKeyForThem) {
  // Programs built on Chromium under names of their own (VS Code, Slack)
  // are known by Chromium's resource pack in their memory.
  struct Case {
    const char* program;
    const char* mapped;  // a file the program has mapped
    bool letters_in_map;  // false: a Persian-only map
    std::uint32_t letter_flags;
  };
  for (const Case& c : {Case{"/usr/lib/chromium/chromium", "", false, platform::kKeyScanCode},
                        Case{"/usr/lib/chromium/chromium", "", true, 0},
                        Case{"/usr/share/code/code", "chrome_100_percent.pak", false, platform::kKeyScanCode},
                        Case{"/usr/bin/falkon", "qtwebengine_resources.pak", false, 0},
                        Case{"/usr/bin/gedit", "", false, 0}}) {
    SCOPED_TRACE(std::string(c.program) + (c.letters_in_map ? " with" : " without") + " the letters");
    SimDesktop desktop;
    if (!c.letters_in_map) {
      desktop.remove_key(platform::kVkV);
      desktop.remove_key(platform::kVkZ);
    }
    const auto window = desktop.open_window(c.program);
    if (*c.mapped) desktop.map_file(window, c.mapped);
    (void)deliver_text(desktop, "hello", false);
    ASSERT_TRUE(send_undo(desktop));
    const auto calls = desktop.input_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<KeyInput>{{platform::kVkControl, 0x1D, 0},
                                               {platform::kVkV, 0x2F, c.letter_flags},
                                               {platform::kVkV, 0x2F, c.letter_flags | platform::kKeyUp},
                                               {platform::kVkControl, 0x1D, platform::kKeyUp}}));
    EXPECT_EQ(calls[1][1], (KeyInput{platform::kVkZ, 0x2C, c.letter_flags}));
  }
}

TEST(Paste, ASlowTargetStillGetsTheDictationNotTheUsersClipboard) {
  // Chromium on a Persian-only map gets the key at V's position, which
  // brings its page's read alone: that one read is the paste.
  for (const auto& [program, letters_in_map] : {std::pair{"/usr/bin/gedit", true}, {"/usr/lib/chromium/chromium", false}}) {
    SCOPED_TRACE(program);
    SimDesktop desktop;
    if (!letters_in_map) desktop.remove_key(platform::kVkV);
    const auto window = desktop.open_window(program);
    desktop.set_paste_delay(window, 700ms);
    desktop.set_clipboard(kUserClipboard);
    ASSERT_EQ(deliver_text(desktop, "hello", false), InsertOutcome{});
    EXPECT_EQ(desktop.text(window), "hello");
    EXPECT_EQ(desktop.clipboard_content(), kUserClipboard);
  }
}

TEST(Paste, ContentChangedMeanwhileOrTooLargeIsNotRestored) {
  // Another program copies while the target reads, or holds the clipboard
  // open as the restore comes and copies before it lets go.
  for (const bool held_open : {false, true}) {
    SCOPED_TRACE(held_open);
    SimDesktop desktop;
    desktop.open_window("/usr/bin/gedit");
    desktop.set_clipboard(kUserClipboard);
    const SimDesktop::Content theirs{{std::string(kTextFormat), "copied meanwhile"}};
    if (held_open) desktop.after(50ms, [&] { desktop.set_clipboard_locked(true); });
    desktop.after(held_open ? 150ms : 50ms, [&] {
      desktop.set_clipboard(theirs);
      desktop.set_clipboard_locked(false);
    });
    ASSERT_EQ(deliver_text(desktop, "hello", false), InsertOutcome{});
    EXPECT_EQ(desktop.clipboard_content(), theirs);
  }
  {
    SimDesktop desktop;
    const auto window = desktop.open_window("/usr/bin/gedit");
    desktop.set_clipboard({{"text/html", std::string(20 << 20, 'h')}, {"image/png", std::string(20 << 20, 'p')}});
    ASSERT_EQ(deliver_text(desktop, "hello", false), InsertOutcome{});
    EXPECT_EQ(desktop.text(window), "hello");
    EXPECT_TRUE(desktop.clipboard_content().empty()) << "nothing was saved, so nothing comes back";
  }
}

TEST(Paste, TheClipboardReadAheadIsUsedWhileTheClipboardStillHasIt) {
  struct Case {
    const char* name;
    SimDesktop::Content users;                  // the clipboard when the key went down
    std::optional<SimDesktop::Content> copied;  // copied while the key is held
    SimDesktop::Content restored;
  };
  const SimDesktop::Content large{{"image/png", std::string(40 << 20, 'p')}};
  const SimDesktop::Content copied{{std::string(kTextFormat), "copied while dictating"}};
  for (const Case& c : {Case{"unchanged", kUserClipboard, std::nullopt, kUserClipboard},
                        Case{"copied over", kUserClipboard, copied, copied},
                        Case{"too large to keep", large, std::nullopt, {}}}) {
    SCOPED_TRACE(c.name);
    SimDesktop desktop;
    const auto window = desktop.open_window("/usr/bin/gedit");
    desktop.set_clipboard(c.users);
    ClipboardReadAhead ahead;
    ahead.expect();
    ahead.read(desktop);
    const int read_ahead = desktop.clipboard_format_reads();
    if (c.copied) desktop.set_clipboard(*c.copied);
    ASSERT_EQ(deliver_text(desktop, "hello", false, {}, &ahead), InsertOutcome{});
    EXPECT_EQ(desktop.text(window), "hello");
    EXPECT_EQ(desktop.clipboard_content(), c.restored);
    if (!c.copied) {
      EXPECT_EQ(desktop.clipboard_format_reads(), read_ahead) << "not read again after the release";
    }
    EXPECT_FALSE(ahead.take_current(desktop)) << "taken by the paste";
  }
}

TEST(Paste, LockedClipboardGivesUpAfterTwentyAttemptsEach) {
  SimDesktop desktop;
  desktop.open_window("/usr/bin/gedit");
  desktop.set_clipboard_locked(true);
  EXPECT_EQ(deliver_text(desktop, "hello", false), InsertOutcome::failed("The clipboard is in use by another program."));
  EXPECT_EQ(desktop.clipboard_open_attempts(), 40);
  EXPECT_EQ(desktop.sleeps(), std::vector<std::chrono::milliseconds>(40, 15ms));
  EXPECT_TRUE(desktop.input_calls().empty());
}

TEST(Paste, RefusedKeystrokesLeaveTheTextOnTheClipboard) {
  SimDesktop desktop;
  desktop.open_window("/usr/bin/gedit");
  desktop.set_clipboard(kUserClipboard);
  desktop.accept_next_input_only(2);
  EXPECT_EQ(deliver_text(desktop, "hello", false), InsertOutcome::failed("The desktop accepted only 2 of 4 keystrokes."));
  EXPECT_EQ(desktop.clipboard_content().at(0).second, "hello");
}

TEST(Elevation, ElevatedTargetsGetNoKeystrokes) {
  SimDesktop desktop;
  const auto window = desktop.open_window("/usr/bin/gedit");
  desktop.set_clipboard(kUserClipboard);
  desktop.set_elevation(window, Elevation::yes);

  EXPECT_EQ(deliver_text(desktop, "hello", true), InsertOutcome{Kind::elevated});
  EXPECT_EQ(desktop.clipboard_content(), kUserClipboard);

  EXPECT_EQ(deliver_text(desktop, "hello", false), InsertOutcome{Kind::elevated});
  EXPECT_EQ(desktop.clipboard_content(), (SimDesktop::Content{{std::string(kTextFormat), "hello"}}))
      << "left for the user to paste, without the secret hint";
  EXPECT_TRUE(desktop.input_calls().empty());
  EXPECT_EQ(desktop.text(window), "");
}

TEST(Elevation, UnknownOrUnopenableCountsAsElevatedUnlessWeAreElevated) {
  SimDesktop desktop;
  const auto window = desktop.open_window("/usr/bin/gedit");
  desktop.set_elevation(window, Elevation::unknown);
  EXPECT_EQ(deliver_text(desktop, "a", true).kind, Kind::elevated);
  desktop.set_elevation(window, Elevation::no);
  desktop.make_unopenable(window);
  EXPECT_EQ(deliver_text(desktop, "a", true).kind, Kind::elevated);
  desktop.set_own_elevation(Elevation::yes);
  EXPECT_EQ(deliver_text(desktop, "a", true).kind, Kind::inserted);
  EXPECT_EQ(desktop.text(window), "a");
}

TEST(Undo, CtrlZTakesThePasteBack) {
  SimDesktop desktop;
  const auto window = desktop.open_window("/usr/bin/gedit");
  ASSERT_EQ(deliver_text(desktop, "x", true), InsertOutcome{});
  ASSERT_EQ(deliver_text(desktop, "two words", false), InsertOutcome{});
  ASSERT_TRUE(send_undo(desktop));
  EXPECT_EQ(desktop.text(window), "x");
  desktop.accept_next_input_only(3);
  EXPECT_EQ(send_undo(desktop), std::unexpected(std::string("The desktop accepted only 3 of 4 keystrokes.")));
}

TEST(InsertOutcomeForms, JsonAndLogForms) {
  EXPECT_EQ(json::dump_compact(insert_outcome_json({Kind::inserted})), R"({"kind":"inserted"})");
  EXPECT_EQ(json::dump_compact(insert_outcome_json({Kind::empty})), R"({"kind":"empty"})");
  const InsertOutcome failed = InsertOutcome::failed("Say \"hi\"\n");
  EXPECT_EQ(json::dump_compact(insert_outcome_json(failed)), R"({"kind":"failed","message":"Say \"hi\"\n"})");
  EXPECT_EQ(debug_form(failed), R"(Failed { message: "Say \"hi\"\n" })");
  EXPECT_EQ(debug_form({Kind::elevated}), "Elevated");
}

TEST(InsertOutcomeForms, QuotedTextEscapesEveryControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb\x01\x7f", R"("a\tb\u{1}\u{7f}")"},
      {"\u0080|\u0085|\u009f", R"("\u{80}|\u{85}|\u{9f}")"},
      // Printable neighbours and Persian text stay as they are.
      {"\u00a0\u00e9 \u0633\u0644\u0627\u0645", "\"\u00a0\u00e9 \u0633\u0644\u0627\u0645\""},
      {"end\xc2", "\"end\xc2\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << quoted;
}

}  // namespace
}  // namespace qm
