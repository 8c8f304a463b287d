// The X11 keyboard and mouse, on a private virtual display: keys and buttons
// are pressed through the X test extension.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hotkey.hpp"
#include "platform/input.hpp"
#include "platform/sim/recording_events.hpp"

// Xlib's macros (None, Bool) must come after the test framework.
#include "support/eventually.hpp"
#include "support/keyboard_taker.hpp"
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

constexpr KeyCode kCapsLock = 66;  // in the evdev keymap of the virtual display

// A second client of the display: it plays the keyboard and looks at what
// other programs see.
class Desktop {
 public:
  Desktop() : display_(XOpenDisplay(nullptr)) {}
  ~Desktop() {
    if (display_) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }
  KeyCode keycode(KeySym sym) const { return XKeysymToKeycode(display_, sym); }
  // Asked of the server each time: this client's own copy of the keymap
  // is not kept up to date.
  KeySym symbol_at(KeyCode code) const {
    int per = 0;
    KeySym* symbols = XGetKeyboardMapping(display_, code, 1, &per);
    const KeySym first = symbols ? symbols[0] : NoSymbol;
    if (symbols) XFree(symbols);
    return first;
  }
  bool caps_lock_remapped() const { return symbol_at(kCapsLock) == XK_VoidSymbol; }
  // Waits (bounded) for the hook thread to apply a change.
  bool wait_for_remapped(bool remapped) const {
    for (int i = 0; i < 200 && caps_lock_remapped() != remapped; ++i) std::this_thread::sleep_for(10ms);
    return caps_lock_remapped() == remapped;
  }
  void key(KeyCode code, bool down) {
    XTestFakeKeyEvent(display_, code, down, CurrentTime);
    XSync(display_, False);
  }
  void tap(KeyCode code) {
    key(code, true);
    key(code, false);
  }
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(display_, number, down, CurrentTime);
    XSync(display_, False);
  }
  bool caps_lock_on() const {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
  }
  bool keycode_in_lock_modifier(KeyCode code) const {
    XModifierKeymap* map = XGetModifierMapping(display_);
    bool found = false;
    for (int i = 0; i < map->max_keypermod; ++i)
      found |= map->modifiermap[LockMapIndex * map->max_keypermod + i] == code;
    XFreeModifiermap(map);
    return found;
  }

 private:
  Display* display_;
};

// Records what the hooks deliver, with a way to wait for it. Copies share
// one record: the hook thread runs on after a test ends, and a key that
// arrives then must still find the record alive.
class Recorder {
 public:
  HookVerdict key(const KeyRecord& record) const {
    std::lock_guard lock(state_->mutex);
    state_->keys.push_back(record);
    state_->changed.notify_all();
    return HookVerdict::pass_on;
  }
  void mouse(const MouseRecord& record) const {
    std::lock_guard lock(state_->mutex);
    state_->buttons.push_back(record);
    state_->changed.notify_all();
  }
  std::vector<KeyRecord> wait_for_keys(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, 5s, [&] { return state_->keys.size() >= count; });
    return state_->keys;
  }
  std::vector<MouseRecord> wait_for_buttons(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, 5s, [&] { return state_->buttons.size() >= count; });
    return state_->buttons;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<KeyRecord> keys;
    std::vector<MouseRecord> buttons;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::shared_ptr<InputHooks> start_hooks(const Recorder& recorder, bool injected_counts_as_real) {
  auto hooks = make_desktop_input_hooks(InputHookOptions{injected_counts_as_real});
  EXPECT_TRUE(hooks->install_keyboard_hook([recorder](const KeyRecord& r) { return recorder.key(r); }));
  EXPECT_TRUE(hooks->install_mouse_hook([recorder](const MouseRecord& r) { recorder.mouse(r); }));
  std::thread([hooks] { hooks->run_message_loop(); }).detach();
  return hooks;
}

TEST(X11Input, TranslatesKeysToPcCodesAndMarksTestInputAsInjected) {
  Recorder recorder;
  auto hooks = start_hooks(recorder, false);
  Desktop desktop;
  desktop.tap(desktop.keycode(XK_Control_R));
  desktop.tap(desktop.keycode(XK_Control_L));
  desktop.tap(desktop.keycode(XK_Shift_R));
  desktop.tap(desktop.keycode(XK_Escape));
  desktop.tap(desktop.keycode(XK_a));
  const auto keys = recorder.wait_for_keys(10);
  ASSERT_EQ(keys.size(), 10u);
  struct Expected {
    std::uint32_t vk, scan;
    bool extended;
  };
  const Expected expected[] = {{0xA3, 0x1D, true}, {0xA2, 0x1D, false}, {0xA1, 0x36, false}, {0x1B, 0x01, false},
                               {0x41, 0, false}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys[i].message, i % 2 == 0 ? KeyMessage::key_down : KeyMessage::key_up);
    EXPECT_EQ(keys[i].virtual_key, expected[i / 2].vk);
    EXPECT_EQ(keys[i].scan_code, expected[i / 2].scan);
    EXPECT_EQ(keys[i].extended, expected[i / 2].extended);
    EXPECT_TRUE(keys[i].injected);
  }
}

TEST(X11Input, TheTestSwitchCountsTestInputAsRealAndWheelStepsAreNotClicks) {
  Recorder recorder;
  auto hooks = start_hooks(recorder, true);
  Desktop desktop;
  desktop.tap(desktop.keycode(XK_Control_R));
  for (unsigned button : {1u, 4u, 3u}) {
    desktop.button(button, true);
    desktop.button(button, false);
  }
  const auto keys = recorder.wait_for_keys(2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_FALSE(keys[0].injected);
  const auto buttons = recorder.wait_for_buttons(6);
  std::vector<MouseMessage> messages;
  for (const auto& b : buttons) {
    EXPECT_FALSE(b.injected);
    messages.push_back(b.message);
  }
  EXPECT_EQ(messages, (std::vector<MouseMessage>{MouseMessage::left_down, MouseMessage::left_up, MouseMessage::wheel,
                                                 MouseMessage::wheel, MouseMessage::right_down,
                                                 MouseMessage::right_up}));
}

TEST(X11Input, SwallowedCapsLockNeverTogglesAndReachesNoOtherWindow) {
  Desktop desktop;
  const KeyCode caps = kCapsLock;
  ASSERT_EQ(desktop.symbol_at(caps), XK_Caps_Lock);
  // Another program's focused window, listening for keys.
  // Override-redirect, so that no window manager decides when it maps.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  Window window = XCreateWindow(desktop.get(), DefaultRootWindow(desktop.get()), 0, 0, 100, 100, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XSelectInput(desktop.get(), window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapRaised(desktop.get(), window);
  for (XEvent event; XWindowEvent(desktop.get(), window, StructureNotifyMask, &event), event.type != MapNotify;) {
  }

  Recorder recorder;
  auto hooks = start_hooks(recorder, true);
  hooks->set_caps_lock_swallowed(true);
  ASSERT_TRUE(desktop.wait_for_remapped(true));
  EXPECT_FALSE(desktop.keycode_in_lock_modifier(caps));
  // Focused only now: the window manager may set the focus while it starts.
  XSetInputFocus(desktop.get(), window, RevertToParent, CurrentTime);
  XSync(desktop.get(), False);

  desktop.tap(caps);
  desktop.tap(caps);
  desktop.tap(desktop.keycode(XK_a));
  const auto keys = recorder.wait_for_keys(6);
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0].virtual_key, 0x14u) << "still caps lock to the hooks";
  EXPECT_EQ(keys[3].virtual_key, 0x14u);
  EXPECT_FALSE(desktop.caps_lock_on());

  std::vector<unsigned> seen;  // keycodes the other window received, up to the letter
  for (int i = 0; i < 200 && (seen.empty() || seen.back() != desktop.keycode(XK_a)); ++i) {
    while (XPending(desktop.get()) > 0) {
      XEvent event;
      XNextEvent(desktop.get(), &event);
      if (event.type == KeyPress) seen.push_back(event.xkey.keycode);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, std::vector<unsigned>{desktop.keycode(XK_a)});

  // Back to normal: the key maps to caps lock again and toggles.
  hooks->set_caps_lock_swallowed(false);
  ASSERT_TRUE(desktop.wait_for_remapped(false));
  EXPECT_EQ(desktop.symbol_at(caps), XK_Caps_Lock);
  EXPECT_TRUE(desktop.keycode_in_lock_modifier(caps));
  desktop.tap(caps);
  EXPECT_TRUE(desktop.caps_lock_on());
  desktop.tap(caps);
}

// Raw events still arrive while a screen locker holds the keyboard; the
// hooks tell it apart from our own caps-lock grab.
TEST(X11Input, AnotherProgramsKeyboardGrabIsSeenButOurOwnIsNot) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> held;  // asked at each key-down, on the hook thread
  auto hooks = make_desktop_input_hooks(InputHookOptions{true});
  InputHooks* asked = hooks.get();
  ASSERT_TRUE(hooks->install_keyboard_hook([&](const KeyRecord& r) {
    if (r.message == KeyMessage::key_down) {
      const bool answer = asked->keyboard_held_elsewhere();
      std::lock_guard lock(mutex);
      held.push_back(answer);
      changed.notify_all();
    }
    return HookVerdict::pass_on;
  }));
  std::thread([hooks] { hooks->run_message_loop(); }).detach();
  Desktop desktop;
  const auto press = [&](KeyCode code) {
    std::unique_lock lock(mutex);
    const std::size_t before = held.size();
    lock.unlock();
    desktop.tap(code);
    lock.lock();
    changed.wait_for(lock, 5s, [&] { return held.size() > before; });
    return held.size() > before ? std::optional<bool>(held.back()) : std::nullopt;
  };
  const KeyCode right_ctrl = desktop.keycode(XK_Control_R);

  EXPECT_EQ(press(right_ctrl), false);
  {
    test::KeyboardTaker locker;
    ASSERT_TRUE(locker.holds());
    EXPECT_EQ(press(right_ctrl), true);
  }
  EXPECT_EQ(press(right_ctrl), false);

  // Our own grab of caps lock is active while the key is down: it never counts.
  hooks->set_caps_lock_swallowed(true);
  ASSERT_TRUE(desktop.wait_for_remapped(true));
  EXPECT_EQ(press(kCapsLock), false);
  {
    test::KeyboardTaker locker;
    ASSERT_TRUE(locker.holds());
    EXPECT_EQ(press(kCapsLock), true);
  }
  hooks->set_caps_lock_swallowed(false);
  ASSERT_TRUE(desktop.wait_for_remapped(false));
}

// While a dictation runs the timer probes for grabs on the hook thread. The
// probe never takes the keyboard itself: the user's focused window sees no
// grab come and go and keeps every key typed meanwhile.
TEST(X11Input, TheTimerProbesForGrabsWithoutEverTakingTheKeyboard) {
  Desktop desktop;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(desktop.get(), DefaultRootWindow(desktop.get()), 0, 0, 100, 100, 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XSelectInput(desktop.get(), window, KeyPressMask | FocusChangeMask | StructureNotifyMask);
  XMapRaised(desktop.get(), window);
  for (XEvent event; XWindowEvent(desktop.get(), window, StructureNotifyMask, &event), event.type != MapNotify;) {
  }
  XSetInputFocus(desktop.get(), window, RevertToParent, CurrentTime);
  XSync(desktop.get(), False);

  struct Probe {
    std::chrono::steady_clock::time_point at;
    bool held;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Probe> probes;
  std::thread::id hook_thread;
  auto hooks = make_desktop_input_hooks(InputHookOptions{true});
  InputHooks* asked = hooks.get();
  ASSERT_TRUE(hooks->install_keyboard_hook([](const KeyRecord&) { return HookVerdict::pass_on; }));
  hooks->install_timer_proc([&](std::chrono::steady_clock::time_point now) {
    const bool held = asked->keyboard_held_elsewhere();
    std::lock_guard lock(mutex);
    probes.push_back({now, held, std::this_thread::get_id()});
    changed.notify_all();
  });
  std::thread loop([&, hooks] {
    {
      std::lock_guard lock(mutex);
      hook_thread = std::this_thread::get_id();
    }
    hooks->run_message_loop();
  });
  loop.detach();
  const auto wait_for_probes = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return probes.size() >= count; });
    return probes;
  };

  hooks->set_timer(10ms);
  for (int i = 0; i < 20; ++i) {  // the user types through the probing
    desktop.tap(desktop.keycode(XK_a));
    std::this_thread::sleep_for(5ms);
  }
  auto seen = wait_for_probes(10);
  ASSERT_GE(seen.size(), 10u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].held);
    EXPECT_EQ(seen[i].thread, hook_thread);
    if (i > 0) {
      EXPECT_GE(seen[i].at - seen[i - 1].at, 10ms);
    }
  }
  int keys = 0, grab_focus_changes = 0;
  while (XPending(desktop.get()) > 0) {
    XEvent event;
    XNextEvent(desktop.get(), &event);
    keys += event.type == KeyPress;
    if (event.type == FocusIn || event.type == FocusOut)
      grab_focus_changes += event.xfocus.mode == NotifyGrab || event.xfocus.mode == NotifyUngrab;
  }
  EXPECT_EQ(keys, 20) << "every key reached the focused window";
  EXPECT_EQ(grab_focus_changes, 0) << "a probe took the keyboard";

  {
    test::KeyboardTaker locker;
    ASSERT_TRUE(locker.holds());
    const std::size_t before = wait_for_probes(0).size();
    seen = wait_for_probes(before + 3);
    ASSERT_GE(seen.size(), before + 3);
    EXPECT_TRUE(seen.back().held);
  }

  hooks->set_timer(std::nullopt);
  std::this_thread::sleep_for(50ms);
  const std::size_t stopped = wait_for_probes(0).size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wait_for_probes(0).size(), stopped) << "the timer stopped";
  XDestroyWindow(desktop.get(), window);
}

TEST(X11Input, ARemapLeftByAnEarlierRunIsRepairedAtStart) {
  {
    Recorder recorder;
    auto hooks = make_desktop_input_hooks(InputHookOptions{});
    ASSERT_TRUE(hooks->install_keyboard_hook([recorder](const KeyRecord& r) { return recorder.key(r); }));
    std::thread([hooks] { hooks->run_message_loop(); }).detach();
    hooks->set_caps_lock_swallowed(true);
    Desktop desktop;
    ASSERT_TRUE(desktop.wait_for_remapped(true));
    // The run "dies" here: its connection stays, nothing is put back.
  }
  Recorder recorder;
  auto hooks = make_desktop_input_hooks(InputHookOptions{});
  ASSERT_TRUE(hooks->install_keyboard_hook([recorder](const KeyRecord& r) { return recorder.key(r); }));
  Desktop desktop;
  EXPECT_EQ(desktop.symbol_at(kCapsLock), XK_Caps_Lock);
  EXPECT_TRUE(desktop.keycode_in_lock_modifier(kCapsLock));
}

// The end restores the desktop while typing may hold the server grabbed
// through another connection of ours. The server answers nobody else then,
// and opening a connection holds Xlib's lock of all connections until it
// does, which the typing thread may need before it lets go: the two would
// wait for each other for good. So the restore makes no new connection: it
// waits for the grab to end on one opened at the start, and puts caps lock
// back then.
TEST(X11Input, RestoringTheDesktopPutsCapsLockBackWithoutANewConnection) {
  Recorder recorder;
  auto hooks = start_hooks(recorder, false);
  hooks->set_caps_lock_swallowed(true);
  Desktop desktop;
  ASSERT_TRUE(desktop.wait_for_remapped(true));
  Display* typing = desktop.get();
  const auto clients = [&] {
    int count = 0;
    XResClient* list = nullptr;
    XResQueryClients(typing, &count, &list);
    if (list) XFree(list);
    return count;
  };
  const int before = clients();
  XGrabServer(typing);
  XSync(typing, False);
  std::thread restoring([&] { hooks->restore_desktop(); });
  // A connection asked for shows at once, as a client the server does not serve yet.
  const bool connected = test::eventually([&] { return clients() != before; }, 1s);
  XUngrabServer(typing);
  XSync(typing, False);
  restoring.join();
  EXPECT_FALSE(connected) << "a new connection while our grab held the server";
  EXPECT_EQ(desktop.symbol_at(kCapsLock), XK_Caps_Lock);
  EXPECT_TRUE(desktop.keycode_in_lock_modifier(kCapsLock));
}

TEST(X11Input, WithoutADisplayTheRefusalIsKeptForHotkeyStatus) {
  ::setenv("DISPLAY", ":4095", 1);
  auto events = std::make_shared<sim::RecordingEventSink>();
  start_hotkey_threads(events, [](KeyEventKind, std::uint64_t) {}, make_desktop_input_hooks());
  for (int i = 0; i < 500 && !hook_failure_message(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hook_failure_message(), "The desktop refused access to the keyboard: cannot open the X display \":4095\"");
}

TEST(X11Input, WithoutTheTestSwitchTestInputNeverReachesTheKeySession) {
  ::unsetenv("QUILLMARSH_TEST_XTEST_IS_REAL");
  auto events = std::make_shared<sim::RecordingEventSink>();
  std::atomic<int> handled{0};
  start_hotkey_threads(events, [&](KeyEventKind, std::uint64_t) { ++handled; }, make_desktop_input_hooks());
  Desktop desktop;
  for (int i = 0; i < 20; ++i) {
    desktop.tap(desktop.keycode(XK_Control_R));
    desktop.tap(desktop.keycode(XK_a));
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(input_activity_counter.load(), 0u);
}

// The whole key path on the real display: a held key reaches the key-event
// handler, and the key can change while running.
TEST(X11Input, KeyEventsFlowAndAKeyChangeActsAtOnce) {
  auto events = std::make_shared<sim::RecordingEventSink>();
  start_hotkey_threads(events, [](KeyEventKind, std::uint64_t) {}, make_desktop_input_hooks(InputHookOptions{true}));
  Desktop desktop;
  auto hotkeys = [&](std::size_t n) {
    events->wait_until([&](const auto& all) { return all.size() >= n; }, 5s);
    return events->payloads("hotkey");
  };
  // The hook thread needs a moment to select its events.
  for (int i = 0; i < 100 && events->payloads("hotkey").empty(); ++i) {
    desktop.tap(desktop.keycode(XK_Control_R));
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t before = hotkeys(0).size();
  ASSERT_GE(before, 2u);

  set_dictation_key(DictationKey::caps_lock);
  ASSERT_TRUE(desktop.wait_for_remapped(true));
  desktop.tap(kCapsLock);
  const auto all = hotkeys(before + 2);
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_NE(all[before].find("pressed"), std::string::npos);
  EXPECT_NE(all[before + 1].find("released"), std::string::npos);
  EXPECT_FALSE(desktop.caps_lock_on());
  restore_hotkey_desktop();
  EXPECT_EQ(desktop.symbol_at(kCapsLock), XK_Caps_Lock);
}

}  // namespace
}  // namespace qm::platform
