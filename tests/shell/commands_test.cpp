// The page commands answered by their handlers after set-up, through the
// dispatcher, on the simulated desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fmt/format.h>

#include "clip_consent.hpp"
#include "command_handlers.hpp"
#include "dictation.hpp"
#include "history.hpp"
#include "hotkey.hpp"
#include "log.hpp"
#include "shell/app_fixture.hpp"
#include "system_commands.hpp"
#include "windows.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The application after set-up, with the program's handlers wired.
struct Commands : test::AppFixture {
  // The third argument takes each piece of work the dispatcher hands over and runs it at once on
  // the calling thread, so these tests need no main-thread loop of their own.
  Dispatcher dispatcher{app.states(), runtime(), [](std::function<void()> work) { work(); }};

  // Handlers are wired here rather than in set_up, so tests that never call set_up still reach
  // them and see the errors a command gives before set-up.
  explicit Commands(std::vector<std::string> args = {"/usr/bin/quillmarsh"}) : AppFixture(std::move(args)) {
    wire_command_handlers(dispatcher);
  }
  // build() must come before setup_app, because set-up works on the main window the shell has
  // already built; a failed set-up throws its own sentence, so the test stops with the reason.
  void set_up() {
    build();
    if (auto ready = setup_app(app); !ready) throw std::runtime_error(ready.error());
  }

  // A command's reply: its JSON, or "error: " and the sentence.
  std::string call(const std::string& name, const std::string& arguments = "{}") {
    // The promise is shared with the callback, so a reply that comes after the wait below has
    // given up still has a live promise to fill.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    dispatcher.answer(CommandCall{name, arguments, &app, [promise](CommandReply r) { promise->set_value(std::move(r)); }});
    auto future = promise->get_future();
    // A 20-second limit keeps a handler that never answers from hanging the suite; "no reply" then
    // fails the comparison with a readable value.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no reply";
    const CommandReply reply = future.get();
    // A reply holds either JSON text or a sentence; the "error: " prefix lets one string compare
    // against both kinds in the tables below.
    return reply ? *reply : "error: " + reply.error();
  }
};

// The five categories in the order styles_get lists them on a fresh start, each with its default
// style.
const std::string kDefaultStyles =
    R"([{"category":"email","style":"formal"},{"category":"messaging","style":"clean"},)"
    R"({"category":"documents","style":"clean"},{"category":"code","style":"as_spoken"},)"
    R"({"category":"other","style":"clean"}])";

// Each case runs after the ones above it in the same application, so later cases see earlier
// changes: the second server_settings reads what the set_server_settings before it stored, and the
// second autostart_get reads what autostart_set changed.
TEST(Commands, RepliesOfAFreshStart) {
  Commands c;
  c.set_up();
  struct Case {
    const char* name;
    const char* arguments;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"settings_get", "{}",
       R"({"punctuation":true,"styles":{"by_category":{},"by_app":{}},"improve":true,"history":true,)"
       R"("history_days":30,"key":"right_ctrl","microphone":null,"onboarded":false,"share_clips":false})"},
      {"styles_get", "{}", kDefaultStyles},
      {"hotkey_status", "{}", "null"},
      {"punctuation_status", "{}", R"({"state":"unsupported"})"},
      {"insert_settings", "{}", R"({"enabled":true,"method":"paste"})"},
      {"history_list", "{}", "[]"},
      {"history_remove", R"({"id":"0123456789abcdef0123456789abcdef"})", "null"},
      {"history_clear", "{}", "null"},
      {"vocabulary_list", "{}", "[]"},
      {"snippets_list", "{}", "[]"},
      {"snippets_remove", R"({"id":"nope"})", "null"},
      {"vocabulary_add", R"({"text":"  : "})", "error: Type a word or phrase."},
      {"stats_week", R"({"dates":["2026-01-05","2026-01-06"]})",
       R"({"days":[["2026-01-05",{"words":0,"dictations":0,"seconds":0.0}],)"
       R"(["2026-01-06",{"words":0,"dictations":0,"seconds":0.0}]],"words":0,"dictations":0,"words_per_minute":null})"},
      {"set_server_settings", R"({"url":"","token":null})", "null"},
      {"server_settings", "{}", fmt::format(R"({{"url":"{}","has_token":false}})", kDefaultStreamUrl)},
      // The pages get the address without what may be a password or a token.
      {"set_server_settings", R"({"url":"wss://alice:Sekr3t/y@cloud.example.com/v1/stream?t=x","token":null})", "null"},
      {"server_settings", "{}", "{\"url\":\"wss://\u2026@cloud.example.com/v1/stream\",\"has_token\":false}"},
      {"set_insert_settings", R"({"settings":{"enabled":false,"method":"type"}})", "null"},
      {"insert_settings", "{}", R"({"enabled":false,"method":"type"})"},
      {"styles_set", R"({"category":"code","style":"formal"})", "null"},
      {"autostart_get", "{}", "false"},
      {"autostart_set", R"({"on":true})", "null"},
      {"autostart_get", "{}", "true"},
      {"open_notices", "{}", "error: The acknowledgements file is missing from this installation."},
      {"open_mic_settings", "{}", "null"},
      {"set_improve", R"({"on":false})", "null"},
      {"onboarding_done", "{}", "null"},
      {"account_state", "{}", R"({"signed_in":false,"email":null})"},
  };
  // The command's name is streamed with a failure, so a mismatch says which row of the table it
  // came from.
  for (const Case& one : cases) EXPECT_EQ(c.call(one.name, one.arguments), one.reply) << one.name;

  // set_improve, onboarding_done and styles_set each answered "null" in the table; these checks
  // show their changes were kept in the settings and styles that later reads return.
  EXPECT_THAT(c.call("settings_get"), HasSubstr(R"("improve":false)"));
  EXPECT_THAT(c.call("settings_get"), HasSubstr(R"("onboarded":true)"));
  EXPECT_THAT(c.call("styles_get"), HasSubstr(R"({"category":"code","style":"formal"})"));
  // open_notices failed, so the only thing the opener ever opened is the sound input settings from
  // open_mic_settings.
  EXPECT_EQ(c.shell.sim_opener().opened(), std::vector<std::string>{std::string(platform::sim::SimOpener::kSoundInputSettings)});
}

// Where no tray shows the icon, the main window offers the tray menu's
// items, and the pages follow trays as they come and go.
TEST(Commands, TheTrayMenuFromThePageAndWhetherATrayShowsTheIcon) {
  Commands c;
  c.set_up();
  // Right after set-up no tray shows the icon.
  EXPECT_EQ(c.call("tray_status"), R"({"shown":false})");
  c.shell.set_tray_shown(true);
  // Reporting the same state twice gives a single "tray" event, as the list of payloads below
  // shows.
  c.shell.set_tray_shown(true);
  EXPECT_EQ(c.call("tray_status"), R"({"shown":true})");
  c.shell.set_tray_shown(false);
  EXPECT_EQ(c.call("tray_status"), R"({"shown":false})");
  EXPECT_THAT(c.shell.events().payloads("tray"), ::testing::ElementsAre(R"({"shown":true})", R"({"shown":false})"));

  // Earlier operations are cleared so that only those of the menu item are compared.
  c.shell.clear_operations();
  // Earlier show-setup events may exist, so the count is taken before the call and compared as one
  // more.
  const std::size_t setups = c.shell.events().payloads("show-setup").size();
  EXPECT_EQ(c.call("tray_menu_item", R"({"id":"setup"})"), "null");
  EXPECT_THAT(c.shell.operations(), ::testing::ElementsAre("show main", "unminimize main", "focus main"));
  EXPECT_EQ(c.shell.events().payloads("show-setup").size(), setups + 1);
  // No exit code is set until the quit item runs.
  EXPECT_FALSE(c.shell.exit_code());
  EXPECT_EQ(c.call("tray_menu_item", R"({"id":"quit"})"), "null");
  EXPECT_EQ(c.shell.exit_code(), 0);
}

TEST(Commands, ListsAddAndChangeTheLocalData) {
  Commands c;
  c.set_up();
  // The colon is stored as a space ("Quill:marsh" becomes "Quill marsh"), and the reply is the new
  // entry itself, which vocabulary_list then repeats.
  const std::string word = c.call("vocabulary_add", R"({"text":"Quill:marsh"})");
  EXPECT_THAT(word, ::testing::MatchesRegex(R"(\{"id":"[0-9a-f]{32}","text":"Quill marsh","added":[0-9]+\})"));
  EXPECT_EQ(c.call("vocabulary_list"), "[" + word + "]");
  // The duplicate check ignores case, and the error quotes the stored spelling, not the one typed.
  EXPECT_EQ(c.call("vocabulary_add", R"({"text":"quill marsh"})"),
            "error: \u201cQuill marsh\u201d is already in your vocabulary.");

  const std::string snippet = c.call("snippets_add", R"({"trigger":"my sign","text":"Best, Sam","exact":true})");
  // The reply begins with {"id":" (7 characters), so the 32-character id is the 32 characters
  // after them.
  const std::string id = snippet.substr(7, 32);
  EXPECT_EQ(snippet, fmt::format(R"({{"id":"{}","trigger":"my sign","text":"Best, Sam","exact":true}})", id));
  // An update names the snippet by its id and replaces its text and its exact flag.
  EXPECT_EQ(c.call("snippets_update",
                   fmt::format(R"({{"snippet":{{"id":"{}","trigger":"my sign","text":"Sam","exact":false}}}})", id)),
            "null");
  EXPECT_EQ(c.call("snippets_list"), fmt::format(R"([{{"id":"{}","trigger":"my sign","text":"Sam","exact":false}}])", id));
  EXPECT_EQ(c.call("snippets_remove", fmt::format(R"({{"id":"{}"}})", id)), "null");
  EXPECT_EQ(c.call("snippets_list"), "[]");

  // A retention of zero days is kept as one day, as settings_get shows.
  EXPECT_EQ(c.call("history_settings", R"({"settings":{"enabled":true,"days":0}})"), "null");
  EXPECT_THAT(c.call("settings_get"), HasSubstr(R"("history_days":1)"));
}

TEST(Commands, ClipConsentIsTheFixedWordingByteForByte) {
  Commands c;
  c.set_up();
  const auto reply = json::parse(c.call("clip_consent"));
  ASSERT_TRUE(reply);
  const std::string version = *reply->find("version")->as_string();
  const std::string summary = *reply->find("summary")->as_string();
  const std::string details = *reply->find("details")->as_string();
  // The second check ties the text the page shows to the version that sharing sends, so one cannot
  // change without the other.
  EXPECT_EQ(version, "2026-10-16");
  EXPECT_EQ(version, kClipConsentVersion) << "the version that sharing sends";
  // The sizes count UTF-8 bytes: each curly apostrophe is three bytes, so a change of a single
  // character changes these numbers.
  EXPECT_EQ(std::tuple(version.size(), summary.size(), details.size()), std::tuple(10u, 175u, 784u));
  EXPECT_TRUE(summary.starts_with("I\xE2\x80\x99m happy for Quillmarsh"));
  EXPECT_TRUE(summary.ends_with("using this clip\xE2\x80\x99s code."));
  EXPECT_THAT(details, HasSubstr("dictation.\n\nWhat we do with it: "));
  EXPECT_THAT(details, HasSubstr("reach it.\n\nYour control: "));
  EXPECT_THAT(details, HasSubstr(R"(use "Delete from Quillmarsh" in the app)"));
  EXPECT_TRUE(details.ends_with("the clip is not used again."));
}

TEST(Commands, SettingTheKeyWhileSettingsCannotBeSaved) {
  Commands c;
  c.set_up();
  // A folder where settings.json should be: every save fails.
  fs::create_directories(c.data / "settings.json/taken");
  const std::string reply = c.call("settings_set_key", R"({"key":"caps_lock"})");
  EXPECT_TRUE(reply.starts_with("error: ")) << reply;
  // The save failed, yet the watched key already follows the new choice.
  EXPECT_EQ(watched_dictation_key(), DictationKey::caps_lock) << "the hook follows the new key";
  const auto settings = c.shell.events().payloads("settings");
  // The page still gets one settings event carrying the new key.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_THAT(settings[0], HasSubstr(R"("key":"caps_lock")"));

  // A key name outside the list changes nothing.
  EXPECT_THAT(c.call("settings_set_key", R"({"key":"Caps_Lock"})"), HasSubstr("invalid args `key`"));
  EXPECT_EQ(watched_dictation_key(), DictationKey::caps_lock);
  EXPECT_EQ(c.shell.events().payloads("settings").size(), 1u);

  // The microphone thread hears of the change whatever the save did.
  EXPECT_EQ(c.call("settings_set_microphone", "{}"), reply);
}

TEST(Commands, HistoryRemovalRepliesTheSaveFailure) {
  Commands c;
  c.set_up();
  auto history = c.app.states().find<History>();
  const std::string id = add_history_entry(*history, "salam", std::nullopt, Category::other);
  // The file written when the entry was added is removed first, so that a folder can take its
  // place and every later save of the history fails.
  fs::remove(c.data / "history.json");
  fs::create_directories(c.data / "history.json/taken");
  const std::string reply = c.call("history_remove", fmt::format(R"({{"id":"{}"}})", id));
  EXPECT_TRUE(reply.starts_with("error: ")) << "the entry would be back at the next start";
  // The entry is gone from memory even though the save failed.
  EXPECT_EQ(c.call("history_list"), "[]") << "gone in memory all the same";
  // Clearing saves too, so it fails the same way.
  EXPECT_TRUE(c.call("history_clear").starts_with("error: "));
}

TEST(Commands, PillHideWithAnOldIdLeavesTheNewerPillShown) {
  Commands c;
  c.set_up();
  show_pill(c.app, 5);
  show_pill(c.app, 6);
  // Only the id shown last can hide the pill; id 5 is older than 6, so the pill stays up.
  EXPECT_EQ(c.call("pill_hide", R"({"id":5})"), "null");
  EXPECT_TRUE(c.shell.window("pill")->visible);
  EXPECT_EQ(c.call("pill_hide", R"({"id":6})"), "null");
  EXPECT_FALSE(c.shell.window("pill")->visible);
  // A late result of an older dictation does not bring the pill back; one
  // of the dictation shown last does.
  EXPECT_EQ(c.call("pill_show", R"({"id":5})"), "null");
  EXPECT_FALSE(c.shell.window("pill")->visible);
  EXPECT_EQ(c.call("pill_show", R"({"id":6})"), "null");
  EXPECT_TRUE(c.shell.window("pill")->visible);
}

TEST(Commands, AutostartThatCannotBeReadIsOffAndAFailedChangeSaysWhy) {
  Commands c;
  c.set_up();
  // From here on, every read or change of the autostart setting fails with this reason.
  c.shell.sim_autostart().fail_with("Permission denied");
  // A setting that cannot be read is reported as off rather than as an error.
  EXPECT_EQ(c.call("autostart_get"), "false");
  EXPECT_EQ(c.call("autostart_set", R"({"on":true})"),
            "error: Could not change starting at login: Permission denied");
}

TEST(Commands, OpenersReplyTheirFailures) {
  Commands c;
  c.set_up();
  EXPECT_EQ(c.call("open_logs"), "null");
  // The log folder is the logs folder inside the data folder set by the fixture.
  EXPECT_EQ(c.shell.sim_opener().opened().back(), "file://" + (c.data / "logs").string());

  // A folder where the file should be counts as missing.
  fs::create_directories(c.sim.resources / "licenses/THIRD-PARTY-NOTICES.txt");
  EXPECT_EQ(c.call("open_notices"), "error: The acknowledgements file is missing from this installation.");
  // The folder is empty, so fs::remove can delete it before a real file is written there.
  fs::remove(c.sim.resources / "licenses/THIRD-PARTY-NOTICES.txt");
  test::write_file(c.sim.resources / "licenses/THIRD-PARTY-NOTICES.txt", "notices");
  EXPECT_EQ(c.call("open_notices"), "null");
  EXPECT_EQ(c.shell.sim_opener().opened().back(),
            "file://" + (c.sim.resources / "licenses/THIRD-PARTY-NOTICES.txt").string());

  EXPECT_EQ(c.call("open_support_mail"), "null");
  // The support address is opened as a mailto: address.
  EXPECT_EQ(c.shell.sim_opener().opened().back(), "mailto:support@quillmarsh.app");

  // Each failure is a sentence for the page; a file or folder says where it is.
  c.shell.sim_opener().fail_with("no program is set to open it");
  // The sound settings failure passes the opener's sentence on as it is, while the three below add
  // what was opened and where, and end with a full stop.
  EXPECT_EQ(c.call("open_mic_settings"), "error: no program is set to open it");
  EXPECT_EQ(c.call("open_logs"),
            "error: Could not open the log folder (" + (c.data / "logs").string() + "): no program is set to open it.");
  EXPECT_EQ(c.call("open_notices"), "error: Could not open the acknowledgements (" +
                                        (c.sim.resources / "licenses/THIRD-PARTY-NOTICES.txt").string() +
                                        "): no program is set to open it.");
  EXPECT_EQ(c.call("open_support_mail"),
            "error: Could not start a message to support@quillmarsh.app: no program is set to open it.");
}

TEST(Commands, OpenLogsBeforeTheLogIsOpen) {
  Commands c;  // no set-up: the log was never opened
  // Without set-up the log was never opened, so the command fails before asking the opener for
  // anything.
  EXPECT_EQ(c.call("open_logs"), "error: The log is not open.");
  EXPECT_TRUE(c.shell.sim_opener().opened().empty());
}

TEST(Commands, StateCommandsBeforeSetUpNameTheMissingState) {
  // Without set-up, no History state is managed, so the dispatcher's error names both the missing
  // field and the command that needed it.
  Commands c;
  EXPECT_EQ(c.call("history_list"),
            "error: state not managed for field `history` on command `history_list`. You must call `.manage()` "
            "before using this command");
}

}  // namespace
}  // namespace qm
