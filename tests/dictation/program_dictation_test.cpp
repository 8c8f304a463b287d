// The program itself dictates: started with a fresh data folder on a
// virtual desktop with a private audio server and the stand-in cloud,
// holding right Ctrl (the test switch counts XTEST keys as the user's) over
// a GTK text window inserts the transcript there, with the vocabulary's
// spelling and the snippet, and keeps it in the history and statistics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "delivery/x11_support.hpp"
#include "json.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "stats.hpp"
#include "support/standin.hpp"

// Xlib's macros must come after everything else.
#include "shell_gui/desktop_support.hpp"
#include "support/dictation_key.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(ProgramDictation, HoldingRightCtrlInsertsTheTranscriptIntoAGtkWindow) {
  const std::string fifo = test::load_tone_source();
  ASSERT_FALSE(fifo.empty());
  test::StandIn standin({.stream_scenario = "text"});
  ::setenv("QUILLMARSH_CLOUD_URL",
           standin.url("ws", "127.0.0.1", "/v1/stream?text=salam%20quillmarsh%20my%20sign").c_str(), 1);
  ::setenv("QUILLMARSH_TEST_XTEST_IS_REAL", "1", 1);

  test::ProgramHome home;
  // Set up already (the main window stays hidden and the text window keeps
  // the focus); improving would need a signed-in account.
  test::write_file(home.data() / "settings.json",
                   R"({"onboarded": true, "improve": false, "microphone": "E2E-Tone"})");
  test::write_file(home.data() / "vocabulary.json",
                   R"({"version": 1, "entries": [{"id": "0123456789abcdef0123456789abcdef", "text": "Quillmarsh",)"
                   R"( "added": 1700000000}]})");
  test::write_file(home.data() / "snippets.json",
                   R"([{"id": "fedcba9876543210fedcba9876543210", "trigger": "my sign", "text": "Best, Sam",)"
                   R"( "exact": false}])");

  auto desktop = platform::x11::open_x11_delivery_desktop();
  ASSERT_TRUE(desktop) << desktop.error();
  auto other = test::other_program_copies({{"UTF8_STRING", "theirs"}});
  test::TextWindow window(**desktop);
  ASSERT_TRUE(window.focused());

  test::Program program(home, {});
  ASSERT_TRUE(test::eventually_contains(home.log(), "[key] keyboard hook installed (watching RightCtrl)"))
      << test::read_file(home.log());
  fmt::print("start to the key working: {} ms\n",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - program.started())
                 .count());

  ASSERT_TRUE(test::hold_right_ctrl(fifo, 1500ms));
  EXPECT_TRUE(window.shows("salam Quillmarsh Best, Sam")) << window.text() << "\n" << test::read_file(home.log());

  // The user's clipboard is back once the paste has been read.
  other.reset();  // what the clipboard holds is the program's to serve now
  EXPECT_TRUE(test::eventually(
      [] { return test::run_output("xclip -selection clipboard -o -t UTF8_STRING") == "theirs"; }));

  ASSERT_TRUE(test::eventually([&] {
    return test::read_file(home.data() / "stats.json").find("words") != std::string::npos &&
           test::read_file(home.data() / "history.json").find("salam") != std::string::npos;
  }));
  const auto history = json::parse(test::read_file(home.data() / "history.json"));
  ASSERT_TRUE(history && history->is_array() && history->as_array()->size() == 1u) << test::read_file(home.data() / "history.json");
  EXPECT_EQ(*(*history->as_array())[0].find("raw")->as_string(), "salam Quillmarsh Best, Sam");
  const auto stats = json::parse(test::read_file(home.data() / "stats.json"));
  ASSERT_TRUE(stats);
  const json::Value* today = stats->find(local_date_key(0));
  ASSERT_TRUE(today) << test::read_file(home.data() / "stats.json");
  EXPECT_EQ(*json::read_u64(*today->find("words")), 4u);
  EXPECT_TRUE(program.running());
  // No dictated text in the log.
  EXPECT_EQ(test::read_file(home.log()).find("salam"), std::string::npos);
}

}  // namespace
}  // namespace qm
