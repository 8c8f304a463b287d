// Dictation delivered into real programs: terminals, a GTK and a Qt editor
// and a browser, by paste and by typing. What arrived is compared byte for
// byte: terminals run `cat` into a file, editors and the browser are read
// back through the clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>

#include "apps.hpp"
#include "delivery.hpp"
#include "json.hpp"
#include "delivery/x11_support.hpp"
#include "platform/sim/recording_events.hpp"
#include "support/persian_texts.hpp"
#include <X11/keysym.h>
#include "platform/linux/x11_delivery.hpp"

namespace qm {

void PrintTo(const InsertOutcome& outcome, std::ostream* out) { *out << debug_form(outcome); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::run_output;

// A zero-width non-joiner, Persian digits, a Latin word and a line break.
const std::string kDictation = "\u0633\u0644\u0627\u0645 \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 "
                               "\u06F1\u06F2\u06F3 test\n\u062E\u062F\u0627\u062D\u0627\u0641\u0638";
const std::string kUserClipboard = "the user's own clipboard";
const std::string kUserSelection = "the user's selected words";

enum class Kind { terminal, editor, browser };

struct Program {
  std::string name;
  Kind kind;
  std::string window_class;  // part of the WM_CLASS of its window
  // The command line; in a terminal's, {cat} stands for the command that
  // copies what arrives into the output file.
  std::vector<std::string> command;
  std::string query = "";  // for the browser page
};

std::string program_name(const testing::TestParamInfo<std::tuple<Program, bool>>& info) {
  std::string name = std::get<0>(info.param).name + (std::get<1>(info.param) ? "_Typed" : "_Pasted");
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class RealPrograms : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LC_ALL", "C.UTF-8", 1);
    // The programs keep their settings and sessions apart from the user's
    // (an editor restoring an earlier session would take the focus).
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      const fs::path folder = dir / "home" / name;
      fs::create_directories(folder);
      ::setenv(name, folder.c_str(), 1);
    }
    auto opened = platform::x11::open_x11_delivery_desktop();
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
    clipboard_owner = test::other_program_copies({{"UTF8_STRING", kUserClipboard}});
    auto primary = platform::x11::X11Clipboard::start("", {}, "PRIMARY");
    ASSERT_TRUE(primary);
    selection_owner = std::move(*primary);
    ASSERT_TRUE(selection_owner->open());
    ASSERT_TRUE(selection_owner->clear());
    ASSERT_TRUE(selection_owner->write("UTF8_STRING", kUserSelection));
    ASSERT_TRUE(selection_owner->publish());
    selection_owner->close();
    // Copies what a terminal receives into a file, byte for byte, as it comes.
    std::ofstream(dir / "cat-into") << "#!/bin/sh\nstty -icanon -echo min 1\nexec cat > \"$1\"\n";
    fs::permissions(dir / "cat-into", fs::perms::owner_all);
  }

  void TearDown() override {
    for (pid_t pid : started) test::stop(pid);
  }

  std::vector<std::string> command_line(const Program& program) {
    std::vector<std::string> out;
    for (const std::string& part : program.command) {
      if (part == "{cat}") {
        out.push_back((dir / "cat-into").string());
        out.push_back(output().string());
      } else if (part == "{cat-line}") {
        out.push_back((dir / "cat-into").string() + " " + output().string());
      } else if (part == "{app-page}") {
        out.push_back("--app=file://" QM_APPS_DIR "/slow_paste.html" + program.query);
      } else if (part == "{chromium-under-another-name}") {
        out.push_back(chromium_under_another_name().string());
      } else if (part == "{new-file}") {
        out.push_back((dir / "notes.txt").string());
      } else if (part == "{profile}") {
        out.push_back("--user-data-dir=" + (dir / "profile").string());
      } else {
        out.push_back(part);
      }
    }
    return out;
  }

  // Starts the program and waits until its window has the focus (and, for a
  // terminal, until `cat` is waiting).
  void start(const Program& program) {
    const pid_t pid = test::spawn(command_line(program));
    ASSERT_GT(pid, 0);
    started.push_back(pid);
    ASSERT_TRUE(eventually(
        [&] {
          const auto window = desktop->foreground_window();
          const auto window_class = window ? desktop->window_class(window) : std::nullopt;
          return window_class && window_class->find(program.window_class) != std::string::npos;
        },
        20s))
        << program.name << " did not show its window";
    if (program.kind == Kind::terminal) {
      ASSERT_TRUE(eventually([&] { return fs::exists(output()); }, 10s));
    }
    // The page's text area takes the focus from a click, as the user's would.
    if (program.kind == Kind::browser) {
      ASSERT_TRUE(eventually(
          [&] { return desktop->window_title(desktop->foreground_window()).value_or("").starts_with("Slow editor"); },
          20s));
      page_window = desktop->foreground_window();
      (void)run_output("xdotool getactivewindow mousemove --window %1 100 100 click 1");
      ASSERT_TRUE(eventually([&] { return desktop->window_title(page_window) == "Slow editor: focused"; }, 20s))
          << "the text area did not take the focus";
    }
    std::this_thread::sleep_for(500ms);  // the widget takes the keyboard focus once mapped
  }

  InsertOutcome deliver(bool typing, const std::string& text = kDictation) {
    std::lock_guard lock(delivery_lock());
    const auto started_at = std::chrono::steady_clock::now();
    InsertOutcome outcome = deliver_text(*desktop, text, typing);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
    std::cout << "delivery by " << (typing ? "typing" : "paste") << " took " << took.count() << " ms\n";
    return outcome;
  }

  // What arrived: the terminal's file, or the editor's whole text read back
  // through the clipboard; the page's once it is what is expected.
  std::string arrived(Kind kind, const std::string& expected = kDictation) {
    if (kind == Kind::terminal) return test::read_file(output());
    if (kind == Kind::browser) {
      std::optional<std::string> text;
      eventually([&] { return (text = page_text()) == expected; });
      return text.value_or("");
    }
    // Pressed again until they work: the program may still be taking in a
    // change of the keyboard map.
    std::string text;
    eventually([&] {
      (void)run_output("xdotool key --clearmodifiers ctrl+a ctrl+c");
      text = run_output("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
      return text != kUserClipboard && !text.empty();
    });
    return text;
  }

  // The page's title is its text as JSON; none before the first change.
  std::optional<std::string> page_text() {
    const auto title = desktop->window_title(page_window);
    // The window manager's title wraps right-to-left text in direction marks.
    if (!title || title->find('"') == std::string::npos) return std::nullopt;
    const auto value = json::parse(title->substr(title->find('"'), title->rfind('"') - title->find('"') + 1));
    if (!value || !value->as_string()) return std::nullopt;
    return *value->as_string();
  }

  // Chromium as a program built on it (VS Code, Slack) comes: its files
  // beside a program file of another name.
  fs::path chromium_under_another_name() {
    const fs::path folder = dir / "chat-app";
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator("/usr/lib/chromium")) {
      if (entry.path().filename() != "chromium") fs::create_symlink(entry.path(), folder / entry.path().filename());
    }
    std::error_code linked;
    fs::create_hard_link("/usr/lib/chromium/chromium", folder / "chat", linked);
    if (linked) fs::copy_file("/usr/lib/chromium/chromium", folder / "chat");
    return folder / "chat";
  }

  std::string clipboard_text() { return run_output("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null"); }
  std::string selection_text() { return run_output("xclip -selection primary -o -t UTF8_STRING 2>/dev/null"); }
  fs::path output() const { return dir / "arrived"; }

  test::TempDir dir;
  std::unique_ptr<platform::Desktop> desktop;
  std::unique_ptr<platform::x11::X11Clipboard> clipboard_owner;
  std::unique_ptr<platform::x11::X11Clipboard> selection_owner;
  std::vector<pid_t> started;
  platform::WindowId page_window = 0;
};

class EveryProgram : public RealPrograms, public testing::WithParamInterface<std::tuple<Program, bool>> {};

TEST_P(EveryProgram, TheDictationArrivesExactlyAndTheClipboardComesBack) {
  const auto& [program, typing] = GetParam();
  start(program);
  ASSERT_FALSE(HasFatalFailure());
  if (program.kind == Kind::terminal) {
    EXPECT_TRUE(is_terminal(read_focused_app(*desktop).exe)) << "a terminal must never get Ctrl+Z";
  }
  ASSERT_EQ(deliver(typing), InsertOutcome{});
  if (program.kind == Kind::terminal) {
    EXPECT_TRUE(eventually([&] { return arrived(Kind::terminal) == kDictation; }));
    EXPECT_EQ(arrived(Kind::terminal), kDictation);
  }
  EXPECT_EQ(clipboard_text(), kUserClipboard);
  EXPECT_EQ(selection_text(), kUserSelection);
  if (program.kind != Kind::terminal) {
    EXPECT_EQ(arrived(program.kind), kDictation);
  }
}

// urxvt's default extensions ask before pasting several lines (the user's
// answer then decides); the byte check runs without them.
const std::array<std::string, 2> kNoUrxvtExtensions{"-xrm", "URxvt.perl-ext-common:"};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

const Program kXterm{"xterm", Kind::terminal, "XTerm", {"xterm", "-e", "{cat}"}};
const Program kMousepad{"mousepad", Kind::editor, "ousepad", {"mousepad"}};
const Program kFeatherpad{"featherpad", Kind::editor, "eather", {"featherpad", "--standalone"}};
// A new instance with an empty session, not one already running; with no
// document it shows a welcome page that takes no text.
const Program kKate{"kate", Kind::editor, "kate", {"kate", "--startanon", "{new-file}"}};
const Program kChromium{"chromium",
                        Kind::browser,
                        "hromium",
                        {"chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-sync",
                         "--disable-background-networking", "--disable-component-update", "--password-store=basic",
                         "{profile}", "{app-page}"}};
// Chromium under a name of its own, as programs built on it (VS Code, Slack) are.
const Program kChromiumUnderAnotherName = [] {
  Program program = kChromium;
  program.name = "chromium_under_another_name";
  program.command.front() = "{chromium-under-another-name}";
  return program;
}();

INSTANTIATE_TEST_SUITE_P(
    Desktop, EveryProgram,
    testing::Combine(testing::Values(kXterm,
                                     Program{"urxvt", Kind::terminal, "URxvt", {"urxvt", kNoUrxvtExtensions[0], kNoUrxvtExtensions[1], "-e", "{cat}"}},
                                     Program{"sakura", Kind::terminal, "akura", {"sakura", "-x", "{cat-line}"}},
                                     kMousepad, kFeatherpad, kKate, kChromium),
                     testing::Values(false, true)),
    program_name);

TEST_F(RealPrograms, TheWindowsOfATerminalServerAreATerminals) {
  const pid_t server = test::spawn({"urxvtd", "-q"});
  ASSERT_GT(server, 0);
  started.push_back(server);
  ASSERT_TRUE(eventually([] { return run_output("urxvtc -e true 2>&1; echo $?").ends_with("0\n"); }, 10s));
  start({"urxvtc", Kind::terminal, "URxvt", {"urxvtc", kNoUrxvtExtensions[0], kNoUrxvtExtensions[1], "-e", "{cat}"}});
  ASSERT_FALSE(HasFatalFailure());
  const FocusedApp app = read_focused_app(*desktop);
  EXPECT_EQ(app.exe, "windowsterminal.exe");
  ASSERT_EQ(deliver(false), InsertOutcome{});
  EXPECT_TRUE(eventually([&] { return arrived(Kind::terminal) == kDictation; }));
  EXPECT_EQ(clipboard_text(), kUserClipboard);
}

TEST_F(RealPrograms, ATerminalUnknownByNameIsKnownByItsWindowClass) {
  fs::copy_file("/usr/bin/xterm", dir / "my-shell");
  start({"my-shell", Kind::terminal, "XTerm", {(dir / "my-shell").string(), "-e", "{cat}"}});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(read_focused_app(*desktop).exe, "windowsterminal.exe");
  ASSERT_EQ(deliver(false), InsertOutcome{});
  EXPECT_TRUE(eventually([&] { return arrived(Kind::terminal) == kDictation; }));
}

// A clipboard manager reads every new clipboard as it polls: its reads are
// another process's.
TEST_F(RealPrograms, APasteTheProgramNeverReadsIsReportedAndLeftOnTheClipboard) {
  // An xterm whose Shift+Insert inserts nothing.
  start({"xterm-deaf",
         Kind::terminal,
         "XTerm",
         {"xterm", "-xrm", "*VT100.translations: #override Shift <KeyPress> Insert: string(\"\")", "-e", "{cat}"}});
  ASSERT_FALSE(HasFatalFailure());
  // Polling before the paste starts, or its reads would not be among the paste's.
  const fs::path polled = dir / "polled";
  started.push_back(test::spawn({"sh", "-c",
                                 "while :; do xclip -selection clipboard -o -t UTF8_STRING >/dev/null 2>&1; touch '" +
                                     polled.string() + "'; sleep 0.1; done"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(polled); })) << "the clipboard manager never polled";
  EXPECT_EQ(deliver(false), InsertOutcome::failed(std::string(kPasteNotTaken)));
  EXPECT_EQ(arrived(Kind::terminal), "");
  EXPECT_EQ(clipboard_text(), kDictation) << "left where the user can paste it";
}

// A program that reads the paste through a second X connection of its own
// has taken it all the same: the text is in, the user's clipboard back. A
// clipboard watcher on another connection of the program reads every new
// clipboard at once: that read is no paste, only one that follows the keys
// is, and one that follows them only because the watcher was slow to ask is
// not. A program that never pastes has not taken it, even where its watcher
// then takes the clipboard over with the text.
TEST_F(RealPrograms, OnlyAReadAfterTheKeysThroughAnyConnectionOfTheProgramIsThePaste) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool pastes;
  };
  const Case cases[] = {{"pastes", {}, true},
                        {"pastes, with a watcher", {"watch"}, true},
                        {"a watcher, never pastes", {"watch", "no-paste"}, false},
                        {"a slow watcher, never pastes", {"watch", "slow", "no-paste"}, false},
                        {"a watcher that keeps the clipboard, never pastes", {"watch", "keep", "no-paste"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command{QM_TWO_CONNECTION_READER, "Reader", output().string()};
    command.insert(command.end(), c.flags.begin(), c.flags.end());
    fs::remove(output());
    clipboard_owner = test::other_program_copies({{"UTF8_STRING", kUserClipboard}});
    start({"two-connection-reader", Kind::terminal, "TwoConnectionReader", command});
    ASSERT_FALSE(HasFatalFailure());
    if (c.pastes) {
      ASSERT_EQ(deliver(false), InsertOutcome{});
      EXPECT_EQ(arrived(Kind::terminal), kDictation);
      EXPECT_TRUE(eventually([&] { return clipboard_text() == kUserClipboard; })) << clipboard_text();
    } else {
      EXPECT_EQ(deliver(false), InsertOutcome::failed(std::string(kPasteNotTaken)));
      EXPECT_EQ(arrived(Kind::terminal), "");
      EXPECT_EQ(clipboard_text(), kDictation) << "left where the user can paste it";
    }
    test::stop(started.back());
    started.pop_back();
  }
}

// A desktop whose X server cannot tell any window's process (as for
// programs over TCP): a server without X-Resource, of its own, with a
// clipboard manager that reads every new clipboard as it polls.
class WithoutProcesses : public RealPrograms {
 protected:
  void SetUp() override {
    display_file_ = dir / "display";
    server_ = test::spawn({"sh", "-c",
                           "exec Xvfb -displayfd 3 -extension X-Resource -nolisten tcp -screen 0 1280x1024x24 3>" +
                               display_file_.string()});
    ASSERT_TRUE(eventually([&] { return !test::read_file(display_file_).empty(); }));
    const std::string number = test::read_file(display_file_);
    if (const char* display = std::getenv("DISPLAY")) users_display_ = display;
    ::setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
    window_manager_ = test::spawn({"openbox", "--sm-disable"});
    ASSERT_TRUE(eventually([] { return run_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
    manager_ = test::spawn(
        {"sh", "-c", "while :; do xclip -selection clipboard -o -t UTF8_STRING >/dev/null 2>&1; sleep 0.1; done"});
    RealPrograms::SetUp();
  }
  void TearDown() override {
    RealPrograms::TearDown();
    // Xlib ends the process when a server goes away under a connection.
    desktop.reset();
    clipboard_owner.reset();
    selection_owner.reset();
    for (pid_t pid : {manager_, window_manager_, server_}) test::stop(pid);
    ::setenv("DISPLAY", users_display_.c_str(), 1);
  }

 private:
  fs::path display_file_;
  std::string users_display_;
  pid_t server_ = -1, window_manager_ = -1, manager_ = -1;
};

// A window that never reads is never "inserted", however often the
// clipboard manager reads; programs that paste still do, terminals known by
// their window class with Shift+Insert.
TEST_F(WithoutProcesses, OnlyTheFocusedWindowsOwnReadIsThePaste) {
  start({"xterm-deaf",
         Kind::terminal,
         "XTerm",
         {"xterm", "-xrm", "*VT100.translations: #override Shift <KeyPress> Insert: string(\"\")", "-e", "{cat}"}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(desktop->window_process(desktop->foreground_window()), 0u) << "the server names no process";
  EXPECT_EQ(deliver(false), InsertOutcome::failed(std::string(kPasteNotTaken)));
  EXPECT_EQ(clipboard_text(), kDictation);
  test::stop(started.back());
  started.pop_back();
  fs::remove(output());

  start(kXterm);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(deliver(false), InsertOutcome{});
  EXPECT_TRUE(eventually([&] { return arrived(Kind::terminal) == kDictation; })) << arrived(Kind::terminal);

  start(kMousepad);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(deliver(false), InsertOutcome{});
  EXPECT_EQ(arrived(Kind::editor), kDictation);
}

// A page busy when the paste keys come: the browser reads the clipboard at
// once, the page only once it gets to the paste. It gets the dictation (or
// the dictation is reported not inserted and stays on the clipboard), never
// the user's own clipboard.
class BusyPage : public RealPrograms, public testing::WithParamInterface<std::string> {};

TEST_P(BusyPage, PastesTheDictationNeverTheUsersClipboard) {
  Program busy = kChromium;
  busy.query = GetParam();
  start(busy);
  ASSERT_FALSE(HasFatalFailure());
  const InsertOutcome outcome = deliver(false);
  if (outcome == InsertOutcome{}) {
    EXPECT_EQ(arrived(Kind::browser), kDictation);
    EXPECT_TRUE(eventually([&] { return clipboard_text() == kUserClipboard; }));
  } else {
    EXPECT_EQ(outcome, InsertOutcome::failed(std::string(kPasteNotTaken)));
    EXPECT_EQ(clipboard_text(), kDictation);
    // The page pastes when it gets to it: what it takes is the dictation.
    EXPECT_EQ(arrived(Kind::browser), kDictation);
  }
}

std::string busy_page_name(const testing::TestParamInfo<std::string>& info) {
  const std::array<std::string, 3> names{"Busy700OnPaste", "Busy900OnPaste", "Busy700OnEveryKey"};
  return names.at(info.index);
}

INSTANTIATE_TEST_SUITE_P(Chromium, BusyPage, testing::Values("?busy=700", "?busy=900", "?busy=700&every"),
                         busy_page_name);

// An input method running (ibus, serving the programs that read their keys
// through XIM, as a GNOME session sets it up): xterm looks each key up only
// once the input method hands it back, mousepad as the key comes. Typing
// that binds keycodes anew on the way (more different characters than
// they hold), and a paste, arrive exactly in either.
class BehindAnInputMethod : public RealPrograms, public testing::WithParamInterface<std::tuple<Program, bool>> {};

TEST_P(BehindAnInputMethod, TheDictationArrivesExactly) {
  const auto& [program, typing] = GetParam();
  test::InputMethod ibus;
  ASSERT_TRUE(ibus.running());
  start(program);
  ASSERT_FALSE(HasFatalFailure());
  const std::string& text = typing ? test::kPersianWide200 : kDictation;
  ASSERT_EQ(deliver(typing, text), InsertOutcome{});
  if (program.kind == Kind::terminal) {
    EXPECT_TRUE(eventually([&] { return arrived(Kind::terminal) == text; })) << arrived(Kind::terminal);
  } else {
    EXPECT_EQ(arrived(program.kind), text);
  }
}

INSTANTIATE_TEST_SUITE_P(Desktop, BehindAnInputMethod,
                         testing::Combine(testing::Values(kXterm, kMousepad), testing::Values(false, true)), program_name);

// The desktop, with the user typing "x" (as another program sends it) just
// as the first undo goes out: the server takes the key in before the undo
// unless it holds other programs' input, which it then takes in later.
class KeyAsTheUndoGoesOut final : public platform::Desktop {
 public:
  explicit KeyAsTheUndoGoesOut(platform::Desktop& desktop)
      : desktop_(desktop), display_(XOpenDisplay(nullptr)), x_(XKeysymToKeycode(display_, XK_x)) {
    // What the key needs to know of the server, asked now: no request of
    // ours may wait for an answer while the server holds our input.
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
  }
  ~KeyAsTheUndoGoesOut() override {
    if (taken_in_.valid()) taken_in_.wait();
    XCloseDisplay(display_);
  }

  std::size_t send_input(std::span<const platform::KeyInput> records) override {
    const bool undo = std::any_of(records.begin(), records.end(), [](const auto& r) { return r.vk == platform::kVkZ; });
    if (undo && !taken_in_.valid()) {
      XTestFakeKeyEvent(display_, x_, True, CurrentTime);
      XTestFakeKeyEvent(display_, x_, False, CurrentTime);
      // Waited for on a thread of its own: a server that holds the key
      // answers only once the undo and the paste keys are in.
      taken_in_ = std::async(std::launch::async, [this] { XSync(display_, False); });
      (void)taken_in_.wait_for(2s);
    }
    return desktop_.send_input(records);
  }

  platform::WindowId foreground_window() override { return desktop_.foreground_window(); }
  std::uint32_t window_process(platform::WindowId window) override { return desktop_.window_process(window); }
  platform::WindowId focused_control(platform::WindowId window) override { return desktop_.focused_control(window); }
  std::optional<std::string> process_image(std::uint32_t pid) override { return desktop_.process_image(pid); }
  bool process_maps_file(std::uint32_t pid, std::string_view file_name) override {
    return desktop_.process_maps_file(pid, file_name);
  }
  std::optional<std::string> window_title(platform::WindowId window) override { return desktop_.window_title(window); }
  std::optional<std::string> window_class(platform::WindowId window) override { return desktop_.window_class(window); }
  platform::Elevation own_elevation() override { return desktop_.own_elevation(); }
  std::optional<platform::Elevation> process_elevation(std::uint32_t pid) override {
    return desktop_.process_elevation(pid);
  }
  bool keyboard_has_key(std::uint16_t vk) override { return desktop_.keyboard_has_key(vk); }
  void watch_user_input() override { desktop_.watch_user_input(); }
  bool hold_user_input() override { return desktop_.hold_user_input(); }
  void let_user_input_go() override { desktop_.let_user_input_go(); }
  platform::Clipboard& clipboard() override { return desktop_.clipboard(); }
  platform::Clipboard* primary_selection() override { return desktop_.primary_selection(); }
  std::chrono::steady_clock::time_point now() override { return desktop_.now(); }
  void sleep_for(std::chrono::milliseconds duration) override { desktop_.sleep_for(duration); }

 private:
  platform::Desktop& desktop_;
  Display* display_;
  KeyCode x_;
  std::future<void> taken_in_;
};

// A key that the user types just as a style rewrite's undo goes out lands
// after the improved text: the undo takes the dictation back, never the
// key, and the dictation is not doubled.
TEST_F(RealPrograms, AKeyTypedAsTheRewritesUndoGoesOutLandsAfterTheImprovedText) {
  start(kChromium);
  ASSERT_FALSE(HasFatalFailure());
  KeyAsTheUndoGoesOut users(*desktop);
  platform::sim::RecordingEventSink events;
  const auto runtime = make_runtime(1, 1);
  const ImproveJob job =
      test::paste_for_rewrite(std::shared_ptr<DeliveryContext>(new DeliveryContext{events, users, *runtime}), "two words");
  ASSERT_EQ(arrived(Kind::browser, "two words"), "two words");
  ImproveReport report(events, job.dictation_id);
  replace_with_improved_text(job, "Two words.", 1.0, report);
  EXPECT_EQ(arrived(Kind::browser, "Two words.x"), "Two words.x");
  EXPECT_EQ(events.payloads("improve"), std::vector<std::string>{R"({"kind":"improved","id":1,"text":"Two words."})"});
  EXPECT_TRUE(eventually([&] { return clipboard_text() == kUserClipboard; }));
}

// "us,ir" with the Persian group in use: the keys of v and z give Persian
// letters, and the programs still take Ctrl+V and Shift+Insert, and typing.
TEST_P(EveryProgram, DeliversWithThePersianGroupOfAUsIrMapInUse) {
  const auto& [program, typing] = GetParam();
  test::KeymapChange keymap;
  keymap.change_row(keymap.keycode(XK_v), {XK_v, XK_V, XK_Arabic_ra, XK_Arabic_ra});
  keymap.change_row(keymap.keycode(XK_z), {XK_z, XK_Z, XK_Arabic_zain, XK_Arabic_zain});
  keymap.lock_group(1);
  start(program);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(deliver(typing), InsertOutcome{});
  EXPECT_EQ(keymap.keys_down(), 0);
  EXPECT_EQ(keymap.locked_group(), 1);
  if (program.kind == Kind::terminal) {
    EXPECT_TRUE(eventually([&] { return arrived(Kind::terminal) == kDictation; }));
  } else {
    EXPECT_EQ(arrived(program.kind), kDictation);
  }
}

// Persian maps set as the user sets them: "ir" has no Latin letters at all,
// "us,ir" has them in the group that is not in use.
enum class PersianMap { persian_only, persian_group_of_us_ir };

class OnAPersianMap : public RealPrograms, public testing::WithParamInterface<std::tuple<Program, PersianMap>> {};

TEST_P(OnAPersianMap, ThePasteAndTheRewritesUndoReachTheProgram) {
  const auto& [program, map] = GetParam();
  const bool persian_only = map == PersianMap::persian_only;
  {
    // Set before the program starts, as the user's map is: a program takes
    // in a change of the map only a moment later.
    test::LayoutChange layout(persian_only ? "ir" : "-layout us,ir");
    test::KeymapChange keymap;
    if (persian_only) {
      ASSERT_EQ(keymap.keycode(XK_v), 0) << "the map still has v";
    } else {
      keymap.lock_group(1);
    }
    start(program);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(deliver(false), InsertOutcome{});
    EXPECT_EQ(clipboard_text(), kUserClipboard);
    // The page's text tells exactly what the undo took back.
    if (program.kind == Kind::browser) {
      EXPECT_EQ(arrived(Kind::browser), kDictation);
      ASSERT_TRUE(send_undo(*desktop));
      EXPECT_TRUE(eventually([&] { return page_text() == ""; })) << page_text().value_or("(no text)");
    }
    EXPECT_EQ(keymap.keys_down(), 0);
    EXPECT_EQ(keymap.locked_group(), persian_only ? 0 : 1);
  }
  // Read back with the usual map: the readers press Latin letters.
  if (program.kind == Kind::terminal) {
    EXPECT_TRUE(eventually([&] { return arrived(Kind::terminal) == kDictation; }));
  } else if (program.kind == Kind::editor) {
    EXPECT_EQ(arrived(Kind::editor), kDictation);
  }
}

std::string persian_map_name(const testing::TestParamInfo<std::tuple<Program, PersianMap>>& info) {
  return std::get<0>(info.param).name +
         (std::get<1>(info.param) == PersianMap::persian_only ? "_PersianOnly" : "_PersianGroupOfUsIr");
}

// Every program already pastes with the Persian group of "us,ir" in use
// (above); here Chromium's undo is checked on that map too.
INSTANTIATE_TEST_SUITE_P(Desktop, OnAPersianMap,
                         testing::Values(std::tuple{kXterm, PersianMap::persian_only},
                                         std::tuple{kMousepad, PersianMap::persian_only},
                                         std::tuple{kFeatherpad, PersianMap::persian_only},
                                         std::tuple{kChromium, PersianMap::persian_only},
                                         std::tuple{kChromiumUnderAnotherName, PersianMap::persian_only},
                                         std::tuple{kChromium, PersianMap::persian_group_of_us_ir}),
                         persian_map_name);

enum class KeyboardState { caps_lock, persian_group };

void PrintTo(KeyboardState state, std::ostream* out) {
  *out << (state == KeyboardState::caps_lock ? "Caps Lock on" : "the Persian group of us,ir");
}

// Text with more different characters than the spare keycodes hold on one
// level, typed exactly while Caps Lock is on (which must not capitalize its
// Latin word) or the Persian group of "us,ir" is in use.
class ManyCharacters : public RealPrograms, public testing::WithParamInterface<std::tuple<Program, KeyboardState>> {};

TEST_P(ManyCharacters, AreTypedExactly) {
  const auto& [program, state] = GetParam();
  test::KeymapChange keymap;
  if (state == KeyboardState::caps_lock) {
    keymap.lock_modifier(XK_Caps_Lock);
  } else {
    keymap.change_row(keymap.keycode(XK_v), {XK_v, XK_V, XK_Arabic_ra, XK_Arabic_ra});
    keymap.change_row(keymap.keycode(XK_z), {XK_z, XK_Z, XK_Arabic_zain, XK_Arabic_zain});
    keymap.lock_group(1);
  }
  start(program);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(deliver(true, test::kPersianNote), InsertOutcome{});
  EXPECT_EQ(keymap.keys_down(), 0);
  if (program.kind == Kind::terminal) {
    EXPECT_TRUE(eventually([&] { return arrived(Kind::terminal) == test::kPersianNote; }));
  }
  EXPECT_EQ(arrived(program.kind), test::kPersianNote);
}

std::string many_characters_name(const testing::TestParamInfo<std::tuple<Program, KeyboardState>>& info) {
  return std::get<0>(info.param).name +
         (std::get<1>(info.param) == KeyboardState::caps_lock ? "_CapsLockOn" : "_PersianGroupOfUsIr");
}

INSTANTIATE_TEST_SUITE_P(Desktop, ManyCharacters,
                         testing::Combine(testing::Values(kXterm, kMousepad),
                                          testing::Values(KeyboardState::caps_lock, KeyboardState::persian_group)),
                         many_characters_name);

// Locks on, or modifiers that the user still holds from the dictation's
// end, while the dictation is typed and then pasted: the letters of its
// Latin word sit alone on their keycodes (GTK capitalizes such a key under
// Caps Lock whatever its type), a locked or held Shift would give every key
// its second level and make other shortcuts of the paste keys, a held Ctrl
// would make shortcuts of the typed keys. Every lock and held key is as
// the user had it afterwards.
enum class UsersKeys { caps_lock, shift_lock, shift_and_ctrl_held };

class LocksAndHeldKeys : public RealPrograms, public testing::WithParamInterface<std::tuple<Program, UsersKeys>> {};

TEST_P(LocksAndHeldKeys, ChangeNothingThatIsTypedOrPasted) {
  const auto& [program, keys] = GetParam();
  {
    test::KeymapChange keymap;
    test::UsersKeyboard users;
    if (keys == UsersKeys::caps_lock) keymap.lock_modifier(XK_Caps_Lock);
    if (keys == UsersKeys::shift_lock) keymap.lock_modifier(XK_Shift_L);
    start(program);
    ASSERT_FALSE(HasFatalFailure());
    if (keys == UsersKeys::shift_and_ctrl_held) {
      users.press(XK_Shift_R);
      users.press(XK_Control_L);
    }
    const unsigned locked = keymap.locked_modifiers();
    ASSERT_EQ(deliver(true), InsertOutcome{});
    ASSERT_EQ(deliver(false), InsertOutcome{});
    EXPECT_EQ(keymap.locked_modifiers(), locked);
    if (keys == UsersKeys::shift_and_ctrl_held) {
      EXPECT_TRUE(users.down(XK_Shift_R));
      EXPECT_TRUE(users.down(XK_Control_L));
    }
  }
  // Read back once the user has let go and the locks are off: the readers
  // press keys of their own.
  const std::string twice = kDictation + kDictation;
  if (program.kind == Kind::terminal) {
    EXPECT_TRUE(eventually([&] { return arrived(Kind::terminal) == twice; })) << arrived(Kind::terminal);
  } else {
    EXPECT_EQ(arrived(program.kind, twice), twice);
  }
}

std::string users_keys_name(const testing::TestParamInfo<std::tuple<Program, UsersKeys>>& info) {
  const std::array<std::string, 3> names{"_CapsLock", "_ShiftLock", "_ShiftAndCtrlHeld"};
  return std::get<0>(info.param).name + names.at(static_cast<std::size_t>(std::get<1>(info.param)));
}

INSTANTIATE_TEST_SUITE_P(Desktop, LocksAndHeldKeys,
                         testing::Combine(testing::Values(kXterm, kMousepad, kFeatherpad, kKate, kChromium),
                                          testing::Values(UsersKeys::caps_lock, UsersKeys::shift_lock,
                                                          UsersKeys::shift_and_ctrl_held)),
                         users_keys_name);

}  // namespace
}  // namespace qm
