// The program itself dictates: started with a fresh data folder on a
// virtual desktop with a private audio server and the stand-in cloud,
// holding right Ctrl (the test switch counts XTEST keys as the user's) over
// a GTK window, xterm or a Chromium text area inserts the transcript there, with the vocabulary's
// spelling and the snippet, and keeps it in the history and statistics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "delivery.hpp"
#include "delivery/x11_support.hpp"
#include "json.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "stats.hpp"
#include "support/fake_bus_service.hpp"
#include "support/sound_server.hpp"
#include "support/standin.hpp"

// Xlib's macros must come after everything else.
#include "shell_gui/desktop_support.hpp"
#include "support/dictation_key.hpp"
#include "support/keyboard_taker.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTranscript = "salam Quillmarsh Best, Sam";

class ProgramDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = test::load_tone_source();
    ASSERT_FALSE(fifo_.empty());
    ::setenv("QUILLMARSH_CLOUD_URL",
             standin_.url("ws", "127.0.0.1", "/v1/stream?text=salam%20quillmarsh%20my%20sign").c_str(), 1);
    ::setenv("QUILLMARSH_TEST_XTEST_IS_REAL", "1", 1);
    // Set up already and started as the login starts it (the main window
    // stays hidden and the application keeps the focus, with or without a
    // tray); improving would need a signed-in account.
    test::write_file(home_.data() / "settings.json",
                     R"({"onboarded": true, "improve": false, "microphone": "E2E-Tone"})");
    test::write_file(home_.data() / "vocabulary.json",
                     R"({"version": 1, "entries": [{"id": "0123456789abcdef0123456789abcdef", "text": "Quillmarsh",)"
                     R"( "added": 1700000000}]})");
    test::write_file(home_.data() / "snippets.json",
                     R"([{"id": "fedcba9876543210fedcba9876543210", "trigger": "my sign", "text": "Best, Sam",)"
                     R"( "exact": false}])");
    auto desktop = platform::x11::open_x11_delivery_desktop();
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
  }

  // Starts the program and waits until its dictation key works.
  void start_program() {
    program_.emplace(home_, std::vector<std::string>{"--autostart"});
    // A whole program starting on a busy machine: a generous bound.
    ASSERT_TRUE(test::eventually_contains(home_.log(), "[key] keyboard hook installed (watching RightCtrl)", 30s))
        << test::read_file(home_.log());
  }

  // The history and the statistics hold the one dictation; history names
  // the program as the desktop does, where `app` is given.
  void expect_kept(std::optional<std::string> app = std::nullopt) {
    ASSERT_TRUE(test::eventually([&] {
      return test::read_file(home_.data() / "stats.json").find("words") != std::string::npos &&
             test::read_file(home_.data() / "history.json").find("salam") != std::string::npos;
    }, 20s));
    const auto history = json::parse(test::read_file(home_.data() / "history.json"));
    ASSERT_TRUE(history && history->is_array() && history->as_array()->size() == 1u);
    EXPECT_EQ(*(*history->as_array())[0].find("raw")->as_string(), kTranscript);
    if (app) {
      EXPECT_EQ(*(*history->as_array())[0].find("app")->as_string(), *app);
    }
    const auto stats = json::parse(test::read_file(home_.data() / "stats.json"));
    ASSERT_TRUE(stats);
    const json::Value* today = stats->find(local_date_key(0));
    ASSERT_TRUE(today) << test::read_file(home_.data() / "stats.json");
    EXPECT_EQ(*json::read_u64(*today->find("words")), 4u);
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(test::read_file(home_.log()).find("salam"), std::string::npos) << "no dictated text in the log";
  }

  // Starts the program over `window`, which must have the focus.
  void start_program_over(const test::TextWindow& window) {
    ASSERT_TRUE(window.focused());
    start_program();
  }

  // Holds the key while another program holds the keyboard or the session
  // is locked (`why`, as logged): no microphone, no pill, no stream, no text.
  void expect_nothing_dictated(const test::TextWindow& window, const std::string& why) {
    ASSERT_TRUE(test::hold_right_ctrl(fifo_, 2s));
    ASSERT_TRUE(test::eventually_contains(home_.log(), "[key] dictation key ignored: " + why, 10s))
        << test::read_file(home_.log());
    std::this_thread::sleep_for(500ms);  // what a release would set off
    const std::string log = test::read_file(home_.log());
    EXPECT_EQ(log.find("[dictation"), std::string::npos) << log;
    EXPECT_EQ(log.find("[mic] ready"), std::string::npos) << "the microphone was opened";
    EXPECT_EQ(log.find("[key] Pressed"), std::string::npos);
    for (const auto& entry : standin_.log()) EXPECT_NE(test::log_field(entry, "endpoint"), "/v1/stream");
    EXPECT_FALSE(pill_visible());
    EXPECT_EQ(window.text(), "");
  }

  // Starts holding the key, the tone playing.
  void start_holding() {
    std::this_thread::sleep_for(300ms);  // the hook thread selects its events
    ASSERT_TRUE(test::start_tone(fifo_));
    ASSERT_TRUE(test::press_right_ctrl(true));
  }

  // Opens the focused text view's menu (a GTK menu, which holds the
  // keyboard while it is open), or closes it (or any menu) with a click
  // beside it.
  static void open_text_menu() {
    test::run_output("xdotool getactivewindow mousemove --window %1 60 60 click 3");
    ASSERT_TRUE(test::eventually(test::keyboard_taken, 5s)) << "the menu did not open";
  }
  static void close_menu() {
    test::run_output("xdotool getactivewindow mousemove --window %1 10 10 click 1");
    ASSERT_TRUE(test::eventually([] { return !test::keyboard_taken(); }, 5s)) << "the menu stays open";
  }

  // Starts a hands-free dictation with a double tap, the tone playing. On a
  // busy machine the hooks may hear a tap late, as a hold (which inserts its
  // text): the double tap is tried again until it goes hands-free.
  void go_hands_free() {
    std::this_thread::sleep_for(300ms);  // the hook thread selects its events
    ASSERT_TRUE(test::start_tone(fifo_));
    for (int attempt = 0; attempt < 5; ++attempt) {
      for (int tap = 0; tap < 2; ++tap) {
        ASSERT_TRUE(test::press_right_ctrl(true));
        std::this_thread::sleep_for(60ms);
        ASSERT_TRUE(test::press_right_ctrl(false));
        std::this_thread::sleep_for(100ms);
      }
      if (test::eventually_contains(home_.log(), "[key] hands-free on", 2s)) return;
    }
    FAIL() << "never went hands-free\n" << test::read_file(home_.log());
  }

  // Another program takes the keyboard (`take`) during the dictation under
  // way: within a second or so it is cancelled, the capture stream is gone
  // from the sound server and the pill is hidden; nothing more reaches the
  // window. Returns what the window held before.
  template <class Take>
  std::string expect_cancelled_at_the_grab(const test::TextWindow& window, Take take) {
    EXPECT_TRUE(test::eventually([&] { return dictating(); }, 10s)) << test::read_file(home_.log());
    std::this_thread::sleep_for(1s);  // speaking
    const std::string before = window.text();
    const auto taken_at = std::chrono::steady_clock::now();
    take();
    const std::string noticed = "[key] another program holds the keyboard: the dictation is cancelled";
    EXPECT_TRUE(test::eventually_contains(home_.log(), noticed, 10s)) << test::read_file(home_.log());
    const auto noticed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - taken_at).count();
    // A second on a quiet machine; CI machines are slower.
    EXPECT_LT(noticed_ms, 3000) << "the grab was noticed after " << noticed_ms << " ms";
    EXPECT_TRUE(test::eventually([] { return test::capture_streams() == 0; }, 5s)) << "the microphone stays open";
    EXPECT_TRUE(test::eventually([&] { return !pill_visible(); }, 5s));
    EXPECT_EQ(window.text(), before);
    return before;
  }

  // An XEmbed tray (trayer) for the program's icon; start it before the
  // program.
  void start_tray() {
    tray_ = test::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                         "--height", "32"});
    ASSERT_GT(tray_, 0);
    test::XQuery x;
    const Atom selection = XInternAtom(x.display(), "_NET_SYSTEM_TRAY_S0", False);
    ASSERT_TRUE(test::eventually([&] { return XGetSelectionOwner(x.display(), selection) != None; }, 10s));
  }

  // Opens our own tray menu with a right click on the icon: it holds the
  // keyboard while open, through the program's GTK connection.
  void open_tray_menu() {
    test::XQuery x;
    std::optional<Window> icon;
    ASSERT_TRUE(test::eventually([&] {
      icon = test::embedded_tray_icon(x, x.root());
      return icon && x.viewable(*icon) && x.geometry(*icon).width > 1;
    }, 10s)) << "the tray shows no icon";
    const auto g = x.geometry(*icon);
    test::run_output(fmt::format("xdotool mousemove {} {} click 3", g.x + g.width / 2, g.y + g.height / 2));
    ASSERT_TRUE(test::eventually(test::keyboard_taken, 5s)) << "the tray menu did not open";
  }

  // Starts the program over `window` and dictates, letting go of the key
  // while a menu (opened by `open_menu`) holds the keyboard: the text waits.
  template <class OpenMenu>
  void let_go_of_a_hold_in_a_menu(const test::TextWindow& window, OpenMenu open_menu) {
    start_program_over(window);
    ASSERT_FALSE(HasFatalFailure());
    start_holding();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::eventually([&] { return dictating(); }, 10s));
    std::this_thread::sleep_for(1s);  // speaking
    open_menu();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::press_right_ctrl(false));
    ASSERT_TRUE(test::eventually_contains(home_.log(), "waiting for another program to give the keyboard back", 10s))
        << test::read_file(home_.log());
  }

  // A hold let go while a menu (opened by `open_menu`) holds the keyboard:
  // the text waits for the menu to close and then goes in, once; nothing is
  // cancelled.
  template <class OpenMenu>
  void expect_a_hold_let_go_in_a_menu_inserted_once(OpenMenu open_menu) {
    test::TextWindow window(*desktop_);
    let_go_of_a_hold_in_a_menu(window, open_menu);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(window.text(), "");
    std::this_thread::sleep_for(1s);
    close_menu();
    EXPECT_TRUE(window.shows(kTranscript, 10s)) << window.text() << "\n" << test::read_file(home_.log());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(window.text(), kTranscript) << "inserted once";
    EXPECT_EQ(times_logged("[key] Cancelled"), 0u);
    EXPECT_EQ(times_logged("the session is locked"), 0u) << test::read_file(home_.log());
  }

  // How many times the log holds `text`.
  std::size_t times_logged(const std::string& text) const {
    const std::string log = test::read_file(home_.log());
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // A dictation is under way: the pill shows and the microphone captures.
  bool dictating() const { return pill_visible() && test::capture_streams() == 1; }

  bool pill_visible() const {
    test::XQuery x;
    const auto pill = x.top_level("Quillmarsh pill");
    return pill && x.viewable(*pill);
  }

  test::StandIn standin_{{.stream_scenario = "text"}};
  test::ProgramHome home_;
  std::string fifo_;
  std::unique_ptr<platform::Desktop> desktop_;
  std::optional<test::Program> program_;
  pid_t tray_ = -1;

  void TearDown() override { test::stop(tray_); }
};

TEST_F(ProgramDictation, HoldingRightCtrlInsertsTheTranscriptIntoAGtkWindow) {
  auto other = test::other_program_copies({{"UTF8_STRING", "theirs"}});
  test::TextWindow window(*desktop_);
  start_program_over(window);
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1500ms));
  EXPECT_TRUE(window.shows(kTranscript)) << window.text() << "\n" << test::read_file(home_.log());

  // The user's clipboard is back once the paste has been read.
  other.reset();  // what the clipboard holds is the program's to serve now
  EXPECT_TRUE(test::eventually(
      [] { return test::run_output("xclip -selection clipboard -o -t UTF8_STRING") == "theirs"; }));
  expect_kept();
}

TEST_F(ProgramDictation, HoldingRightCtrlInsertsTheTranscriptIntoXterm) {
  // What the terminal receives goes, unbuffered, into a file.
  test::TempDir dir;
  const std::string received = (dir / "received").string();
  const pid_t xterm = test::spawn(
      {"xterm", "-e", "sh", "-c", fmt::format("stty -icanon -echo; exec cat > '{}'", received)});
  ASSERT_GT(xterm, 0);
  ASSERT_TRUE(test::eventually([&] {
    const auto window = desktop_->foreground_window();
    return window != 0 && desktop_->window_process(window) == static_cast<std::uint32_t>(xterm);
  }));
  start_program();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1500ms));
  EXPECT_TRUE(test::eventually([&] { return test::read_file(received) == kTranscript; }, 20s))
      << "[" << test::read_file(received) << "]\n" << test::read_file(home_.log());
  expect_kept("XTerm");  // its launcher's name, not its counterpart's ("Terminal")
  test::stop(xterm);
}

TEST_F(ProgramDictation, HoldingRightCtrlInsertsTheTranscriptIntoAChromiumTextArea) {
  // The page shows what its text area holds in its title, which the window
  // manager's window list carries.
  test::TempDir dir;
  test::write_file(dir / "page.html",
                   "<title>ready</title><textarea autofocus oninput=\"document.title = 'got:' + this.value\">"
                   "</textarea>");
  const pid_t chromium = test::spawn({"chromium", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync", "--no-first-run",
                                      "--password-store=basic", "--user-data-dir=" + (dir / "profile").string(),
                                      "--app=file://" + (dir / "page.html").string()});
  ASSERT_GT(chromium, 0);
  const auto title = [&] {
    const auto window = desktop_->foreground_window();
    return window ? desktop_->window_title(window).value_or("") : std::string();
  };
  ASSERT_TRUE(test::eventually([&] { return title() == "ready"; }, 30s)) << title();
  std::this_thread::sleep_for(300ms);  // the text area takes the focus once shown
  start_program();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1500ms));
  EXPECT_TRUE(test::eventually([&] { return title() == std::string("got:") + kTranscript; }))
      << title() << "\n" << test::read_file(home_.log());
  expect_kept("Chromium Web Browser");  // its launcher's name on Debian, not "Chrome"
  test::stop(chromium);
}

// The sound server has no devices at the start, then comes back with them,
// then goes away during use: the program starts and stays up, every press
// without a microphone ends in the "not found" failure, and the dictation
// after the server's return inserts its text without a restart.
TEST_F(ProgramDictation, ASoundServerWithoutDevicesThenBackThenGone) {
  const auto not_found = [&] { return times_logged("[mic] could not open: No microphone found."); };
  test::TextWindow window(*desktop_);
  ASSERT_TRUE(window.focused());
  ASSERT_TRUE(test::unload_sound_modules(test::kEveryDevice));
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::hold_right_ctrl(600ms));
  EXPECT_TRUE(test::eventually([&] { return not_found() == 1; }, 10s)) << test::read_file(home_.log());

  ASSERT_TRUE(test::sound_server("stop-server") && test::sound_server("start-server"));
  fifo_ = test::load_tone_source();
  ASSERT_FALSE(fifo_.empty());
  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1500ms));
  EXPECT_TRUE(window.shows(kTranscript)) << window.text() << "\n" << test::read_file(home_.log());

  // The device stays open after the dictation; the program hears of the
  // server's end from the audio library's own thread, at once.
  ASSERT_TRUE(test::sound_server("stop-server"));
  std::this_thread::sleep_for(1s);
  for (std::size_t press = 2; press <= 4; ++press) {
    ASSERT_TRUE(test::hold_right_ctrl(600ms));
    EXPECT_TRUE(test::eventually([&] { return not_found() == press; }, 10s)) << test::read_file(home_.log());
  }
  expect_kept();
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A locker that holds the keyboard (as X11 screen lockers do, with an
// override-redirect window and a keyboard grab): the raw key events still
// reach the program, and the key must start nothing. Once the keyboard is
// given back, the next hold dictates.
TEST_F(ProgramDictation, WhileAnotherProgramHoldsTheKeyboardTheKeyDictatesNothing) {
  test::TextWindow window(*desktop_);
  start_program_over(window);
  ASSERT_FALSE(HasFatalFailure());
  {
    test::KeyboardTaker locker;
    ASSERT_TRUE(locker.holds());
    expect_nothing_dictated(window, "another program holds the keyboard");
  }
  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1500ms));
  EXPECT_TRUE(window.shows(kTranscript)) << window.text() << "\n" << test::read_file(home_.log());
  expect_kept();
}

TEST_F(ProgramDictation, AtTheI3lockScreenTheKeyDictatesNothing) {
  test::TextWindow window(*desktop_);
  start_program_over(window);
  ASSERT_FALSE(HasFatalFailure());
  const pid_t locker = test::spawn({"i3lock", "--nofork", "--color=000000"});
  ASSERT_GT(locker, 0);
  ASSERT_TRUE(test::eventually(test::keyboard_taken, 10s)) << "i3lock never took the keyboard";
  expect_nothing_dictated(window, "another program holds the keyboard");
  test::stop(locker);
  ASSERT_TRUE(test::eventually([] { return !test::keyboard_taken(); }, 10s));
  // i3lock leaves the focus where it found it.
  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1500ms));
  EXPECT_TRUE(window.shows(kTranscript)) << window.text() << "\n" << test::read_file(home_.log());
}

// A hands-free dictation, then i3lock (which tells nobody but takes the
// keyboard): the dictation ends without its text, the microphone closes, the
// password typed at the locker changes nothing, and the tap after the unlock
// inserts nothing of what was said meanwhile.
TEST_F(ProgramDictation, AHandsFreeDictationEndsWithoutItsTextWhenI3lockTakesTheKeyboard) {
  test::TextWindow window(*desktop_);
  start_program_over(window);
  ASSERT_FALSE(HasFatalFailure());
  go_hands_free();
  ASSERT_FALSE(HasFatalFailure());
  pid_t locker = -1;
  const std::string before = expect_cancelled_at_the_grab(window, [&] {
    locker = test::spawn({"i3lock", "--nofork", "--color=000000"});
    ASSERT_GT(locker, 0);
  });
  test::run_output("xdotool type --delay 20 'pass word'; xdotool key Return");
  std::this_thread::sleep_for(1s);
  test::stop(locker);
  ASSERT_TRUE(test::eventually([] { return !test::keyboard_taken(); }, 10s));
  const std::size_t finals = times_logged("final text");
  ASSERT_TRUE(test::press_right_ctrl(true) && test::press_right_ctrl(false));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(window.text(), before) << test::read_file(home_.log());
  EXPECT_EQ(times_logged("final text"), finals) << test::read_file(home_.log());
}

// A held dictation, then a client that only grabs the keyboard: the same,
// and once the keyboard is given back the key dictates again.
TEST_F(ProgramDictation, AHeldDictationEndsWithoutItsTextWhenAnotherProgramGrabsTheKeyboard) {
  test::TextWindow window(*desktop_);
  start_program_over(window);
  ASSERT_FALSE(HasFatalFailure());
  start_holding();
  ASSERT_FALSE(HasFatalFailure());
  std::optional<test::KeyboardTaker> locker;
  expect_cancelled_at_the_grab(window, [&] {
    locker.emplace();
    ASSERT_TRUE(locker->holds());
  });
  ASSERT_TRUE(test::press_right_ctrl(false));
  std::this_thread::sleep_for(1s);
  locker.reset();
  EXPECT_EQ(window.text(), "");

  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1500ms));
  EXPECT_TRUE(window.shows(kTranscript)) << window.text() << "\n" << test::read_file(home_.log());
}

// What users do while dictating, each for seconds, is no lock: the text
// view's menu (a GTK menu holds the keyboard while it is open), the window
// manager's own desktop menu, its window switcher (Alt+Tab held) and a
// window drag. A hands-free dictation goes on through them and its text goes
// in once.
TEST_F(ProgramDictation, AHandsFreeDictationGoesOnThroughAMenuTheWindowSwitcherAndADrag) {
  test::TextWindow window(*desktop_);
  start_program_over(window);
  ASSERT_FALSE(HasFatalFailure());
  go_hands_free();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually([&] { return dictating(); }, 10s));
  open_text_menu();
  std::this_thread::sleep_for(2500ms);
  close_menu();
  // A right click on the desktop, beside the window.
  test::run_output("xdotool mousemove 1000 200 click 3");
  ASSERT_TRUE(test::eventually(test::keyboard_taken, 5s)) << "the desktop menu did not open";
  std::this_thread::sleep_for(2500ms);
  close_menu();
  test::run_output("xdotool keydown Alt_L key Tab sleep 2 keyup Alt_L");
  test::run_output(
      "xdotool getactivewindow mousemove --window %1 100 -8 mousedown 1 sleep 0.3 mousemove_relative 40 30 "
      "sleep 2 mouseup 1");
  EXPECT_TRUE(pill_visible());
  EXPECT_EQ(test::capture_streams(), 1) << test::read_file(home_.log());
  // What a double tap heard late as a hold has inserted is in by now.
  const std::string before = window.text();
  ASSERT_TRUE(test::press_right_ctrl(true) && test::press_right_ctrl(false));
  EXPECT_TRUE(window.shows(before + kTranscript, 10s)) << window.text() << "\n" << test::read_file(home_.log());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(window.text(), before + kTranscript) << "inserted once";
  EXPECT_EQ(times_logged("holds the keyboard"), 0u) << test::read_file(home_.log());
}

// A hold let go while the text view's menu is open: the text waits for the
// menu to close and then goes in, once.
TEST_F(ProgramDictation, AHoldLetGoWhileAMenuIsOpenIsInsertedOnceTheMenuCloses) {
  expect_a_hold_let_go_in_a_menu_inserted_once([] { open_text_menu(); });
}

// The program is asked to end while a dictation's text waits for a menu to
// give the keyboard back: the end does not wait for the menu, and the text
// is not lost. It goes on the clipboard, which a clipboard manager takes
// over at the end, and into the history; the log says what happened.
TEST_F(ProgramDictation, AnEndWhileATextWaitsForTheKeyboardKeepsTheText) {
  test::ClipboardManager manager(test::ManagerKind::saves);
  test::TextWindow window(*desktop_);
  let_go_of_a_hold_in_a_menu(window, [] { open_text_menu(); });
  ASSERT_FALSE(HasFatalFailure());
  ::kill(program_->pid(), SIGTERM);
  EXPECT_EQ(program_->wait_exit(10s), 0);
  close_menu();
  EXPECT_NE(test::read_file(home_.log())
                .find(fmt::format("insert by Paste: Failed {{ message: \"{} {}\" }}", kClosingBeforeInsertion,
                                  kTextOnClipboard)),
            std::string::npos)
      << test::read_file(home_.log());
  EXPECT_EQ(test::run_output("xclip -selection clipboard -o -t UTF8_STRING"), kTranscript);
  const auto history = json::parse(test::read_file(home_.data() / "history.json"));
  ASSERT_TRUE(history && history->is_array() && history->as_array()->size() == 1u);
  EXPECT_EQ(*(*history->as_array())[0].find("raw")->as_string(), kTranscript);
  EXPECT_EQ(window.text(), "");
}

// Our own tray menu holds the keyboard as another program's menu does, and
// is no more a locker than one: a hands-free dictation goes on through it
// and its text goes in once; the tap that ends it may come while it is open.
TEST_F(ProgramDictation, AHandsFreeDictationGoesOnThroughOurOwnTrayMenu) {
  start_tray();
  ASSERT_FALSE(HasFatalFailure());
  test::TextWindow window(*desktop_);
  start_program_over(window);
  ASSERT_FALSE(HasFatalFailure());
  go_hands_free();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually([&] { return dictating(); }, 10s));
  open_tray_menu();
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(pill_visible());
  EXPECT_EQ(test::capture_streams(), 1) << test::read_file(home_.log());
  close_menu();
  const std::string before = window.text();
  open_tray_menu();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::press_right_ctrl(true) && test::press_right_ctrl(false));
  std::this_thread::sleep_for(1s);
  close_menu();
  EXPECT_TRUE(window.shows(before + kTranscript, 10s)) << window.text() << "\n" << test::read_file(home_.log());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(window.text(), before + kTranscript) << "inserted once";
  EXPECT_EQ(times_logged("the dictation is cancelled"), 0u) << test::read_file(home_.log());
  EXPECT_EQ(times_logged("the session is locked"), 0u);
}

// A hold let go while our own tray menu is open: the same.
TEST_F(ProgramDictation, AHoldLetGoWhileOurOwnTrayMenuIsOpenIsInsertedOnceItCloses) {
  start_tray();
  ASSERT_FALSE(HasFatalFailure());
  expect_a_hold_let_go_in_a_menu_inserted_once([&] { open_tray_menu(); });
}

// A locker that shows nothing (as xtrlock) during a hands-free dictation is
// a lock; and i3lock four seconds after a dictation closes the microphone
// that was kept open for the next one.
TEST_F(ProgramDictation, ALockerThatShowsNothingEndsTheDictationAndI3lockClosesTheWarmMicrophone) {
  test::TextWindow window(*desktop_);
  start_program_over(window);
  ASSERT_FALSE(HasFatalFailure());
  go_hands_free();
  ASSERT_FALSE(HasFatalFailure());
  std::optional<test::KeyboardTaker> locker;
  const std::string before = expect_cancelled_at_the_grab(window, [&] {
    locker.emplace(test::TakerLook::invisible);
    ASSERT_TRUE(locker->holds());
  });
  locker.reset();
  ASSERT_TRUE(test::eventually([] { return !test::keyboard_taken(); }, 10s));

  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1500ms));
  ASSERT_TRUE(window.shows(before + kTranscript, 10s)) << window.text() << "\n" << test::read_file(home_.log());
  EXPECT_EQ(test::capture_streams(), 1) << "kept open for the next dictation";
  std::this_thread::sleep_for(4s);
  const pid_t i3lock = test::spawn({"i3lock", "--nofork", "--color=000000"});
  ASSERT_GT(i3lock, 0);
  // Timed from the locker's grab: how long i3lock itself takes to start is
  // no part of the rule.
  ASSERT_TRUE(test::eventually([] { return test::keyboard_taken(); }, 30s));
  const auto locked_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::eventually([] { return test::capture_streams() == 0; }, 5s)) << test::read_file(home_.log());
  const auto closed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - locked_at).count();
  EXPECT_LT(closed_ms, 3000) << "the microphone closed " << closed_ms << " ms after the lock";
  EXPECT_TRUE(test::eventually_contains(home_.log(), "[key] another program holds the keyboard: the microphone is closed", 5s));
  test::stop(i3lock);
}

// The screen saver of the desktop says the screen is locked while the key is
// held: the dictation is cancelled at once, and the key starts nothing until
// the screen is unlocked.
TEST_F(ProgramDictation, ADictationUnderWayWhenTheScreenLocksIsCancelled) {
  test::FakeScreenSaver saver;
  ASSERT_TRUE(saver.owned());
  test::TextWindow window(*desktop_);
  start_program_over(window);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually([&] { return saver.asked() > 0; }, 10s)) << "the program never asked the screen saver";

  start_holding();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually_contains(home_.log(), "[dictation 1] started", 10s)) << test::read_file(home_.log());
  ASSERT_TRUE(test::eventually([&] { return pill_visible(); }, 10s));
  saver.set_active(true);
  EXPECT_TRUE(test::eventually_contains(home_.log(), "[key] the session is locked", 10s));
  EXPECT_TRUE(test::eventually([&] { return !pill_visible(); }, 10s)) << "the pill stays above the lock screen";
  EXPECT_TRUE(test::eventually([] { return test::capture_streams() == 0; }, 5s)) << "the microphone stays open";
  EXPECT_TRUE(test::eventually_contains(home_.log(), "[dictation 1] +", 10s));
  ASSERT_TRUE(test::press_right_ctrl(false));
  EXPECT_TRUE(test::eventually([&] {
    const std::string log = test::read_file(home_.log());
    return log.find("[dictation 1] +") != std::string::npos && log.find(" cancelled") != std::string::npos;
  }, 10s)) << test::read_file(home_.log());
  // The stand-in saw the session end without a finish.
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& entry : standin_.log())
      if (test::log_field(entry, "event") == "close") return true;
    return false;
  }, 10s));
  for (const auto& entry : standin_.log())
    EXPECT_EQ(test::log_field(entry, "data").find("finish"), std::string::npos);

  // Still locked: a hold starts nothing.
  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1s));
  EXPECT_TRUE(test::eventually_contains(home_.log(), "[key] dictation key ignored: the session is locked", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(test::read_file(home_.log()).find("[dictation 2]"), std::string::npos);
  EXPECT_EQ(window.text(), "");

  saver.set_active(false);
  ASSERT_TRUE(test::eventually_contains(home_.log(), "[key] the session is unlocked", 10s));
  ASSERT_TRUE(test::hold_right_ctrl(fifo_, 1500ms));
  EXPECT_TRUE(window.shows(kTranscript)) << window.text() << "\n" << test::read_file(home_.log());
}

}  // namespace
}  // namespace qm
