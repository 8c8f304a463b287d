// Delivery on a real X11 desktop (Xvfb + openbox): focus, typing through
// XTest, pasting through the CLIPBOARD selection with the user's clipboard
// saved and restored, into a GTK text window.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <unicode/unistr.h>

#include "apps.hpp"
#include "delivery.hpp"
#include "platform/input.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "platform/sim/recording_events.hpp"
#include "x11_support.hpp"
// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include "support/keyboard_taker.hpp"
#include "support/log_capture.hpp"
#include "support/persian_texts.hpp"

namespace qm {

void PrintTo(const InsertOutcome& outcome, std::ostream* out) { *out << debug_form(outcome); }

namespace {

using namespace std::chrono_literals;
using platform::Desktop;
using platform::x11::X11Clipboard;
using test::eventually;
using test::KeymapChange;
using test::other_program_copies;
using test::run_output;
using test::spawn;
using test::stop;
using test::TextWindow;

// More different characters than the spare keycodes of the test desktop
// hold, on both of their levels.
const std::string kManyCharacters =
    "\u0627\u0628\u067E\u062A\u062B\u062C\u0686\u062D\u062E\u062F \u0630\u0631\u0632\u0698\u0633\u0634\u0635\u0636 "
    "\u0637\u0638\u0639\u063A\u0641\u0642\u06A9\u06AF \u0644\u0645\u0646\u0648\u0647\u06CC\n"
    "\u06F0\u06F1\u06F2\u06F3\u06F4\u06F5\u06F6\u06F7\u06F8\u06F9 \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 "
    "Draft test \u0622\u060C \u061F";
// A short dictation: most spare keycodes get one character, a Latin word too.
const std::string kShortDictation =
    "\u0633\u0644\u0627\u0645 \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u06F1\u06F2\u06F3 test\n"
    "\u062E\u062F\u0627\u062D\u0627\u0641\u0638";

std::string binary_blob(std::size_t size) {
  std::string blob(size, '\0');
  for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<char>((i * 7919) % 251);
  return blob;
}

// Asks for the clipboard's formats at every change of its owner, at once,
// as a clipboard history does, or for its text, as a browser or a clipboard
// sync tool does. Changes may come faster than the answers (a paste's
// restore and the next paste's text): each request has a property of its
// own for its answer.
class OwnerWatcher {
 public:
  explicit OwnerWatcher(const char* target = "TARGETS") : display_(XOpenDisplay(nullptr)) {
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    target_ = XInternAtom(display_, target, False);
    const test::OwnerChanges changes = test::hear_owner_changes(display_, clipboard_);
    window_ = changes.window;
    fixes_base_ = changes.event_base;
    thread_ = std::thread([this] { watch(); });
  }
  ~OwnerWatcher() {
    stopping_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  // The formats offered at each change, or the text (as a list of one); an
  // empty list for a refused request.
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void watch() {
    while (!stopping_) {
      if (!XPending(display_)) {
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == fixes_base_ + XFixesSelectionNotify) {
        const Atom property = XInternAtom(display_, fmt::format("QM_WATCHED_{}", ++requests_).c_str(), False);
        XConvertSelection(display_, clipboard_, target_, property, window_, CurrentTime);
      } else if (event.type == SelectionNotify) {
        std::vector<std::string> names;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (event.xselection.property != None &&
            XGetWindowProperty(display_, window_, event.xselection.property, 0, 1024, True, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success && data) {
          for (unsigned long i = 0; type == XA_ATOM && i < count; ++i) {
            char* name = XGetAtomName(display_, reinterpret_cast<Atom*>(data)[i]);
            names.emplace_back(name);
            XFree(name);
          }
          if (type != XA_ATOM && format == 8) names.emplace_back(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(names));
      }
    }
  }

  Display* display_;
  Window window_ = None;
  Atom clipboard_ = None, target_ = None;
  int requests_ = 0;
  int fixes_base_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::vector<std::string>> seen_;
  std::thread thread_;
};

bool offers(const std::vector<std::string>& formats, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(formats.begin(), formats.end(), w) != formats.end();
  });
}

// The key presses that the input hook takes for the user's, with test input
// counting as real: every press that this process did not send itself.
class UsersPresses {
 public:
  UsersPresses()
      : hooks_(platform::make_desktop_input_hooks(platform::InputHookOptions{.injected_counts_as_real = true})),
        display_(XOpenDisplay(nullptr)) {
    EXPECT_TRUE(hooks_->install_keyboard_hook([this](const platform::KeyRecord& record) {
      if (record.message == platform::KeyMessage::key_down && !record.injected) ++count_;
      return platform::HookVerdict::pass_on;
    }));
    std::thread([hooks = hooks_] { hooks->run_message_loop(); }).detach();
  }
  ~UsersPresses() { XCloseDisplay(display_); }

  // Presses Ctrl as the user would, and waits until the hook has seen it and
  // so every press before it: the user's presses counted until then.
  int count_after_a_press_of_the_users() {
    const int before = count_;
    const KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_R);
    XTestFakeKeyEvent(display_, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(display_, ctrl, False, CurrentTime);
    XSync(display_, False);
    eventually([&] { return count_ > before; });
    return count_;
  }

 private:
  std::shared_ptr<platform::InputHooks> hooks_;
  Display* display_;
  std::atomic<int> count_{0};
};

// Typing stopped on its way: the window got the text's first part, the
// clipboard holds exactly the rest.
void expect_a_part_typed_and_the_rest_on_the_clipboard(const TextWindow& window, const std::string& text) {
  std::string typed;
  EXPECT_TRUE(eventually([&] {
    typed = window.text();
    return typed + run_output("xclip -selection clipboard -o -t UTF8_STRING") == text;
  }, 20s)) << typed;
  EXPECT_FALSE(typed.empty());
}

// Nothing of the text is lost: what the program gets in the end is the
// text's beginning, the clipboard holds the text from where the program
// was last seen to read, and the two meet or overlap. Returns what the
// clipboard holds.
std::string expect_nothing_lost(const TextWindow& window, const std::string& text) {
  std::string typed, rest;
  // The keys that went out arrive once the program gets to them.
  EXPECT_TRUE(eventually([&] {
    typed = window.text();
    rest = run_output("xclip -selection clipboard -o -t UTF8_STRING");
    return !typed.empty() && text.starts_with(typed) && text.ends_with(rest) && typed.size() + rest.size() >= text.size();
  }, 20s)) << typed << " | " << rest;
  return rest;
}

// Typing stopped for `why` where the program had not been seen to take
// every key: nothing is lost, and the outcome says what is on the
// clipboard, and that the two may overlap.
void expect_the_text_typed_or_on_the_clipboard(const TextWindow& window, const std::string& text,
                                               const InsertOutcome& outcome, std::string_view why) {
  const std::string rest = expect_nothing_lost(window, text);
  EXPECT_EQ(outcome, InsertOutcome::failed(fmt::format("{} {} {}", why, rest == text ? kTextOnClipboard : kRestOnClipboard,
                                                       kStartMayHaveArrived)));
}

// Another program on the desktop: it sees the keyboard map change (from
// its making on), and presses keys and switches groups as programs do,
// through the test extension.
class OtherProgram {
 public:
  OtherProgram() : display_(XOpenDisplay(nullptr)) {
    int error = 0, major = XkbMajorVersion, minor = XkbMinorVersion, opcode = 0;
    XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor);
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(display_, False);
  }
  ~OtherProgram() { XCloseDisplay(display_); }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  Display* display() const { return display_; }
  // Waits until the map has changed `count` times in all, unless `done`
  // comes first; whether it has.
  bool saw_map_changes(int count, const std::atomic<bool>& done) {
    while (seen_ < count && !done) {
      while (XPending(display_) && seen_ < count) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == xkb_event_) ++seen_;
      }
      std::this_thread::sleep_for(1ms);
    }
    return seen_ >= count;
  }
  void key(KeySym symbol, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  // Alt+Shift, pressed and let go of as a person does.
  void alt_shift() {
    for (const auto& [symbol, down] : {std::pair{XK_Alt_L, true}, {XK_Shift_L, true}, {XK_Shift_L, false}, {XK_Alt_L, false}}) {
      key(symbol, down);
      std::this_thread::sleep_for(30ms);
    }
  }
  void lock_group(int group) {
    XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
    XSync(display_, False);
  }
  // Locks the first two groups in turn until `done`, from two connections.
  void lock_groups_in_turn(const std::atomic<bool>& done) {
    std::thread second([&] {
      OtherProgram other;
      for (int group = 0; !done; group = 1 - group) other.lock_group(group);
    });
    for (int group = 1; !done; group = 1 - group) lock_group(group);
    second.join();
  }

 private:
  Display* display_;
  int xkb_event_ = 0;
  int seen_ = 0;
};

class X11Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = platform::x11::open_x11_delivery_desktop();
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
  }
  std::unique_ptr<Desktop> desktop;
};

TEST_F(X11Delivery, ReadsTheFocusedWindowFromTheServer) {
  TextWindow window(*desktop, "Draft \u2014 Notes");
  ASSERT_TRUE(window.focused());
  const FocusedApp app = read_focused_app(*desktop);
  EXPECT_EQ(app.exe, "qm_text_window");
  EXPECT_EQ(app.title, std::nullopt) << "not a browser";
  EXPECT_NE(app.focus, 0u);
  EXPECT_EQ(desktop->window_title(app.window), "Draft \u2014 Notes");
  EXPECT_EQ(desktop->process_elevation(static_cast<std::uint32_t>(window.pid())), platform::Elevation::no);
  EXPECT_EQ(deliver_text(*desktop, "x", true), InsertOutcome{});
}

// With no window holding the keyboard focus (the desktop's alone, or one
// closed a moment ago) typed keys would be lost: nothing is typed, and the
// text is on the clipboard.
TEST_F(X11Delivery, TypingWithNoWindowOfTheFocusLeavesTheTextOnTheClipboard) {
  ASSERT_EQ(desktop->foreground_window(), 0u);
  const std::string text = "\u0633\u0644\u0627\u0645 test";
  EXPECT_EQ(deliver_text(*desktop, text, true), InsertOutcome::failed(fmt::format("{} {}", kNoWindow, kTextOnClipboard)));
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), text);
}

TEST_F(X11Delivery, AKeyboardHeldByAnotherProgramIsSeen) {
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  EXPECT_FALSE(desktop->keyboard_held_elsewhere());
  {
    test::KeyboardTaker locker;
    ASSERT_TRUE(locker.holds());
    EXPECT_TRUE(desktop->keyboard_held_elsewhere());
  }
  EXPECT_FALSE(desktop->keyboard_held_elsewhere());
  // Asking never took the focus from the window.
  ASSERT_EQ(deliver_text(*desktop, "x", true), InsertOutcome{});
  EXPECT_TRUE(window.shows("x")) << window.text();
}

// The hold tells of the user's presses since the watch began, up to the
// hold itself, however late the input hooks would count them: those of
// the user's own keyboard, not a program's (xdotool's) nor our own keys.
TEST_F(X11Delivery, TheHoldTellsOfTheUsersPressesSinceTheWatchBegan) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool seen;
  };
  test::UsersKeyboard users;
  OtherProgram program;
  const platform::KeyInput shift{platform::kVkShift, 0, 0};
  const platform::KeyInput shift_up{platform::kVkShift, 0, platform::kKeyUp};
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a key of the user's keyboard",
       [&] {
         users.press(XK_Shift_R);
         users.release(XK_Shift_R);
       },
       true},
      {"a program's key",
       [&] {
         program.key(XK_Shift_R, true);
         program.key(XK_Shift_R, false);
       },
       false},
      {"our own keys", [&] { desktop->send_input(std::array{shift, shift_up}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->watch_user_input();
    c.meanwhile();
    EXPECT_EQ(desktop->hold_user_input(), c.seen);
    desktop->let_user_input_go();
  }
}

// A map without z and v and with a single spare keycode: a rewrite's undo
// and paste need that keycode one after the other. While the input is held
// the program cannot read the map that the undo changed, so the keycode is
// not bound to v until the hold ends: the paste fails and the improved text
// stays on the clipboard, rather than the undo key coming out as a paste.
TEST_F(X11Delivery, AKeyPressedWhileTheInputIsHeldIsNotBoundAgain) {
  KeymapChange keymap;
  keymap.replace(XK_z, XK_F20);
  keymap.replace(XK_v, XK_F21);
  const std::vector<int> empty = keymap.empty_keycodes();
  ASSERT_FALSE(empty.empty());
  for (int code : std::vector(empty.begin() + 1, empty.end())) keymap.change_row(code, {XK_VoidSymbol});
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  platform::sim::RecordingEventSink events;
  const auto runtime = make_runtime(1, 1);
  const ImproveJob job =
      test::paste_for_rewrite(std::shared_ptr<DeliveryContext>(new DeliveryContext{events, *desktop, *runtime}), "two words");
  ASSERT_TRUE(window.shows("two words")) << window.text();
  ImproveReport report(events, job.dictation_id);
  replace_with_improved_text(job, "Two words.", 1.0, report);
  EXPECT_TRUE(window.shows("")) << window.text();
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), "Two words.");
  EXPECT_EQ(events.payloads("improve"), std::vector<std::string>{R"({"kind":"unchanged","id":1})"});
}

TEST_F(X11Delivery, TypesPersianWithZeroWidthNonJoinerDigitsAndLineBreaks) {
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  std::string text;
  const std::string line = "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u06F1\u06F2\u06F3 \u06A9\u062A\u0627\u0628 \u067E\u0698\u0648\u0647\u0634\u06AF\u0627\u0647\u060C \u0633\u0644\u0627\u0645!";
  while (text.size() < 360) text += line + "\r\n";
  text += "\U0001F600 end";
  ASSERT_EQ(deliver_text(*desktop, text, true), InsertOutcome{});
  EXPECT_TRUE(window.shows(normalize_line_breaks(text))) << window.text();
}

// More different characters than spare keycodes, and more than they hold
// with a second character on their Shift level, so that the map changes
// while typing; with the locks on, another group in effect, or no Shift key.
// Every press of ours, Shift too, is known to the input hook as ours.
TEST_F(X11Delivery, TypesManyDifferentCharactersExactlyInEveryKeyboardState) {
  const std::string& text = kManyCharacters;
  struct State {
    const char* name;
    std::function<void(KeymapChange&)> set;
  };
  const State states[] = {
      {"as the map starts", [](KeymapChange&) {}},
      {"Caps Lock on", [](KeymapChange& keymap) { keymap.lock_modifier(XK_Caps_Lock); }},
      {"Num Lock on", [](KeymapChange& keymap) { keymap.lock_modifier(XK_Num_Lock); }},
      {"us,ir with the Persian group",
       [](KeymapChange& keymap) {
         keymap.change_row(keymap.keycode(XK_v), {XK_v, XK_V, XK_Arabic_ra, XK_Arabic_ra});
         keymap.change_row(keymap.keycode(XK_z), {XK_z, XK_Z, XK_Arabic_zain, XK_Arabic_zain});
         keymap.lock_group(1);
       }},
      {"no Shift key",
       [](KeymapChange& keymap) {
         keymap.replace(XK_Shift_L, XK_VoidSymbol);
         keymap.replace(XK_Shift_R, XK_VoidSymbol);
       }},
  };
  UsersPresses users;
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    KeymapChange keymap;
    state.set(keymap);
    TextWindow window(*desktop);
    ASSERT_TRUE(window.focused());
    const int users_before = users.count_after_a_press_of_the_users();
    ASSERT_EQ(deliver_text(*desktop, text, true), InsertOutcome{});
    EXPECT_TRUE(window.shows(text)) << window.text();
    EXPECT_EQ(keymap.keys_down(), 0);
    EXPECT_EQ(users.count_after_a_press_of_the_users(), users_before + 1) << "a press of ours taken for the user's";
    EXPECT_EQ(platform::own_key_presses_pending, 0) << "a press of the user's would be taken for ours";
  }
}

// Locks, and modifiers that the user still holds from the dictation's
// end, change nothing that is typed, pasted or undone: a short dictation,
// whose letters sit alone on their keycodes (GTK capitalizes such a key
// under Caps Lock whatever its type), typed after a first one whose
// bindings are still in place, then a paste and its undo. Every lock and
// held key is as the user had it afterwards, and when the user lets go
// (a Shift let go of alone would unlock Shift Lock; the dictation key's
// release came between).
TEST_F(X11Delivery, LocksAndHeldModifiersChangeNothingThatIsTypedOrPasted) {
  struct State {
    const char* name;
    std::vector<KeySym> locks;  // the modifiers their keys lock
    std::vector<KeySym> held;
  };
  const State states[] = {
      {"Caps Lock", {XK_Caps_Lock}, {}},
      {"Shift Lock", {XK_Shift_L}, {}},
      {"Shift held", {}, {XK_Shift_R}},
      {"Ctrl held", {}, {XK_Control_L}},
      {"Alt and AltGr held", {}, {XK_Alt_L, XK_ISO_Level3_Shift}},
      {"Shift Lock with Ctrl held", {XK_Shift_L}, {XK_Control_L}},
      {"Shift Lock with Shift held", {XK_Shift_L}, {XK_Shift_R}},
  };
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  ASSERT_EQ(deliver_text(*desktop, kShortDictation, true), InsertOutcome{});
  std::string expected = kShortDictation;
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    KeymapChange keymap;
    test::UsersKeyboard users;
    for (KeySym lock : state.locks) keymap.lock_modifier(lock);
    users.press(XK_Control_R);
    for (KeySym key : state.held) users.press(key);
    users.release(XK_Control_R);
    const unsigned locked = keymap.locked_modifiers();
    const std::string typed = " Test " + kShortDictation + " TEST test";
    ASSERT_EQ(deliver_text(*desktop, typed, true), InsertOutcome{});
    expected += typed;
    EXPECT_TRUE(window.shows(expected)) << window.text();
    ASSERT_EQ(deliver_text(*desktop, " pasted", false), InsertOutcome{});
    EXPECT_TRUE(window.shows(expected + " pasted")) << window.text();
    ASSERT_TRUE(send_undo(*desktop));
    EXPECT_TRUE(window.shows(expected)) << window.text();
    EXPECT_EQ(keymap.locked_modifiers(), locked);
    for (KeySym key : state.held) EXPECT_TRUE(users.down(key)) << XKeysymToString(key);
    EXPECT_EQ(keymap.keys_down(), static_cast<int>(state.held.size()));
    for (KeySym key : state.held) users.release(key);
    EXPECT_EQ(keymap.locked_modifiers(), locked);
  }
}

// A held key comes back only while the user still holds it: one let go of
// during the typing stays up. A key pressed back and let go of later does
// not swallow our next press of it (here Shift, for the second level of
// spare keycodes).
TEST_F(X11Delivery, AHeldKeyLetGoOfDuringTypingStaysUp) {
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  KeymapChange keymap;
  test::UsersKeyboard users;
  users.press(XK_Shift_L);
  users.press(XK_Control_R);
  const std::string first = "\u0633\u0644\u0627\u0645 ";
  std::vector<platform::KeyInput> records;
  for (char16_t unit : utf16_units(first)) {
    records.push_back({0, unit, platform::kKeyUnicode});
    records.push_back({0, unit, platform::kKeyUnicode | platform::kKeyUp});
  }
  desktop->begin_typing(records);
  ASSERT_EQ(desktop->send_input(records), records.size());
  users.release(XK_Control_R);
  (void)desktop->end_typing();
  EXPECT_TRUE(users.down(XK_Shift_L));
  EXPECT_FALSE(users.down(XK_Control_R));
  users.release(XK_Shift_L);
  ASSERT_EQ(deliver_text(*desktop, kManyCharacters, true), InsertOutcome{});
  EXPECT_TRUE(window.shows(first + kManyCharacters)) << window.text();
  EXPECT_EQ(keymap.keys_down(), 0);
}

// A click into another window during typing: nothing reaches it; the window
// typing began in keeps what it got and only the rest is on the clipboard.
TEST_F(X11Delivery, TypingStopsWhereAClickMovesTheFocus) {
  TextWindow other(*desktop, "Other");
  ASSERT_TRUE(other.focused());
  const platform::WindowId other_window = desktop->foreground_window();
  TextWindow window(*desktop, "Busy", 25ms);
  ASSERT_TRUE(window.focused());
  std::thread user([&] {
    eventually([&] { return !window.text().empty(); }, 20s);
    (void)run_output(fmt::format("xdotool mousemove --window {} 100 100 click 1", other_window));
  });
  const InsertOutcome outcome = deliver_text(*desktop, test::kPersianWide200, true);
  user.join();
  EXPECT_EQ(outcome, InsertOutcome::failed(fmt::format("{} {}", kFocusMoved, kRestOnClipboard)));
  expect_a_part_typed_and_the_rest_on_the_clipboard(window, test::kPersianWide200);
  EXPECT_EQ(other.text(), "");
}

// Another program replaces the keyboard map while we type, as our first
// binding lands and as a later one does: a new layout loaded (us to ir and
// back, as a switch of input source does), or the keycodes we bound emptied
// at once. A program reads a key with the map it has when it gets to it, so
// typing goes on only while the map is ours: the text arrives exactly, or
// typing stops, says so and leaves the rest on the clipboard. Either way no
// binding of ours outlives it.
TEST_F(X11Delivery, AMapReplacedDuringTypingStopsItAndSaysSo) {
  struct Case {
    const char* from;
    const char* to;  // none: our keycodes emptied
    int our_changes;  // map changes of ours seen before the replacement; 0: once letters arrive
  };
  // On ir, whose map has most Persian letters, typing may bind none.
  const Case cases[] = {{"us", "ir", 1}, {"us", "ir", 2}, {"ir", "us", 0}, {"us", nullptr, 1}, {"us", nullptr, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {} after {} changes of ours", c.from, c.to ? c.to : "emptied", c.our_changes));
    KeymapChange keymap;
    std::vector<int> empty_in_the_new_map;
    {
      test::LayoutChange probe(c.to ? c.to : c.from);
      empty_in_the_new_map = keymap.empty_keycodes();
    }
    test::LayoutChange before(c.from);
    std::optional<test::LayoutChange> after;
    TextWindow window(*desktop);
    ASSERT_TRUE(window.focused());
    std::atomic<bool> typed{false};
    bool replaced = false;
    OtherProgram program;
    std::thread other([&] {
      if (c.our_changes == 0) eventually([&] { return typed || !window.text().empty(); }, 20s);
      if (!program.saw_map_changes(c.our_changes, typed)) return;
      if (c.to) {
        after.emplace(c.to);
        replaced = true;
        return;
      }
      Display* display = program.display();
      int min = 0, max = 0, per_code = 0;
      XDisplayKeycodes(display, &min, &max);
      KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per_code);
      for (int code = min; code <= max; ++code) {
        const KeySym* row = syms + (code - min) * per_code;
        if (std::none_of(row, row + per_code, [](KeySym s) { return s >= 0x01000100 && s <= 0x0110FFFF; })) continue;
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(display, code, 1, &none, 1);
        replaced = true;
      }
      XFree(syms);
      XSync(display, False);
    });
    const InsertOutcome outcome = deliver_text(*desktop, test::kPersianWide200, true);
    typed = true;
    other.join();
    EXPECT_TRUE(replaced) << "the map was not replaced during typing";
    if (outcome == InsertOutcome{}) {
      EXPECT_TRUE(window.shows(test::kPersianWide200)) << window.text();
    } else {
      // What the program took before the replacement came out right; what
      // it was not seen to take before it is on the clipboard.
      const std::string rest = run_output("xclip -selection clipboard -o -t UTF8_STRING");
      const std::string which(rest == test::kPersianWide200 ? kTextOnClipboard : kRestOnClipboard);
      EXPECT_TRUE(outcome == InsertOutcome::failed(fmt::format("{} {}", kLayoutChanged, which)) ||
                  outcome == InsertOutcome::failed(fmt::format("{} {} {}", kLayoutChanged, which, kStartMayHaveArrived)))
          << debug_form(outcome);
      EXPECT_FALSE(rest.empty());
      EXPECT_TRUE(test::kPersianWide200.ends_with(rest)) << rest;
      const std::string taken = test::kPersianWide200.substr(0, test::kPersianWide200.size() - rest.size());
      EXPECT_TRUE(eventually([&] { return window.text().starts_with(taken); })) << window.text();
    }
    EXPECT_TRUE(eventually([&] { return keymap.empty_keycodes() == empty_in_the_new_map; }));
  }
}

// Another program switches the keyboard group while we type (us,ir with
// the Persian group in use): by Alt+Shift, as a person or xdotool does, by
// locking the other group, as a layout switcher does, or by locking the
// groups in turn for as long as we type, so that switches fall between
// batches of keys and between any two looks at the keyboard. The text
// still comes out exactly, in the keys of the group in use as each goes out
// (the Persian digits are keys of the Persian group), and the last switch
// stays, with no key left down.
TEST_F(X11Delivery, AGroupSwitchedDuringTypingLeavesTheTextExactAndTheSwitchInPlace) {
  struct Case {
    const char* name;
    std::function<void(OtherProgram&, const std::atomic<bool>& typed)> switch_group;
    int copies;  // of the 200 characters typed: for switches in turn, enough batches of keys
  };
  const Case cases[] = {{"Alt+Shift", [](OtherProgram& program, const auto&) { program.alt_shift(); }, 1},
                        {"the other group locked", [](OtherProgram& program, const auto&) { program.lock_group(0); }, 1},
                        {"the groups locked in turn",
                         [](OtherProgram& program, const std::atomic<bool>& typed) {
                           program.lock_groups_in_turn(typed);
                           program.lock_group(0);
                         },
                         3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (int i = 0; i < c.copies; ++i) text += test::kPersianWide200;
    text += " Draft test \u06F1\u06F2\u06F3";
    test::LayoutChange layout("-layout us,ir -option grp:alt_shift_toggle");
    KeymapChange keymap;
    keymap.lock_group(1);
    TextWindow window(*desktop);
    ASSERT_TRUE(window.focused());
    std::atomic<bool> typed{false};
    OtherProgram program;
    // After our first binding: the letters of the Persian group are typed
    // by their keys, the others need keycodes bound.
    std::thread other([&] {
      if (program.saw_map_changes(1, typed)) c.switch_group(program, typed);
    });
    const InsertOutcome outcome = deliver_text(*desktop, text, true);
    typed = true;
    other.join();
    EXPECT_EQ(outcome, InsertOutcome{});
    EXPECT_TRUE(window.shows(text)) << window.text();
    EXPECT_EQ(keymap.locked_group(), 0) << "the switch was undone";
    EXPECT_EQ(keymap.keys_down(), 0);
  }
}

// Keys that another program holds (an on-screen keyboard's Shift,
// xdotool's keydown) are let go of for typing, and come back only while
// that program still holds them; keys it presses and lets go of during
// typing act as pressed and are not pressed back. The text arrives
// exactly either way.
TEST_F(X11Delivery, KeysOfOtherProgramsComeBackOnlyWhileTheyHoldThem) {
  struct Case {
    const char* name;
    std::vector<KeySym> held_before;
    std::function<void(OtherProgram&)> during;
    std::vector<KeySym> down_after;
  };
  const Case cases[] = {
      {"Alt held, then let go of", {XK_Alt_L}, [](OtherProgram& p) { p.key(XK_Alt_L, false); }, {}},
      {"Shift held throughout", {XK_Shift_L}, [](OtherProgram&) {}, {XK_Shift_L}},
      {"Alt+Shift pressed and let go of", {}, [](OtherProgram& p) { p.alt_shift(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeymapChange keymap;
    TextWindow window(*desktop);
    ASSERT_TRUE(window.focused());
    OtherProgram program;
    for (KeySym key : c.held_before) program.key(key, true);
    std::atomic<bool> typed{false};
    std::thread other([&] {
      if (program.saw_map_changes(1, typed)) c.during(program);
    });
    const InsertOutcome outcome = deliver_text(*desktop, test::kPersianWide200, true);
    typed = true;
    other.join();
    EXPECT_EQ(outcome, InsertOutcome{});
    EXPECT_TRUE(window.shows(test::kPersianWide200)) << window.text();
    test::UsersKeyboard seen;
    for (KeySym key : {XK_Alt_L, XK_Shift_L}) {
      const bool expected = std::find(c.down_after.begin(), c.down_after.end(), key) != c.down_after.end();
      EXPECT_EQ(seen.down(key), expected) << XKeysymToString(key);
    }
    EXPECT_EQ(keymap.keys_down(), static_cast<int>(c.down_after.size()));
    for (KeySym key : c.down_after) program.key(key, false);
  }
}

// The program is asked to end (SIGTERM from a session, SIGINT from Ctrl+C,
// SIGHUP from a terminal closed) while it types, with Caps Lock on and Shift
// held: it ends as Quit ends it. Typing stops, the locks and the held key are
// as the user has them, no keycode is left bound, nothing of ours stays down
// on the test device (a program's next press of the held key would be lost),
// and the rest of the text is with the clipboard manager, one that is handed
// it or one that polls.
//
// So too where another program presses Shift while we type (xdotool, an
// on-screen keyboard): typing lets go of it and watches for that program's
// release, and the end, which gives back the keyboard hooks' changes as
// well, comes while a run of keys holds the server grabbed. Nothing at the
// end may wait for the server then; the Shift is that program's again.
TEST_F(X11Delivery, AnEndAskedForDuringTypingGivesTheKeyboardBackAndTheRestToTheClipboard) {
  struct Case {
    const char* name;
    int signal;
    test::ManagerKind manager;
    bool programs_shift;  // pressed by another program during typing, else held by the user from the start
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, test::ManagerKind::saves, false},
                        {"SIGINT", SIGINT, test::ManagerKind::saves, false},
                        {"SIGHUP, a manager that polls", SIGHUP, test::ManagerKind::polls, false},
                        {"SIGTERM, a program's Shift", SIGTERM, test::ManagerKind::saves, true},
                        {"SIGHUP, a program's Shift", SIGHUP, test::ManagerKind::polls, true}};
  for (const auto& [name, signal, manager_kind, programs_shift] : cases) {
    SCOPED_TRACE(name);
    KeymapChange keymap;
    test::UsersKeyboard users;
    OtherProgram program;
    test::ClipboardManager manager(manager_kind);
    keymap.lock_modifier(XK_Caps_Lock);
    // A program that keeps up: the keys go out in long runs under the grab.
    TextWindow window(*desktop, "Busy", programs_shift ? 0ms : 25ms);
    ASSERT_TRUE(window.focused());
    if (!programs_shift) users.press(XK_Shift_R);
    const unsigned locked = keymap.locked_modifiers();
    const pid_t typing = spawn({QM_TYPING_PROGRAM, test::kPersianWide200});
    ASSERT_GT(typing, 0);
    ASSERT_TRUE(eventually([&] { return !window.text().empty(); }, 20s));
    if (programs_shift) {
      program.key(XK_Shift_R, true);
      // Typing has let go of it and goes on.
      const std::size_t at_press = window.text().size();
      ASSERT_TRUE(eventually([&] { return window.text().size() > at_press + 8; }, 20s));
    }
    ::kill(typing, signal);
    int status = -1;
    ASSERT_TRUE(eventually([&] { return ::waitpid(typing, &status, WNOHANG) == typing; }, 10s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(keymap.locked_modifiers(), locked);
    EXPECT_EQ(keymap.bound_characters(utf16_units(test::kPersianWide200)), 0);
    EXPECT_NE(run_output("xprop -root _QUILLMARSH_TYPING_KEYS").find("not found"), std::string::npos);
    if (programs_shift) {
      EXPECT_TRUE(users.down(XK_Shift_R)) << "the program's Shift is still down";
      program.key(XK_Shift_R, false);
    } else {
      users.release(XK_Shift_R);
    }
    EXPECT_TRUE(keymap.a_programs_press_counts(XK_Shift_R)) << "a key of ours left down on the test device";
    // A busy program not caught up with by the end may show the clipboard's
    // beginning as well.
    (void)expect_nothing_lost(window, test::kPersianWide200);
  }
}

// At the end, what we own goes to a clipboard manager that polls, as
// parcellite does (it puts its last text back once the clipboard has no
// owner), and not the text it read before: also where another program
// (a browser, a clipboard sync tool) reads each new content before the
// manager does.
TEST_F(X11Delivery, AtTheEndAClipboardManagerThatPollsHasWhatWeOwn) {
  for (const bool other_reader : {false, true}) {
    SCOPED_TRACE(other_reader ? "another program reads each new content" : "the manager alone");
    auto earlier = other_program_copies({{"UTF8_STRING", "an earlier text"}});
    test::ClipboardManager manager(test::ManagerKind::polls);
    ASSERT_TRUE(eventually([&] { return manager.last_text() == "an earlier text"; }));
    earlier.reset();
    ASSERT_TRUE(eventually([] { return run_output("xclip -selection clipboard -o -t UTF8_STRING") == "an earlier text"; }))
        << "the manager has the earlier text";
    std::optional<OwnerWatcher> reader;
    if (other_reader) reader.emplace("UTF8_STRING");
    auto ours = other_program_copies({{"UTF8_STRING", "the rest"}});
    ASSERT_TRUE(ours);
    if (reader) {
      ASSERT_TRUE(eventually([&] {
        const auto seen = reader->seen();
        return std::find(seen.begin(), seen.end(), std::vector<std::string>{"the rest"}) != seen.end();
      }));
    }
    ours->hand_over_on_exit();
    ours.reset();
    EXPECT_TRUE(eventually([] { return run_output("xclip -selection clipboard -o -t UTF8_STRING") == "the rest"; }))
        << run_output("xclip -selection clipboard -o -t UTF8_STRING");
  }
}

// At the end, a manager that answers the request to save the clipboard and
// takes it over at once keeps it, whatever time it claims it with: only our
// own claim is given up.
TEST_F(X11Delivery, AtTheEndAManagerThatTakesTheClipboardAsItAnswersKeepsIt) {
  for (const auto kind : {test::ManagerKind::answers_then_claims, test::ManagerKind::answers_then_claims_now}) {
    SCOPED_TRACE(kind == test::ManagerKind::answers_then_claims ? "with the request's time" : "with the time then");
    test::ClipboardManager manager(kind);
    auto ours = other_program_copies({{"UTF8_STRING", "the rest"}});
    ASSERT_TRUE(ours);
    ours->hand_over_on_exit();
    ours.reset();
    EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), "the rest");
  }
}

// A run killed while it types leaves its bindings in the map; the next
// start undoes them, and leaves alone a keycode that another program has
// bound since.
TEST_F(X11Delivery, TheNextStartUndoesTheBindingsOfARunKilledWhileItTyped) {
  KeymapChange keymap;
  keymap.save_every_row();
  {
    TextWindow window(*desktop, "Busy", 25ms);
    ASSERT_TRUE(window.focused());
    const pid_t program = spawn({QM_TYPING_PROGRAM, test::kPersianWide200});
    ASSERT_GT(program, 0);
    ASSERT_TRUE(eventually([&] { return !window.text().empty(); }, 20s));
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    keymap.let_go_of_every_key();
  }
  const std::u16string units = utf16_units(test::kPersianWide200);
  ASSERT_GT(keymap.bound_characters(units), 1);
  int theirs = 0;
  for (char16_t unit : units)
    if (unit >= 0x100 && (theirs = keymap.keycode(0x01000000 | unit)) != 0) break;
  keymap.change_row(theirs, {XK_F21});
  test::LogCapture log;
  auto next = platform::x11::open_x11_delivery_desktop();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(keymap.bound_characters(units), 0);
  EXPECT_EQ(keymap.row(theirs).front(), XK_F21);
  EXPECT_TRUE(log.contains("key bindings that an earlier run left in the keyboard map")) << log.text();
}

// The spare keycodes are those of the map as it is at each insertion: a
// map that was full types again once keycodes are free, and keycodes that
// another program binds meanwhile, empty ones or ours, keep its bindings
// through typing and the undoing of ours.
TEST_F(X11Delivery, OnlyKeycodesEmptyNowOrStillBoundByUsChange) {
  KeymapChange keymap;
  keymap.save_every_row();
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  {
    KeymapChange full;
    full.fill_empty(XK_VoidSymbol);
    EXPECT_EQ(deliver_text(*desktop, "\u0633\u0644\u0627\u0645", true).kind, InsertOutcome::Kind::failed);
  }
  ASSERT_EQ(deliver_text(*desktop, "\u0633\u0644\u0627\u0645", true), InsertOutcome{});
  const KeySym seen = 0x1000633;
  const int ours = keymap.keycode(seen);
  const std::vector<int> empty = keymap.empty_keycodes();
  ASSERT_NE(ours, 0);
  ASSERT_FALSE(empty.empty());
  keymap.change_row(ours, {XK_F21});
  keymap.change_row(empty.front(), {XK_F22});
  ASSERT_EQ(deliver_text(*desktop, kManyCharacters, true), InsertOutcome{});
  EXPECT_TRUE(window.shows("\u0633\u0644\u0627\u0645" + kManyCharacters)) << window.text();
  EXPECT_EQ(keymap.row(ours).front(), XK_F21);
  EXPECT_EQ(keymap.row(empty.front()).front(), XK_F22);
  EXPECT_TRUE(eventually([&] { return keymap.keycode(seen) == 0; })) << "our bindings are undone once typing pauses";
  EXPECT_EQ(keymap.row(ours).front(), XK_F21);
  EXPECT_EQ(keymap.row(empty.front()).front(), XK_F22);
}

// 200 characters of 49 different ones, more than the spare keycodes hold,
// into a program that takes 25 ms over each key: keycodes are bound anew
// while it is a second or more behind, and it still gets every character
// right, whether it answers pings or not.
TEST_F(X11Delivery, AProgramSecondsBehindTheKeysGetsTheTextExactly) {
  for (const test::Pings pings : {test::Pings::taken, test::Pings::not_taken}) {
    SCOPED_TRACE(pings == test::Pings::taken ? "takes pings" : "takes no pings");
    TextWindow window(*desktop, "Busy", 25ms, pings);
    ASSERT_TRUE(window.focused());
    ASSERT_EQ(deliver_text(*desktop, test::kPersianWide200, true), InsertOutcome{});
    EXPECT_TRUE(window.shows(test::kPersianWide200, 20s)) << window.text();
  }
}

// A program that reads its keys through an input method (ibus over XIM, as
// a GNOME session sets it up for xterm and its kind) looks each key up only
// once the input method hands it back: after it has answered a ping sent
// behind the key, or gone quiet. Keycodes bound anew while it types (more
// different characters than they hold) still give every character right,
// whether the program takes pings or not.
TEST_F(X11Delivery, AProgramBehindAnInputMethodGetsTheTextExactly) {
  test::InputMethod ibus;
  ASSERT_TRUE(ibus.running());
  for (const std::vector<std::string>& options : {std::vector<std::string>{"im"}, {"im", "no-ping"}}) {
    SCOPED_TRACE(options.back());
    const auto window = TextWindow::bare(*desktop, options);
    ASSERT_TRUE(window->focused());
    ASSERT_EQ(deliver_text(*desktop, test::kPersianWide200, true), InsertOutcome{});
    EXPECT_TRUE(window->shows(test::kPersianWide200)) << window->text();
  }
}

// A desktop that gives a program a second to catch up with the keys.
class X11DeliveryLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::x11::X11DeliveryOptions options;
    options.catch_up_limit = 1s;
    auto opened = platform::x11::open_x11_delivery_desktop(options);
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
  }
  KeymapChange keymap;
  std::unique_ptr<Desktop> desktop;
};

// With less time for a program to catch up than it needs (here 40 ms a
// key, more than a second behind at the first new binding), typing stops
// where keycodes would have to be bound anew: the program gets what was
// sent, and the clipboard what it was not seen to take, saying that the
// program may show its beginning as well. A program that does not get to
// its keys at all (stopped), whether it takes pings or not, is not waited
// for again for as long as it was; then it is asked again.
TEST_F(X11DeliveryLimit, TypingStopsWhereTheProgramFellBehindAndSaysSo) {
  Desktop& desktop = *this->desktop;
  {
    TextWindow window(desktop, "Busy", 40ms);
    ASSERT_TRUE(window.focused());
    const InsertOutcome outcome = deliver_text(desktop, test::kPersianWide200, true);
    expect_the_text_typed_or_on_the_clipboard(window, test::kPersianWide200, outcome, kTargetFellBehind);
  }
  const auto fell_behind = [&](std::string_view on_clipboard) {
    return InsertOutcome::failed(fmt::format("{} {}", kTargetFellBehind, on_clipboard));
  };
  for (const test::Pings pings : {test::Pings::taken, test::Pings::not_taken}) {
    SCOPED_TRACE(pings == test::Pings::taken ? "takes pings" : "takes no pings");
    // Our bindings undone, each word below needs keycodes bound anew.
    ASSERT_TRUE(eventually([&] { return keymap.keycode(0x1000627) == 0; }));
    TextWindow stopped(desktop, "Stopped", {}, pings);
    ASSERT_TRUE(stopped.focused());
    ::kill(stopped.pid(), SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(deliver_text(desktop, "\u0633\u0644\u0627\u0645", true), fell_behind(kTextOnClipboard));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(deliver_text(desktop, "\u062F\u0646\u06CC\u0627", true), fell_behind(kTextOnClipboard));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "not waited for again";
    // A limit later it is asked again, and waited for: here it goes on
    // meanwhile and gets the text.
    std::this_thread::sleep_until(started + 1100ms);
    std::thread resume([&] {
      std::this_thread::sleep_for(300ms);
      ::kill(stopped.pid(), SIGCONT);
    });
    EXPECT_EQ(deliver_text(desktop, "\u062F\u0646\u06CC\u0627", true), InsertOutcome{});
    resume.join();
    EXPECT_TRUE(stopped.shows("\u062F\u0646\u06CC\u0627")) << stopped.text();
  }
}

// A program that stops reading its events part-way (hangs) or ends there:
// the clipboard holds exactly what a hung program did not get, also where
// every key had gone out before it stopped (a short text), and the outcome
// says why and what is on the clipboard. A program that ends may take
// with it answers to pings that it had not got out: what it was not seen
// to read is on the clipboard, and nothing is lost.
TEST_F(X11DeliveryLimit, AProgramThatHangsOrEndsPartWayGetsTheRestOnTheClipboard) {
  Desktop& desktop = *this->desktop;
  struct Case {
    const char* mode;
    std::size_t characters;
    const std::string& text;
    std::string_view why;
  };
  const Case cases[] = {{"stop", 30, test::kPersianWide200, kTargetFellBehind},
                        {"stop", 10, kShortDictation, kTargetFellBehind},
                        {"end", 30, test::kPersianWide200, kWindowClosed},
                        {"end", 10, kShortDictation, kWindowClosed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} after {} of {} characters", c.mode, c.characters, utf16_units(c.text).size()));
    const auto window = TextWindow::bare(desktop, {c.mode, std::to_string(c.characters)});
    ASSERT_TRUE(window->focused());
    const InsertOutcome outcome = deliver_text(desktop, c.text, true);
    if (c.mode == std::string_view("end")) {
      expect_the_text_typed_or_on_the_clipboard(*window, c.text, outcome, c.why);
      continue;
    }
    const std::u16string units = utf16_units(c.text);
    std::string rest;
    icu::UnicodeString(units.data() + c.characters, static_cast<int32_t>(units.size() - c.characters)).toUTF8String(rest);
    EXPECT_EQ(outcome, InsertOutcome::failed(fmt::format("{} {} {}", c.why, kRestOnClipboard, kStartMayHaveArrived)));
    EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), rest);
    EXPECT_EQ(window->text() + rest, c.text);
  }
}

TEST_F(X11Delivery, PastesAndRestoresEveryFormatOfTheClipboard) {
  const std::string image = binary_blob(3 << 20);  // large enough for incremental transfers both ways
  auto other = other_program_copies({{"image/png", image}, {"UTF8_STRING", "theirs"}, {"text/html", "<b>theirs</b>"}});
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());

  const std::string text = "\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627\nsecond line";
  ASSERT_EQ(deliver_text(*desktop, text, false), InsertOutcome{});
  EXPECT_TRUE(window.shows(text)) << window.text();

  other.reset();  // the restored clipboard is served by us now
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t image/png"), image);
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t text/html"), "<b>theirs</b>");
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), "theirs");
}

TEST_F(X11Delivery, TheClipboardChangesOwnerOnlyWithItsWholeContent) {
  auto other = other_program_copies({{"UTF8_STRING", "theirs"}});
  auto ours = X11Clipboard::start();
  ASSERT_TRUE(ours);
  ASSERT_TRUE((*ours)->open());
  ASSERT_TRUE((*ours)->clear());
  ASSERT_TRUE((*ours)->write_text("ours"));
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), "theirs") << "nothing of ours before it is whole";
  ASSERT_TRUE((*ours)->write(std::string(kSecretHintFormat), "secret"));
  ASSERT_TRUE((*ours)->publish());
  (*ours)->close();
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), "ours");
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t " + std::string(kSecretHintFormat)), "secret");

  // Content that was never published is dropped.
  ASSERT_TRUE((*ours)->open());
  ASSERT_TRUE((*ours)->clear());
  ASSERT_TRUE((*ours)->write_text("half made"));
  (*ours)->close();
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), "ours");
}

TEST_F(X11Delivery, AClipboardHistoryFindsEveryFormatAtEveryChangeOfOwner) {
  const std::string image = binary_blob(1 << 20);
  auto other = other_program_copies({{"image/png", image}, {"UTF8_STRING", "theirs"}});
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  OwnerWatcher watcher;
  std::string expected;
  for (int paste = 0; paste < 12; ++paste) {
    ASSERT_EQ(deliver_text(*desktop, "w" + std::to_string(paste), false), InsertOutcome{});
    expected += "w" + std::to_string(paste);
  }
  EXPECT_TRUE(window.shows(expected)) << window.text();
  ASSERT_TRUE(eventually([&] { return watcher.seen().size() >= 24; }));
  for (const auto& formats : watcher.seen()) {
    const bool dictation = offers(formats, {"UTF8_STRING", std::string(kSecretHintFormat)});
    const bool users = offers(formats, {"UTF8_STRING", "image/png"});
    EXPECT_TRUE(dictation || users) << ::testing::PrintToString(formats);
  }
}

// The keyboard map may lack the keys of the shortcuts: a Persian-only map,
// or "us,ir" with the Persian group in use.
TEST_F(X11Delivery, PasteAndUndoWorkWithoutLatinVAndZInTheGroupInUse) {
  for (const bool persian_only : {true, false}) {
    SCOPED_TRACE(persian_only ? "Persian only" : "us,ir with the Persian group");
    KeymapChange keymap;
    if (persian_only) {
      for (const auto& [latin, persian] : {std::pair{XK_v, XK_Arabic_ra}, {XK_V, XK_Arabic_ra},
                                           {XK_z, XK_Arabic_zain}, {XK_Z, XK_Arabic_zain}})
        keymap.replace(latin, persian);
      ASSERT_EQ(keymap.keycode(XK_v), 0);
    } else {
      keymap.change_row(keymap.keycode(XK_v), {XK_v, XK_V, XK_Arabic_ra, XK_Arabic_ra});
      keymap.change_row(keymap.keycode(XK_z), {XK_z, XK_Z, XK_Arabic_zain, XK_Arabic_zain});
      keymap.lock_group(1);
    }
    TextWindow window(*desktop);
    ASSERT_TRUE(window.focused());
    const std::string text = "\u0633\u0644\u0627\u0645 \u062F\u0646\u06CC\u0627";
    ASSERT_EQ(deliver_text(*desktop, text, false), InsertOutcome{});
    EXPECT_TRUE(window.shows(text)) << window.text();
    ASSERT_TRUE(send_undo(*desktop));
    EXPECT_TRUE(window.shows("")) << window.text();
    EXPECT_EQ(keymap.keys_down(), 0) << "no key is left held";
    EXPECT_EQ(keymap.locked_group(), persian_only ? 0 : 1) << "the user's group stays in use";
  }
}

// Typing may have put v and z on the Shift level of spare keycodes; the
// shortcuts still press them without Shift (Ctrl+Shift+V is another
// shortcut to many programs).
TEST_F(X11Delivery, ShortcutsOnSpareKeycodesArePressedWithoutShift) {
  KeymapChange keymap;
  for (const auto& [latin, persian] : {std::pair{XK_v, XK_Arabic_ra}, {XK_V, XK_Arabic_ra},
                                       {XK_z, XK_Arabic_zain}, {XK_Z, XK_Arabic_zain}})
    keymap.replace(latin, persian);
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  const std::string typed =
      "\u0627\u0628\u067E\u062A\u062B\u062C\u0686\u062D\u062E\u062F\u0630\u0698\u0633\u0634\u0635\u0636"
      "\u0637\u0638\u0639\u063A\u0641\u0642\u06A9\u06AF vz";
  ASSERT_EQ(deliver_text(*desktop, typed, true), InsertOutcome{});
  ASSERT_TRUE(window.shows(typed)) << window.text();
  ASSERT_EQ(deliver_text(*desktop, " pasted", false), InsertOutcome{});
  EXPECT_TRUE(window.shows(typed + " pasted")) << window.text();
  ASSERT_TRUE(send_undo(*desktop));
  EXPECT_TRUE(window.shows(typed)) << window.text();
  EXPECT_EQ(keymap.keys_down(), 0);
}

TEST_F(X11Delivery, AMapWithoutSpareKeycodesFailsTypingAndLeavesTheTextOnTheClipboard) {
  KeymapChange keymap;
  keymap.fill_empty(XK_VoidSymbol);
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  const std::string text = "\u0633\u0644\u0627\u0645\nline";
  const InsertOutcome outcome = deliver_text(*desktop, text, true);
  EXPECT_EQ(outcome, InsertOutcome::failed(fmt::format("The desktop accepted only 0 of 18 keystrokes. {}", kTextOnClipboard)));
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), text);
  EXPECT_EQ(keymap.keys_down(), 0);
  EXPECT_EQ(window.text(), "");
}

// A client of the X server that asks for the clipboard with a window of its
// own, as a program that pastes does.
class Requestor {
 public:
  Requestor() : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    requestor_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSync(display_, False);
  }
  ~Requestor() { XCloseDisplay(display_); }
  // A window of this client other than the one it asks with.
  platform::WindowId window() const { return window_; }
  // The server's time now, from a change of a property of the window.
  Time server_time() {
    const Atom stamp = XInternAtom(display_, "QM_TEST_STAMP", False);
    XSelectInput(display_, window_, PropertyChangeMask);
    XChangeProperty(display_, window_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display_, window_, PropertyChangeMask, &event);
    return event.xproperty.time;
  }
  // Asks for the clipboard as `target`, stamped `time`; true when the owner gave it.
  bool ask(const char* target, Time time = CurrentTime) {
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom property = XInternAtom(display_, "QM_TEST_PASTE", False);
    XConvertSelection(display_, clipboard, XInternAtom(display_, target, False), property, requestor_, time);
    XFlush(display_);
    XEvent event;
    const bool answered = eventually([&] { return XCheckTypedWindowEvent(display_, requestor_, SelectionNotify, &event); });
    return answered && event.xselection.property != None;
  }

 private:
  Display* display_;
  Window window_ = None, requestor_ = None;
};

// Puts `text` on the clipboard as ours.
void publish_text(X11Clipboard& clipboard, const char* text) {
  ASSERT_TRUE(clipboard.open());
  ASSERT_TRUE(clipboard.clear());
  ASSERT_TRUE(clipboard.write_text(text));
  ASSERT_TRUE(clipboard.publish());
  clipboard.close();
}

// A paste reads the text: asking for the list of formats, or for a format
// that is not there, reads nothing. Reads count for the process that made
// the window, through any connection of its own (the server names both
// processes here), and never for another process (a clipboard manager).
TEST_F(X11Delivery, OnlyARequestAnsweredWithTheTextCountsAsAReadOfItsOwnProcess) {
  auto ours = X11Clipboard::start();
  ASSERT_TRUE(ours);
  ASSERT_NO_FATAL_FAILURE(publish_text(**ours, "ours"));
  Requestor target, second_connection;
  EXPECT_TRUE(target.ask("TARGETS"));
  EXPECT_FALSE(target.ask("image/png"));
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), "ours");
  EXPECT_EQ((*ours)->reads_by(target.window())->data_reads, 0u);
  EXPECT_TRUE(target.ask("UTF8_STRING"));
  EXPECT_EQ((*ours)->reads_by(target.window())->data_reads, 1u);
  EXPECT_TRUE(second_connection.ask("UTF8_STRING"));
  EXPECT_EQ((*ours)->reads_by(target.window())->data_reads, 2u);
  EXPECT_EQ((*ours)->reads_by(second_connection.window())->data_reads, 2u);
  EXPECT_EQ((*ours)->reads_by(0)->data_reads, 0u);
}

// Once asked, requests stamped with an earlier server time are left out of
// the reads; those stamped later or "now" (CurrentTime) are not.
TEST_F(X11Delivery, RequestsStampedBeforeTheGivenMomentAreLeftOut) {
  auto ours = X11Clipboard::start();
  ASSERT_TRUE(ours);
  ASSERT_NO_FATAL_FAILURE(publish_text(**ours, "ours"));
  Requestor target;
  const Time placed = target.server_time();
  EXPECT_TRUE(target.ask("UTF8_STRING", placed));
  std::this_thread::sleep_for(5ms);  // the server's clock counts milliseconds
  (*ours)->leave_out_requests_stamped_before_now();
  EXPECT_TRUE(target.ask("UTF8_STRING", placed));
  EXPECT_EQ((*ours)->reads_by(target.window())->data_reads, 1u) << "only the one asked before";
  EXPECT_TRUE(target.ask("UTF8_STRING"));
  EXPECT_TRUE(target.ask("UTF8_STRING", target.server_time()));
  EXPECT_EQ((*ours)->reads_by(target.window())->data_reads, 3u);
}

// The list of formats is the other program's to make: only so many are
// asked about and saved.
TEST_F(X11Delivery, OnlyAHundredFormatsOfAClipboardAreSaved) {
  std::vector<std::pair<std::string, std::string>> content;
  for (int i = 0; i < 150; ++i) content.emplace_back("application/x-format-" + std::to_string(i), "x");
  auto other = other_program_copies(content);
  auto reader = X11Clipboard::start();
  ASSERT_TRUE(reader);
  const auto formats = (*reader)->formats();
  ASSERT_EQ(formats.size(), 100u);
  EXPECT_EQ(formats.front(), "application/x-format-0");
  EXPECT_EQ(formats.back(), "application/x-format-99");
}

TEST_F(X11Delivery, ACopyDuringThePasteIsKept) {
  auto first = other_program_copies({{"UTF8_STRING", "before"}});
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  auto paste = prepare_paste(*desktop, "dictated");
  ASSERT_TRUE(paste);
  auto second = other_program_copies({{"UTF8_STRING", "copied meanwhile"}});
  // The window pasted the other program's text, never ours.
  EXPECT_EQ(complete_paste(*desktop, *paste), InsertOutcome::failed(std::string(kPasteNotTaken)));
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), "copied meanwhile");
}

// Programs built on Chromium are known by the resource pack they load,
// also once an update has replaced its file.
TEST_F(X11Delivery, AProgramIsKnownByTheFilesItHasMapped) {
  test::TempDir dir;
  const auto pack = dir / "chrome_100_percent.pak";
  std::ofstream(pack) << "pak";
  const int fd = ::open(pack.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, 3, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(desktop->process_maps_file(self, "chrome_100_percent.pak"));
  EXPECT_FALSE(desktop->process_maps_file(self, "100_percent.pak"));
  std::filesystem::remove(pack);
  EXPECT_TRUE(desktop->process_maps_file(self, "chrome_100_percent.pak"));
  ::munmap(mapped, 3);
  EXPECT_FALSE(desktop->process_maps_file(self, "chrome_100_percent.pak"));
}

TEST_F(X11Delivery, ProgramsOfAnotherUserCountAsElevated) {
  const pid_t sleeper = spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"});
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] {
    return desktop->process_elevation(static_cast<std::uint32_t>(sleeper)) == platform::Elevation::yes;
  }));
  stop(sleeper);
  EXPECT_EQ(desktop->process_elevation(static_cast<std::uint32_t>(::getpid())), platform::Elevation::no);
  EXPECT_EQ(desktop->process_elevation(0x7FFFFFF0), std::nullopt);
}

}  // namespace
}  // namespace qm
