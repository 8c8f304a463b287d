// What shows above the ordinary windows while another program holds the
// keyboard: the rule over a list of windows, then the hooks' look at real
// grabs of another program on a private virtual display.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/input.hpp"
#include "platform/linux/x11_own_windows.hpp"
#include "platform/linux/x11_screen_top.hpp"
#include "support/processes.hpp"

// Xlib's macros (None, Bool) must come after the test framework.
#include "support/keyboard_taker.hpp"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using x11::ScreenTop;
using x11::TopWindow;

constexpr Rect kLeft{0, 0, 1280, 1024}, kRight{1280, 0, 1920, 1080};

TopWindow popup(Rect area) { return {.area = area, .viewable = true}; }
TopWindow managed(Rect area) { return {.area = area, .viewable = true, .managed = true}; }

TEST(ScreenTop, CoversEveryMonitorOrShowsAPopupAboveTheManagedWindows) {
  TopWindow pill = popup({400, 900, 760, 320});
  pill.pill = true;
  TopWindow invisible = popup({0, 0, 1, 1});
  invisible.input_only = true;
  TopWindow unmapped = popup({0, 0, 3200, 1080});
  unmapped.viewable = false;
  const std::vector<Rect> two{kLeft, kRight};
  struct Case {
    std::string name;
    std::vector<TopWindow> top_first;
    std::vector<Rect> monitors;
    ScreenTop expected;
  };
  const std::vector<Case> cases = {
      {"i3lock over both monitors", {popup({0, 0, 3200, 1080}), managed(kLeft)}, two, {.covered = true}},
      {"xscreensaver, a window per monitor", {popup(kRight), popup(kLeft)}, two, {.covered = true}},
      {"one monitor of two covered", {popup(kLeft)}, two, {}},
      {"xtrlock shows nothing", {invisible, managed({10, 10, 600, 400})}, two, {}},
      {"a menu", {popup({330, 300, 304, 355}), managed({319, 259, 642, 505})}, two, {.popup = true}},
      {"a notification above a locker", {popup({1000, 20, 250, 80}), popup({0, 0, 3200, 1080})}, two,
       {.covered = true, .popup = true}},
      {"the pill above a locker", {pill, popup({0, 0, 3200, 1080})}, two, {.covered = true}},
      {"the pill alone", {pill, managed(kLeft)}, two, {}},
      {"a drop-down of ours below the pill", {pill, popup({330, 300, 304, 355}), managed(kLeft)}, two,
       {.popup = true}},
      {"a full-screen managed window with a menu on it", {popup({20, 20, 200, 300}), managed({0, 0, 3200, 1080})}, two,
       {.popup = true}},
      {"what lies below the topmost managed window", {managed({10, 10, 50, 50}), popup({0, 0, 3200, 1080})}, two, {}},
      {"off screen, tiny or unmapped", {popup({-100, -100, 1, 1}), popup({5, 5, 4, 4}), unmapped}, two, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(x11::what_shows_on_top(c.top_first, c.monitors), c.expected) << c.name;
}

// The hook thread's look at another program's grab, asked from the timer as
// the grab watch asks it.
class GrabLook : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hooks_->install_keyboard_hook([](const KeyRecord&) { return HookVerdict::pass_on; }));
    hooks_->install_timer_proc([this](std::chrono::steady_clock::time_point) {
      KeyboardHold hold = hooks_->look_at_keyboard_hold();
      std::lock_guard lock(mutex_);
      latest_ = std::move(hold);
      ++looks_;
      changed_.notify_all();
    });
    std::thread([hooks = hooks_] { hooks->run_message_loop(); }).detach();
    hooks_->set_timer(20ms);
  }
  void TearDown() override {
    hooks_->set_timer(std::nullopt);
    stop_taker();
  }

  // Another program takes the keyboard behind a window of `look`.
  void start_taker(const char* look) {
    taker_ = test::spawn({QM_KEYBOARD_TAKER, look});
    ASSERT_GT(taker_, 0);
  }
  void stop_taker() {
    test::stop(taker_);
    taker_ = -1;
  }

  // The first look from now on that `test` accepts.
  template <class Test>
  std::optional<KeyboardHold> look_until(Test test) {
    std::unique_lock lock(mutex_);
    const int from = looks_;
    std::optional<KeyboardHold> found;
    changed_.wait_for(lock, 10s, [&] {
      if (looks_ > from && test(latest_)) found = latest_;
      return found.has_value();
    });
    return found;
  }

  std::shared_ptr<InputHooks> hooks_ = make_desktop_input_hooks(InputHookOptions{true});
  std::mutex mutex_;
  std::condition_variable changed_;
  KeyboardHold latest_;
  int looks_ = 0;
  pid_t taker_ = -1;
};

TEST_F(GrabLook, TellsALockersWindowFromAMenusAndSeesWhatIsHeldDown) {
  const auto held = [](const KeyboardHold& h) { return h.held; };
  ASSERT_TRUE(look_until([](const KeyboardHold& h) { return !h.held; }));

  start_taker("full_screen");
  auto look = look_until(held);
  ASSERT_TRUE(look);
  EXPECT_TRUE(look->covered);
  EXPECT_FALSE(look->popup);
  stop_taker();

  start_taker("popup");
  look = look_until(held);
  ASSERT_TRUE(look);
  EXPECT_FALSE(look->covered);
  EXPECT_TRUE(look->popup);
  stop_taker();

  // The window manager's own menu: openbox's desktop menu, which is not
  // override-redirect (nothing redirects the window manager's own windows).
  ASSERT_TRUE(look_until([](const KeyboardHold& h) { return !h.held; }));
  test::run_output("xdotool mousemove 1000 200 click 3");
  look = look_until([](const KeyboardHold& h) { return h.held && !h.button_down; });
  ASSERT_TRUE(look) << "the desktop menu did not open";
  EXPECT_FALSE(look->covered);
  EXPECT_TRUE(look->popup);
  test::run_output("xdotool key Escape");
  ASSERT_TRUE(look_until([](const KeyboardHold& h) { return !h.held; })) << "the desktop menu stays open";

  // A window of this process's own over the whole screen counts as any
  // other program's; not once it is known as the pill (which lies above the
  // windows): then nothing shows.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window ours = XCreateWindow(display, DefaultRootWindow(display), 0, 0,
                                    static_cast<unsigned>(DisplayWidth(display, DefaultScreen(display))),
                                    static_cast<unsigned>(DisplayHeight(display, DefaultScreen(display))), 0,
                                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapRaised(display, ours);
  XSync(display, False);
  start_taker("invisible");
  look = look_until(held);
  ASSERT_TRUE(look);
  EXPECT_TRUE(look->covered);
  x11::set_pill_window(ours);
  look = look_until([](const KeyboardHold& h) { return h.held && !h.covered; });
  x11::set_pill_window(0);
  ASSERT_TRUE(look);
  EXPECT_FALSE(look->covered);
  EXPECT_FALSE(look->popup);
  EXPECT_FALSE(look->button_down);
  EXPECT_TRUE(look->keys_down.empty());

  // Alt held down (a window switcher), a button held down (a drag).
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Alt_L), True, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  look = look_until([](const KeyboardHold& h) { return h.held && h.button_down && !h.keys_down.empty(); });
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Alt_L), False, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  ASSERT_TRUE(look);
  ASSERT_EQ(look->keys_down.size(), 1u);
  EXPECT_EQ(look->keys_down[0].virtual_key, 0xA4u);  // left Alt
  stop_taker();
  EXPECT_TRUE(look_until([](const KeyboardHold& h) { return !h.held && h.keys_down.empty(); }));
}

}  // namespace
}  // namespace qm::platform
