// Delivery on a real X11 desktop (Xvfb + openbox): focus, typing through
// XTest, pasting through the CLIPBOARD selection with the user's clipboard
// saved and restored, into a GTK text window.
#include <gtest/gtest.h>

#include "apps.hpp"
#include "delivery.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "x11_support.hpp"
// Xlib's macros must come after everything else.
#include "support/keyboard_taker.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::Desktop;
using platform::x11::X11Clipboard;
using test::eventually;
using test::other_program_copies;
using test::run_output;
using test::spawn;
using test::stop;
using test::TextWindow;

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
