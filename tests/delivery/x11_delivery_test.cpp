// Delivery on a real X11 desktop (Xvfb + openbox): focus, typing through
// XTest, pasting through the CLIPBOARD selection with the user's clipboard
// saved and restored, into a GTK text window.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "apps.hpp"
#include "delivery.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::Desktop;
using platform::x11::X11Clipboard;

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

pid_t spawn(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
    ::pclose(p);
  }
  return out;
}

// The GTK text window, focused, with its text mirrored into a file.
class TextWindow {
 public:
  explicit TextWindow(Desktop& desktop, const std::string& title = "Notes") {
    pid_ = spawn({QM_TEXT_WINDOW, title, (dir_ / "text").string()});
    focused_ = eventually([&] {
      const auto window = desktop.foreground_window();
      return window != 0 && desktop.window_process(window) == static_cast<std::uint32_t>(pid_) &&
             desktop.focused_control(window) != 0;
    });
    std::this_thread::sleep_for(200ms);  // the text view takes the focus once mapped
  }
  ~TextWindow() { stop(pid_); }

  bool focused() const { return focused_; }
  pid_t pid() const { return pid_; }
  std::string text() const { return test::read_file(dir_ / "text"); }
  bool shows(const std::string& expected) const {
    return eventually([&] { return text() == expected; });
  }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  bool focused_ = false;
};

// Another program that owns the clipboard, with `content` as its formats.
std::unique_ptr<X11Clipboard> other_program_copies(const std::vector<std::pair<std::string, std::string>>& content) {
  auto other = X11Clipboard::start();
  EXPECT_TRUE(other);
  if (!other) return nullptr;
  EXPECT_TRUE((*other)->open());
  EXPECT_TRUE((*other)->clear());
  for (const auto& [format, data] : content) EXPECT_TRUE((*other)->write(format, data));
  (*other)->close();
  return std::move(*other);
}

std::string binary_blob(std::size_t size) {
  std::string blob(size, '\0');
  for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<char>((i * 7919) % 251);
  return blob;
}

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

TEST_F(X11Delivery, ACopyDuringThePasteIsKept) {
  auto first = other_program_copies({{"UTF8_STRING", "before"}});
  TextWindow window(*desktop);
  ASSERT_TRUE(window.focused());
  auto paste = prepare_paste(*desktop, "dictated");
  ASSERT_TRUE(paste);
  auto second = other_program_copies({{"UTF8_STRING", "copied meanwhile"}});
  EXPECT_EQ(complete_paste(*desktop, *paste), InsertOutcome{});
  EXPECT_EQ(run_output("xclip -selection clipboard -o -t UTF8_STRING"), "copied meanwhile");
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
