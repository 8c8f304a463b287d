// The program itself dictates: started with a fresh data folder on a
// virtual desktop with a private audio server and the stand-in cloud,
// holding right Ctrl (the test switch counts XTEST keys as the user's) over
// a GTK window, xterm or a Chromium text area inserts the transcript there, with the vocabulary's
// spelling and the snippet, and keeps it in the history and statistics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "delivery/x11_support.hpp"
#include "json.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "stats.hpp"
#include "support/sound_server.hpp"
#include "support/standin.hpp"

// Xlib's macros must come after everything else.
#include "shell_gui/desktop_support.hpp"
#include "support/dictation_key.hpp"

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
    // Set up already (the main window stays hidden and the application
    // keeps the focus); improving would need a signed-in account.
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
    program_.emplace(home_, std::vector<std::string>{});
    // A whole program starting on a busy machine: a generous bound.
    ASSERT_TRUE(test::eventually_contains(home_.log(), "[key] keyboard hook installed (watching RightCtrl)", 30s))
        << test::read_file(home_.log());
  }

  // The history and the statistics hold the one dictation.
  void expect_kept() {
    ASSERT_TRUE(test::eventually([&] {
      return test::read_file(home_.data() / "stats.json").find("words") != std::string::npos &&
             test::read_file(home_.data() / "history.json").find("salam") != std::string::npos;
    }, 20s));
    const auto history = json::parse(test::read_file(home_.data() / "history.json"));
    ASSERT_TRUE(history && history->is_array() && history->as_array()->size() == 1u);
    EXPECT_EQ(*(*history->as_array())[0].find("raw")->as_string(), kTranscript);
    const auto stats = json::parse(test::read_file(home_.data() / "stats.json"));
    ASSERT_TRUE(stats);
    const json::Value* today = stats->find(local_date_key(0));
    ASSERT_TRUE(today) << test::read_file(home_.data() / "stats.json");
    EXPECT_EQ(*json::read_u64(*today->find("words")), 4u);
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(test::read_file(home_.log()).find("salam"), std::string::npos) << "no dictated text in the log";
  }

  test::StandIn standin_{{.stream_scenario = "text"}};
  test::ProgramHome home_;
  std::string fifo_;
  std::unique_ptr<platform::Desktop> desktop_;
  std::optional<test::Program> program_;
};

TEST_F(ProgramDictation, HoldingRightCtrlInsertsTheTranscriptIntoAGtkWindow) {
  auto other = test::other_program_copies({{"UTF8_STRING", "theirs"}});
  test::TextWindow window(*desktop_);
  ASSERT_TRUE(window.focused());
  start_program();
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
  expect_kept();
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
  expect_kept();
  test::stop(chromium);
}

// The sound server has no devices at the start, then comes back with them,
// then goes away during use: the program starts and stays up, every press
// without a microphone ends in the "not found" failure, and the dictation
// after the server's return inserts its text without a restart.
TEST_F(ProgramDictation, ASoundServerWithoutDevicesThenBackThenGone) {
  const auto not_found = [&] {
    const std::string line = "[mic] could not open: No microphone found.";
    const std::string log = test::read_file(home_.log());
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  };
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
