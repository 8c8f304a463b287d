// The whole road of a dictation on a virtual desktop: right Ctrl held (the
// test switch counts XTEST keys as the user's), the microphone on a private
// PulseAudio source, the stand-in cloud for the stream and the improve
// request, and a GTK text window that receives the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dictation.hpp"
#include "finishing.hpp"
#include "history.hpp"
#include "hotkey.hpp"
#include "http_client.hpp"
#include "log.hpp"
#include "platform/input.hpp"
#include "platform/linux/x11_delivery.hpp"
#include "platform/sim/recording_events.hpp"
#include "snippets.hpp"
#include "stats.hpp"
#include "support/data_folder.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "text.hpp"
#include "vocabulary.hpp"
#include "x11_support.hpp"

// Xlib's macros must come after everything else.
#include "support/dictation_key.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

struct SignedIn final : AccessTokenSource {
  std::optional<std::string> valid_access_token() override { return "e2e-token"; }
};
struct NoPill final : PillWindow {
  void show_pill(std::uint64_t) override {}
  void hide_pill(std::uint64_t) override {}
};

// Holds the stand-in's answers to style rewrites from now on, or lets them go.
void hold_rewrites(const test::StandIn& standin, bool hold) {
  const auto answer = http_request({.method = "PUT",
                                    .url = standin.url("http", "127.0.0.1", "/_control/format"),
                                    .headers = {"Content-Type: application/json"},
                                    .body = hold ? R"({"hold": true})" : R"({"hold": false})"});
  ASSERT_TRUE(answer && answer->status == 204);
}

// With a key of the user's right after the text appears, the improved text
// must not replace it: the key would be undone and the dictation doubled.
class DeliveryEndToEnd : public testing::TestWithParam<bool> {};

TEST_P(DeliveryEndToEnd, HoldReleaseInsertsRecordsAndReplacesWithTheImprovedText) {
  const bool user_types = GetParam();
  test::TempDir data;
  test::use_data_folder(data.path());
  const std::string fifo = test::load_tone_source();
  ASSERT_FALSE(fifo.empty());
  ASSERT_TRUE(change_settings([](Prefs& prefs) { prefs.microphone = "E2E-Tone"; }));
  test::StandIn standin({.stream_scenario = "text", .format_scenario = "rewrite"});
  ::setenv("QUILLMARSH_CLOUD_URL",
           standin.url("ws", "127.0.0.1", "/v1/stream?text=salam%20quillmarsh%20my%20sign").c_str(), 1);

  auto desktop = platform::x11::open_x11_delivery_desktop();
  ASSERT_TRUE(desktop) << desktop.error();
  const std::string image(3 << 20, '\x5a');
  auto other = test::other_program_copies({{"image/png", image}, {"UTF8_STRING", "theirs"}});
  test::TextWindow window(**desktop);
  ASSERT_TRUE(window.focused());

  auto events = std::make_shared<platform::sim::RecordingEventSink>();
  auto vocabulary = load_vocabulary();
  ASSERT_TRUE(add_vocabulary_word(*vocabulary, "Quillmarsh"));
  auto snippets = load_snippets();
  ASSERT_TRUE(add_snippet(*snippets, "my sign", "Best, Sam", false));
  auto history = load_history(history_file_path());
  auto stats = load_stats();
  auto context = std::shared_ptr<DeliveryContext>(new DeliveryContext{
      *events, **desktop, runtime(), new_text_state(*events, vocabulary, std::nullopt), snippets, history, stats,
      nullptr, std::make_shared<SignedIn>(), ImproveClient()});
  auto dictations = create_dictation_controller(default_dictation_services(
      events, std::make_shared<SignedIn>(), std::make_shared<NoPill>(), dictation_vocabulary(vocabulary),
      make_dictation_finishing(context)));
  start_hotkey_threads(
      events, [dictations](KeyEventKind kind, std::uint64_t at_ms) { handle_key_event(*dictations, kind, at_ms); },
      platform::make_desktop_input_hooks(platform::InputHookOptions{.injected_counts_as_real = true}));

  // The user's key must come before the replacement looks for one, which
  // the insertion sets off: the rewrite waits until the key has been seen.
  test::LogCapture log;
  if (user_types) hold_rewrites(standin, true);
  ASSERT_TRUE(test::hold_right_ctrl(fifo, 1500ms));

  // Inserted with the vocabulary's spelling and the snippet, then replaced.
  EXPECT_TRUE(window.shows("salam Quillmarsh Best, Sam")) << window.text();
  if (user_types) {
    const auto seen = input_activity_counter.load();
    (void)test::run_output("xdotool key End");  // moves the cursor, changes no text
    ASSERT_TRUE(test::eventually([&] { return input_activity_counter.load() > seen; })) << "the key was not seen";
    hold_rewrites(standin, false);
  }
  ASSERT_TRUE(events->wait_until(
      [](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const auto& e) {
          return e.name == "improve" && e.payload.find("improving") == std::string::npos;
        });
      },
      15s));
  if (user_types) {
    EXPECT_EQ(events->payloads("improve").back(), R"({"kind":"unchanged","id":1})");
    EXPECT_TRUE(log.contains("not replaced, the person typed or clicked")) << log.text();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(window.text(), "salam Quillmarsh Best, Sam");
    EXPECT_EQ(list_history(*history).at(0).text, "salam Quillmarsh Best, Sam");
    return;
  }
  EXPECT_EQ(events->payloads("improve").back(), R"({"kind":"improved","id":1,"text":"salam Quillmarsh Best, Sam."})");
  EXPECT_TRUE(window.shows("salam Quillmarsh Best, Sam.")) << window.text();

  other.reset();  // what the clipboard holds is ours to serve now
  EXPECT_EQ(test::run_output("xclip -selection clipboard -o -t image/png"), image);
  EXPECT_EQ(test::run_output("xclip -selection clipboard -o -t UTF8_STRING"), "theirs");

  const auto entries = list_history(*history);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].raw, "salam Quillmarsh Best, Sam");
  EXPECT_EQ(entries[0].text, "salam Quillmarsh Best, Sam.");
  EXPECT_EQ(entries[0].style, Style::clean);
  EXPECT_EQ(entries[0].app, "Qm_text_window");
  const auto on_disk = load_history(history_file_path());
  EXPECT_EQ(list_history(*on_disk), entries);
  EXPECT_EQ(load_stats()->days()[local_date_key(0)].words, 4u);

  const auto requests = standin.wait_for_log(1, [](const json::Value& e) {
    const json::Value* endpoint = e.find("endpoint");
    return endpoint && endpoint->as_string() && *endpoint->as_string() == "/v1/format";
  });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].find("authorization")->as_string(), "Bearer e2e-token");
}

std::string user_key_name(const testing::TestParamInfo<bool>& param) {
  return param.param ? "KeyAfterTheText" : "NoKey";
}

INSTANTIATE_TEST_SUITE_P(UserKey, DeliveryEndToEnd, testing::Values(false, true), user_key_name);

}  // namespace
}  // namespace qm
