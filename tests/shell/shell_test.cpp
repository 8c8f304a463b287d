// Start-up, set-up, windows, tray and deep links against the simulated shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "accounts.hpp"
#include "delivery.hpp"
#include "dictation.hpp"
#include "history.hpp"
#include "hotkey.hpp"
#include "lib.hpp"
#include "snippets.hpp"
#include "stats.hpp"
#include "text.hpp"
#include "vocabulary.hpp"
#include "platform/sim/sim_shell.hpp"
#include "shell/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tray.hpp"
#include "windows.hpp"

namespace qm {
namespace {

using platform::Rect;
using platform::sim::SimMonitor;
using platform::sim::SimShell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Inherits every AppFixture constructor, so a test can pass launch arguments as Fixture f(args) or
// take the default with Fixture f.
struct Fixture : test::AppFixture {
  using AppFixture::AppFixture;
};

TEST(AppContext, MainWindowAndIconComeFromTheConfiguration) {
  const AppContext context = build_app_context(embedded_frontend());
  const platform::WindowSpec main = main_window_spec(context.config.main_window);
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Quillmarsh");
  // The main window is configured at 860 by 640 with a floor of 680 by 480, and it starts hidden
  // so that set-up decides whether it appears.
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(860, 640));
  EXPECT_EQ(main.min_size, std::pair(680, 480));
  EXPECT_TRUE(main.centred);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.decorations && main.resizable && main.focusable && !main.skip_taskbar && !main.always_on_top);
  EXPECT_EQ(context.config.identifier, "com.quillmarsh.windows");
  EXPECT_EQ(context.config.content_security_policy.size(), 76u);
  // Compares addresses: the context must point at the very frontend object that embedded_frontend
  // returns.
  EXPECT_EQ(context.frontend, &embedded_frontend());
  ASSERT_EQ(context.default_window_icon.size(), 2u);
  EXPECT_EQ(context.default_window_icon[0].width, 32u);
  EXPECT_EQ(context.default_window_icon[1].width, 128u);
  // Each icon holds 4 bytes of RGBA per pixel, so the 128-pixel one holds 128 × 128 × 4 = 65536
  // bytes.
  EXPECT_EQ(context.default_window_icon[1].rgba.size(), 128u * 128u * 4u);
}

// --- set-up ---

TEST(Setup, FirstStartShowsTheMainWindowAfterTrayAndPill) {
  Fixture f;
  f.build();
  ASSERT_TRUE(setup_app(f.app));
  // The order is the contract: the tray and the pill, with mouse input passed through, exist
  // before the main window is shown, restored from minimised and then focused. Without onboarding
  // or autostart, the main window is shown.
  EXPECT_THAT(f.shell.operations(), ElementsAre("create main", "create tray", "create pill", "ignore-mouse pill",
                                                "show main", "unminimize main", "focus main"));
  EXPECT_TRUE(std::filesystem::exists(f.data / "logs/quillmarsh.log"));
  // The pill is created during set-up but stays hidden.
  EXPECT_FALSE(f.shell.window("pill")->visible);
}

// The settings are loaded once per process: one case per test process.
struct StartCase {
  // Becomes the test's name suffix through the generator at the end of the instantiation, so it
  // must be a valid identifier.
  const char* name;
  // The full launch arguments, with the program path first where there is one.
  std::vector<std::string> args;
  // When true, settings.json marks onboarding done before the app is built.
  bool onboarded;
  // Whether set-up is expected to leave the main window visible.
  bool shows;
};

class SetupStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(SetupStart, ShowsTheMainWindowOnlyBeforeOnboardingAndWithoutAutostart) {
  const StartCase& c = GetParam();
  Fixture f(c.args);
  // Written before build so the file is in place when the settings are read.
  if (c.onboarded) test::write_file(f.data / "settings.json", R"({"onboarded": true})");
  f.build();
  ASSERT_TRUE(setup_app(f.app));
  EXPECT_EQ(f.shell.window("main")->visible, c.shows);
  EXPECT_TRUE(f.shell.tray().has_value());
}

// Only the exact, case-sensitive text --autostart suppresses the window, and every argument is
// checked, including the first: in ProgramPathCounts it stands where the program path would be and
// still counts.
INSTANTIATE_TEST_SUITE_P(
    Starts, SetupStart,
    ::testing::Values(StartCase{"Autostart", {"q", "--autostart"}, false, false},
                      StartCase{"Onboarded", {"q"}, true, false},
                      StartCase{"OnboardedAndAutostart", {"q", "--autostart"}, true, false},
                      StartCase{"CaseMatters", {"q", "--AUTOSTART"}, false, true},
                      StartCase{"OnlyTheExactText", {"q", "--autostart=1"}, false, true},
                      StartCase{"ProgramPathCounts", {"--autostart"}, false, false}),
    [](const ::testing::TestParamInfo<StartCase>& start) { return std::string(start.param.name); });

// Threads name themselves once they run: waits up to five seconds.
bool thread_named(const std::string& name) {
  // 500 rounds of 10 ms give the five seconds, and each round scans every thread of this process.
  for (int i = 0; i < 500; ++i) {
    // /proc/self/task has one entry per thread, and its comm file holds the thread's name followed
    // by a newline, hence the appended "\n".
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      if (test::read_file(task.path() / "comm") == name + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Setup, ManagesTheStatesStartsTheDictationThreadsAndPrunesOldHistory) {
  Fixture f;
  const std::uint64_t now = platform::unix_seconds();
  // Builds one stored history entry. Doubled braces are literal braces for fmt, and the id is 32
  // copies of one digit, so the digit tells entries apart.
  const auto entry = [](char digit, std::uint64_t date) {
    return fmt::format(R"({{"id":"{}","date":{},"raw":"r","text":"t","app":null,"category":null,"style":null,)"
                       R"("clip_code":null}})",
                       std::string(32, digit), date);
  };
  test::write_file(f.data / "history.json",
                   "[" + entry('1', now - 3600) + "," + entry('2', now - 31 * 86400) + "]");
  test::write_file(f.data / "settings.json", R"({"history_days": 30, "key": "right_shift"})");
  f.build();
  ASSERT_TRUE(setup_app(f.app));

  // The key named right_shift in the settings reaches the hotkey watcher, and the log line checked
  // below names it RightShift.
  EXPECT_EQ(watched_dictation_key(), DictationKey::right_shift);
  auto history = f.app.states().find<History>();
  ASSERT_TRUE(history);
  ASSERT_EQ(list_history(*history).size(), 1u);
  EXPECT_EQ(list_history(*history)[0].id, std::string(32, '1'));
  EXPECT_TRUE(f.app.states().find<Vocabulary>() && f.app.states().find<Text>() && f.app.states().find<Snippets>() &&
              f.app.states().find<Stats>() && f.app.states().find<Dictations>());

  // The hook runs on its own threads, so the test waits for the simulated input to start and then
  // for each named thread to appear.
  EXPECT_TRUE(f.sim.input->wait_until_running(std::chrono::seconds(5)));
  for (const char* name : {"microphone", "hotkey-hook", "hotkey-events"}) EXPECT_TRUE(thread_named(name)) << name;
  EXPECT_TRUE(test::eventually_contains(f.data / "logs/quillmarsh.log", "[key] keyboard hook installed (watching RightShift)"));
}

TEST(Setup, TheDeliveryDesktopOpensInTheBackground) {
  auto sim = std::make_shared<platform::sim::SimDesktop>();
  const auto window = sim->open_window("/usr/bin/gedit");
  // Takes a factory rather than a desktop, so a failure to open is reported through std::expected
  // and still yields an object that can be called.
  auto opened = open_desktop_in_background(
      [sim]() -> std::expected<std::shared_ptr<platform::Desktop>, std::string> { return sim; });
  EXPECT_EQ(opened->foreground_window(), window);
  // An empty InsertOutcome means success, and the text lands in the simulated foreground window.
  EXPECT_EQ(deliver_text(*opened, "salam", true), InsertOutcome{});
  EXPECT_EQ(sim->text(window), "salam");
  // What the keyboard map holds is the opened desktop's to say.
  sim->remove_key(platform::kVkV);
  // The key is removed after opening, and the opened desktop already reflects that, so key lookups
  // reach the underlying desktop each time rather than a snapshot.
  EXPECT_FALSE(opened->keyboard_has_key(platform::kVkV));
  EXPECT_TRUE(opened->keyboard_has_key(platform::kVkZ));

  // A desktop that cannot be opened takes no text, and says so.
  auto unreachable = open_desktop_in_background(
      []() -> std::expected<std::shared_ptr<platform::Desktop>, std::string> {
        return std::unexpected("Cannot open the X display.");
      });
  // With no desktop, the foreground window reads as 0 and delivery fails.
  EXPECT_EQ(unreachable->foreground_window(), 0u);
  EXPECT_EQ(deliver_text(*unreachable, "salam", false).kind, InsertOutcome::Kind::failed);
}

TEST(Setup, TrayOrPillFailureStopsSetUp) {
  {
    Fixture f;
    f.build();
    // A tray failure ends set-up with its message unchanged, and the pill never exists, so the
    // tray is built before the pill.
    f.shell.fail_tray("no tray today");
    EXPECT_EQ(setup_app(f.app).error(), "no tray today");
    EXPECT_FALSE(f.shell.has_window("pill"));
  }
  {
    Fixture f;
    f.build();
    // The next window created after build is the pill. Its error ends set-up before the main
    // window, which build already created, is shown.
    f.shell.fail_next_window("no pill today");
    EXPECT_EQ(setup_app(f.app).error(), "no pill today");
    EXPECT_FALSE(f.shell.window("main")->visible);
  }
}

TEST(Setup, CloseRequestsHideInsteadOfDestroying) {
  Fixture f;
  f.build();
  ASSERT_TRUE(setup_app(f.app));
  for (const char* label : {"main", "pill"}) {
    f.shell.show_window(label);
    // request_close reports true and the window survives, only hidden, for both the main window
    // and the pill.
    EXPECT_TRUE(f.shell.request_close(label));
    EXPECT_TRUE(f.shell.has_window(label));
    EXPECT_FALSE(f.shell.window(label)->visible);
  }
}

// --- windows ---

TEST(Windows, PillIsBuiltHiddenFramelessAndNeverFocused) {
  Fixture f;
  // Created without build or set-up, so the pill does not depend on the main window.
  ASSERT_TRUE(create_pill_window(f.app));
  const auto pill = f.shell.window("pill");
  ASSERT_TRUE(pill);
  const platform::WindowSpec& spec = pill->spec;
  EXPECT_EQ(spec.page, "pill.html");
  EXPECT_EQ(spec.title, "Quillmarsh pill");
  EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(760, 320));
  // The pill can neither take focus nor catch the mouse, so showing it leaves focus and clicks
  // with the window that had them.
  EXPECT_FALSE(spec.visible || spec.decorations || spec.focused || spec.focusable || spec.shadow || spec.resizable);
  EXPECT_TRUE(spec.transparent && spec.always_on_top && spec.skip_taskbar);
  EXPECT_TRUE(pill->ignores_mouse);
}

TEST(Windows, PillPlacementScalesAndSitsOnTheWorkAreaBottom) {
  struct Case {
    Rect work_area;
    double scale;
    Rect expected;
  };
  // The size is 760 by 320 times the scale, centred across the work area and set on its bottom
  // edge. For the second case, 760 × 1.5 = 1140 and 320 × 1.5 = 480, so x = 1920 + (2560 − 1140) /
  // 2 = 2630 and y = 1400 − 480 = 920.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 1.0, {580, 720, 760, 320}},
      {{1920, 0, 2560, 1400}, 1.5, {1920 + 710, 920, 1140, 480}},
      {{0, 0, 1920, 1080}, 1.25, {485, 680, 950, 400}},
      {{-1280, 100, 1280, 900}, 1.0, {-1020, 680, 760, 320}},
      {{0, 0, 761, 320}, 1.0, {0, 0, 760, 320}},   // (761 - 760) / 2 truncates
      {{0, 0, 759, 320}, 1.0, {0, 0, 760, 320}},   // -1 / 2 truncates toward zero
      {{0, 0, 100, 100}, 1.0 / 0.0 - 1.0 / 0.0, {50, 100, 0, 0}},  // not a number: zero size
  };
  // The origin is added, as the negative case shows: x = −1280 + (1280 − 760) / 2 = −1020 and y =
  // 100 + 900 − 320 = 680. A NaN scale gives a zero size, so x = 100 / 2 = 50 and y = 100.
  for (const Case& c : cases) EXPECT_EQ(pill_placement({c.work_area, c.scale}), c.expected) << c.scale;
}

TEST(Windows, PillGoesToTheForegroundMonitorElseTheCursorsElseThePrimary) {
  // Each Monitor pairs a work area with its scale. set_monitors adds each monitor's full bounds
  // and a flag, which is true only for left.
  const platform::Monitor left{{0, 0, 1920, 1040}, 1.0}, right{{1920, 0, 2560, 1400}, 1.5};
  Fixture f;
  f.shell.set_monitors({{{0, 0, 1920, 1080}, left, true}, {{1920, 0, 2560, 1440}, right, false}});
  ASSERT_TRUE(create_pill_window(f.app));

  // The foreground window at x 2000 lies on the right monitor, and that wins over the cursor at
  // 10,10 on the left.
  f.shell.set_foreground_window(Rect{2000, 100, 800, 600});
  f.shell.set_cursor(platform::Point{10, 10});
  EXPECT_EQ(pill_monitor(f.shell), right);
  // A foreground window off every monitor is passed over, and the cursor decides instead.
  f.shell.set_foreground_window(Rect{-5000, 0, 100, 100});  // off every monitor
  EXPECT_EQ(pill_monitor(f.shell), left);
  f.shell.set_foreground_window(std::nullopt);
  f.shell.set_cursor(platform::Point{3000, 700});
  EXPECT_EQ(pill_monitor(f.shell), right);
  // With neither a foreground window nor a cursor, the monitor flagged true in set_monitors is
  // used.
  f.shell.set_cursor(std::nullopt);
  EXPECT_EQ(pill_monitor(f.shell), left);

  f.shell.set_foreground_window(Rect{2000, 100, 800, 600});
  f.shell.clear_operations();
  // The pill is sized and placed for the right monitor, using the numbers worked out in the
  // placement cases, and then shown without activation.
  show_pill(f.app, 1);
  EXPECT_THAT(f.shell.operations(),
              ElementsAre("size pill 1140x480", "position pill 2630,920", "show-no-activate pill"));
  EXPECT_FALSE(f.shell.window("pill")->focused);
}

TEST(Windows, NoMonitorShowsThePillWhereItIs) {
  Fixture f;
  ASSERT_TRUE(create_pill_window(f.app));
  // No monitors are set in the simulation, so no size or position is applied and the pill is only
  // shown.
  f.shell.clear_operations();
  show_pill(f.app, 1);
  EXPECT_THAT(f.shell.operations(), ElementsAre("show-no-activate pill"));
}

TEST(Windows, HidePillFollowsTheShowGeneration) {
  Fixture f;
  // Before the pill exists only the generation moves.
  show_pill(f.app, 3);
  EXPECT_EQ(f.app.pill_show_generation().load(), 3u);
  ASSERT_TRUE(create_pill_window(f.app));
  show_pill(f.app, 5);
  show_pill(f.app, 6);
  // hide_pill hides only when its generation is at least the latest one shown: 5 is older than 6
  // and is ignored, 6 matches and hides, and 8 after 7 hides as well.
  hide_pill(f.app, 5);  // the late fade-out of dictation 5
  EXPECT_TRUE(f.shell.window("pill")->visible);
  hide_pill(f.app, 6);
  EXPECT_FALSE(f.shell.window("pill")->visible);
  show_pill(f.app, 7);
  hide_pill(f.app, 8);  // newer than the generation: hides
  EXPECT_FALSE(f.shell.window("pill")->visible);
}

TEST(Windows, ShowMainWindowShowsRestoresAndFocusesInOrder) {
  Fixture f;
  show_main_window(f.app);  // no window: nothing
  EXPECT_THAT(f.shell.operations(), IsEmpty());
  // build creates the main window, after which show_main_window shows it, unminimises it and
  // focuses it.
  f.build();
  f.shell.clear_operations();
  show_main_window(f.app);
  EXPECT_THAT(f.shell.operations(), ElementsAre("show main", "unminimize main", "focus main"));
  EXPECT_TRUE(f.shell.window("main")->focused);
}

// --- tray ---

TEST(Tray, IconMenuAndTooltip) {
  Fixture f;
  // build_tray alone, without build, is enough to create the tray.
  ASSERT_TRUE(build_tray(f.app));
  const auto tray = f.shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Quillmarsh");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->icon.size(), 2u);
  std::vector<std::pair<std::string, std::string>> menu;
  for (const auto& item : tray->menu) menu.emplace_back(item.id, item.text);
  // The item with no id and no text sits between the setup item and the quit item.
  EXPECT_THAT(menu, ElementsAre(std::pair("open", "Open Quillmarsh"), std::pair("setup", "Show setup again\u2026"),
                                std::pair("", ""), std::pair("quit", "Quit")));
}

TEST(Tray, MenuItemsAndClicks) {
  Fixture f;
  f.build();
  ASSERT_TRUE(build_tray(f.app));
  f.shell.clear_operations();

  f.shell.pick_tray_item("open");
  EXPECT_THAT(f.shell.operations(), ElementsAre("show main", "unminimize main", "focus main"));
  f.shell.clear_operations();
  // setup shows the main window just as open does and also records a show-setup event with a null
  // payload.
  f.shell.pick_tray_item("setup");
  EXPECT_THAT(f.shell.operations(), ElementsAre("show main", "unminimize main", "focus main"));
  EXPECT_THAT(f.shell.events().events(), ElementsAre(platform::sim::RecordedEvent{"show-setup", "null"}));
  f.shell.clear_operations();
  // An unknown item id is ignored.
  f.shell.pick_tray_item("nonsense");
  EXPECT_THAT(f.shell.operations(), IsEmpty());

  using Kind = platform::TrayIconEvent::Kind;
  using platform::ButtonState;
  using platform::MouseButton;
  // Only a released left click opens the window. A left press, a right release, a double-click and
  // the pointer entering the icon do nothing.
  for (const platform::TrayIconEvent event : {platform::TrayIconEvent{Kind::click, MouseButton::left, ButtonState::down},
                                              platform::TrayIconEvent{Kind::click, MouseButton::right, ButtonState::up},
                                              platform::TrayIconEvent{Kind::double_click, MouseButton::left, ButtonState::up},
                                              platform::TrayIconEvent{Kind::enter, MouseButton::left, ButtonState::up}})
    f.shell.tray_icon_event(event);
  EXPECT_THAT(f.shell.operations(), IsEmpty());
  f.shell.tray_icon_event({Kind::click, MouseButton::left, ButtonState::up});
  EXPECT_THAT(f.shell.operations(), ElementsAre("show main", "unminimize main", "focus main"));

  // exit_code stays empty until quit, which exits with 0.
  EXPECT_FALSE(f.shell.exit_code());
  f.shell.pick_tray_item("quit");
  EXPECT_EQ(f.shell.exit_code(), 0);
}

// --- deep links ---

TEST(DeepLinks, OnlyALaunchWhoseOnlyArgumentIsOurUrlIsADeepLink) {
  const DeepLinks links("quillmarsh");
  struct Case {
    std::vector<std::string> args;
    bool deep_link;
  };
  // A launch is a deep link only with exactly two arguments: the program and a URL whose scheme
  // matches regardless of case. No slashes are needed after the colon, but text with no colon
  // after the scheme name is not a URL.
  const Case cases[] = {
      {{"q", "quillmarsh://auth-callback?code=x"}, true},
      {{"q", "QuillMarsh://auth-callback"}, true},  // schemes ignore case
      {{"q", "quillmarsh:other"}, true},
      {{"q", "https://example.com/"}, false},
      {{"q", "quillmarsh://auth-callback?code=x", "--autostart"}, false},
      {{"q"}, false},
      {{"q", "not a url"}, false},
      {{"q", "quillmarsh//auth-callback"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(links.deep_link_of(c.args).has_value(), c.deep_link) << c.args.back();
}

// Records the addresses that reach the sign-in completion.
struct CallbackRecorder {
  // Guards urls, which completions may append to from other threads.
  std::mutex mutex;
  std::condition_variable arrived;
  // Every URL handed to the completion, in the order it arrived.
  std::vector<std::string> urls;

  // Replaces the app's sign-in completion with one that records the URL and wakes any waiter.
  void attach(App& app) {
    app.set_sign_in_completion([this](App&, std::string url) {
      std::lock_guard lock(mutex);
      urls.push_back(std::move(url));
      arrived.notify_all();
    });
  }
  // Waits up to five seconds for at least count URLs and returns whatever has arrived, even if
  // fewer, so callers check the exact list.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return urls.size() >= count; });
    return urls;
  }
};

TEST(DeepLinks, CallbackAddressesStartTheSignInCompletion) {
  Fixture f;
  CallbackRecorder recorder;
  recorder.attach(f.app);
  // The callback prefix is 26 bytes and is compared case-sensitively. The one-byte-short form, the
  // upper-case form and other hosts are dropped, while anything after the full prefix is accepted.
  handle_auth_callback_url(f.app, "quillmarsh://auth-callback");       // exactly the prefix
  handle_auth_callback_url(f.app, "quillmarsh://auth-callbac");        // 25 bytes
  handle_auth_callback_url(f.app, "QUILLMARSH://auth-callback?x");     // byte for byte
  handle_auth_callback_url(f.app, "quillmarsh://other-host?code=1");
  handle_auth_callback_url(f.app, "https://example.com/auth-callback");
  handle_auth_callback_url(f.app, "quillmarsh://auth-callbackXYZ/p?q");  // anything after the prefix
  auto urls = recorder.wait_for(2);
  // Completions may finish in any order, so the list is sorted before it is compared.
  std::ranges::sort(urls);
  EXPECT_THAT(urls, ElementsAre("quillmarsh://auth-callback", "quillmarsh://auth-callbackXYZ/p?q"));
}

TEST(DeepLinks, PayloadMustBeAnArrayOfUrls) {
  Fixture f;
  CallbackRecorder recorder;
  recorder.attach(f.app);
  // None of these payloads may reach the completion: an array with a non-string element, a bare
  // string, trailing text, a non-URL, truncated JSON and an object.
  for (const char* payload : {R"(["quillmarsh://auth-callback?code=1", 5])", R"("quillmarsh://auth-callback")",
                              R"(["quillmarsh://auth-callback"] x)", R"(["not a url"])", "[", "{}"})
    on_deep_link_urls(f.app, payload);
  // Whitespace around the array is allowed and the web URL is skipped. The upper-case scheme
  // arrives lower-cased, unlike the byte-for-byte check of handle_auth_callback_url.
  on_deep_link_urls(f.app, R"( ["https://example.com/", "QUILLMARSH://auth-callback?code=2"] )");
  EXPECT_THAT(recorder.wait_for(1), ElementsAre("quillmarsh://auth-callback?code=2"));
}

TEST(DeepLinks, SecondLaunchHandsItsUrlOverAndShowsTheMainWindow) {
  Fixture f;
  f.build();
  ASSERT_TRUE(setup_app(f.app));
  CallbackRecorder recorder;
  recorder.attach(f.app);
  f.shell.hide_window("main");
  // A second launch with a web URL still brings the hidden main window back.
  on_second_instance(f.app, {"/usr/bin/quillmarsh", "https://example.com/"}, "/tmp");
  EXPECT_TRUE(f.shell.window("main")->visible);
  // Three arguments make no deep link, so only the two-argument launch reaches the completion.
  on_second_instance(f.app, {"/usr/bin/quillmarsh", "quillmarsh://auth-callback?code=x", "extra"}, "/tmp");
  on_second_instance(f.app, {"/usr/bin/quillmarsh", "quillmarsh://auth-callback?code=x"}, "/tmp");
  EXPECT_THAT(recorder.wait_for(1), ElementsAre("quillmarsh://auth-callback?code=x"));
}

// Set-up installs the sign-in completion, which notes each callback in the log.
bool log_mentions_callback(const std::filesystem::path& log) {
  // 100 rounds of 20 ms give up after about two seconds, which is also how long the negative test
  // waits.
  for (int i = 0; i < 100; ++i) {
    if (test::read_file(log).find("completing a browser sign-in") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The completion's last step shows the main window: once it has, no task of
// it still holds the app the fixture is about to destroy.
bool completion_showed_main_window(const platform::sim::SimShell& shell) {
  // 250 rounds of 20 ms make about five seconds. Set-up focuses main once, so a second focus marks
  // the completion's own show.
  for (int i = 0; i < 250; ++i) {
    if (std::ranges::count(shell.operations(), std::string("focus main")) >= 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(DeepLinks, LaunchUrlReachesTheCallbackAtSetUp) {
  // The callback URL is in the launch arguments, so set-up itself hands it to the completion.
  Fixture f({"/usr/bin/quillmarsh", "quillmarsh://auth-callback?code=first-launch"});
  f.build();
  ASSERT_TRUE(setup_app(f.app));
  EXPECT_TRUE(log_mentions_callback(f.data / "logs/quillmarsh.log"));
  ASSERT_TRUE(completion_showed_main_window(f.shell)) << "set-up shows the window once, the completion again";
  // The log may say that a sign-in is being completed, but it must not carry the code from the
  // URL.
  EXPECT_EQ(test::read_file(f.data / "logs/quillmarsh.log").find("first-launch"), std::string::npos)
      << "the one-time code must stay out of the log";
}

TEST(DeepLinks, LaunchWithAWebUrlCompletesNothing) {
  Fixture f({"/usr/bin/quillmarsh", "https://example.com/auth-callback"});
  f.build();
  ASSERT_TRUE(setup_app(f.app));
  // A web URL among the launch arguments is no callback, so the log stays clear for the whole
  // two-second wait.
  EXPECT_FALSE(log_mentions_callback(f.data / "logs/quillmarsh.log"));
}

// A keyring that takes long holds up neither set-up nor the key; the
// launch's callback address is looked at once the saved session is read.
TEST(DeepLinks, ALaunchCallbackWaitsForTheSavedSessionWhichHoldsUpNeitherSetUpNorTheKey) {
  ::setenv("QUILLMARSH_SUPABASE_URL", "http://127.0.0.1:1", 1);  // the first renewal goes nowhere
  Fixture f({"/usr/bin/quillmarsh", "quillmarsh://auth-callback?code=first-launch"});
  // Stores a saved session under the same service address as the environment variable, and
  // hold_answers keeps the keyring from replying, so reading that session blocks.
  f.sim.credentials->for_service("http://127.0.0.1:1")
      ->put(platform::CredentialSlot::session,
            R"({"refresh_token":"r","user_id":"u","email":"e@x","service":"http://127.0.0.1:1"})");
  f.sim.credentials->hold_answers(true);
  f.build();
  ASSERT_TRUE(setup_app(f.app));
  const auto log = f.data / "logs/quillmarsh.log";
  EXPECT_TRUE(f.sim.input->wait_until_running(std::chrono::seconds(5)));
  EXPECT_TRUE(test::eventually_contains(log, "[key] keyboard hook installed"));
  // After the hook is up, another 200 ms show that the callback is still waiting on the held
  // session.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(test::read_file(log).find("completing a browser sign-in"), std::string::npos);
  EXPECT_FALSE(f.app.states().find<Accounts>()->view().signed_in);

  // Releasing the keyring lets the session load, the user count as signed in, and the deferred
  // callback run.
  f.sim.credentials->hold_answers(false);
  EXPECT_TRUE(log_mentions_callback(log));
  EXPECT_TRUE(f.app.states().find<Accounts>()->view().signed_in);
  ASSERT_TRUE(completion_showed_main_window(f.shell));
}

// --- the context thread ---

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The lambda runs on the thread that build_context_on_large_stack starts. It measures that
  // thread's own stack and then builds the context that is passed back.
  const AppContext context = build_context_on_large_stack([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return build_app_context(embedded_frontend());
  });
  // 8 × 1024 × 1024 = 8388608 bytes is the lower bound.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(context.config.product_name, "Quillmarsh");
}

TEST(ContextThreadDeathTest, AFailureEndsTheProcessWithCode101AndOneLine) {
  // An exception thrown while building ends the whole process with code 101 and writes one
  // anchored line to standard error, naming the exception type and its message.
  EXPECT_EXIT(build_context_on_large_stack([]() -> AppContext { throw std::runtime_error("bad pattern"); }),
              ::testing::ExitedWithCode(101),
              "^the generated application context panicked during creation: exception std::runtime_error: bad "
              "pattern\n$");
}

}  // namespace
}  // namespace qm
