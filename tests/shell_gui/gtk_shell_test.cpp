// The GTK shell in this process: the pill on a two-monitor desktop with a
// panel, and events reaching the pages of both windows.
// GoogleTest before X11: Xlib defines a macro named None.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// clang-format on
#include <webkit2/webkit2.h>

#include <array>
#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <future>
#include <map>

#include "desktop_support.hpp"
#include "pill_support.hpp"
#include "lib.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/x11_own_windows.hpp"
#include "support/keyboard_taker.hpp"
#include "windows.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Splits the screen into two monitors side by side, the left one primary.
void split_screen_into_two_monitors(Display* d) {
  // The screen is cut at integer half width: on a 1920×1080 screen LEFT spans x 0–959 and RIGHT
  // starts at x 960, each 960 wide and 1080 high.
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  const int half = DisplayWidth(d, 0) / 2, height = DisplayHeight(d, 0);
  auto define = [&](const char* name, int x, RROutput* output) {
    // The second argument is the number of output slots: LEFT gets one to hold the real output,
    // and RIGHT gets none, so RIGHT is a monitor with no output behind it.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(d, output ? 1 : 0);
    monitor->name = XInternAtom(d, name, False);
    monitor->x = x;
    monitor->y = 0;
    monitor->width = half;
    monitor->height = height;
    // Both monitors get the same millimetre size, a quarter of their pixel count, so they report
    // the same density.
    monitor->mwidth = half / 4;
    monitor->mheight = height / 4;
    // Only the monitor starting at x 0, LEFT, is marked primary.
    monitor->primary = x == 0;
    if (output) monitor->outputs[0] = *output;
    XRRSetMonitor(d, root, monitor);
    // The server keeps the monitor it was given, so the local allocation is freed at once.
    XRRFreeMonitors(monitor);
  };
  // The real output joins the left monitor, which replaces its automatic one.
  define("LEFT", 0, resources && resources->noutput > 0 ? &resources->outputs[0] : nullptr);
  define("RIGHT", half, nullptr);
  if (resources) XRRFreeScreenResources(resources);
  // The sync makes the server hold both monitors before the caller reads any geometry.
  XSync(d, False);
}

// A 40-pixel panel along the bottom of the screen, as a dock reserving it.
Window add_bottom_panel(Display* d) {
  const int width = DisplayWidth(d, 0), height = DisplayHeight(d, 0);
  // The panel is the full screen width and sits in the bottom 40 rows, starting at y = height −
  // 40.
  const Window panel = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, height - 40, width, 40, 0, 0, 0);
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, panel, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
  // The values are left, right, top and bottom, then a start and an end for each edge. Only bottom
  // is set, to 40, spanning x 0 to width − 1 (0–1919 on a 1920-wide screen).
  const long strut[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, width - 1};
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  // The older property takes only the first four values of the same array.
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 4);
  XMapWindow(d, panel);
  XSync(d, False);
  return panel;
}

TEST(GtkShell, PillShowsOnTheWorkedMonitorWithoutFocusAndLetsClicksThrough) {
  XQuery x;
  split_screen_into_two_monitors(x.display());
  add_bottom_panel(x.display());
  // _NET_WORKAREA holds x, y, width and height per desktop, so area[3] is the first desktop's
  // work-area height. The wait ends once the window manager has taken the panel off it, e.g. 1080
  // − 40 = 1040.
  ASSERT_TRUE(wait_until([&] {
    const auto area = x.property(x.root(), "_NET_WORKAREA", XA_CARDINAL);
    return area.size() >= 4 && area[3] == DisplayHeight(x.display(), 0) - 40;
  }));

  auto shell = open_shell();
  ASSERT_TRUE(shell);
  App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
  ASSERT_TRUE(create_pill_window(app));

  // The application the user dictates into: focused, on the right monitor.
  const int half = DisplayWidth(x.display(), 0) / 2;
  GtkWidget* below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(below), "Editor");
  // The editor starts 10 px into the right monitor, and its width of half − 40 keeps it within
  // that monitor. That makes the right monitor hold the focused window, which is where the pill is
  // expected.
  gtk_window_move(GTK_WINDOW(below), half + 10, 50);
  gtk_window_set_default_size(GTK_WINDOW(below), half - 40, 900);
  int presses = 0;
  gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
  // The unary plus turns the capture-free lambda into a plain function pointer for G_CALLBACK.
  // Returning FALSE lets the press carry on to GTK's other handlers after it is counted.
  g_signal_connect(below, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) {
                     ++*static_cast<int*>(count);
                     return FALSE;
                   }),
                   &presses);
  gtk_widget_show_all(below);
  gtk_window_present(GTK_WINDOW(below));
  const Window editor = gdk_x11_window_get_xid(gtk_widget_get_window(below));
  // Waiting for the window manager to report the editor as active gives the later focus checks a
  // settled starting point.
  ASSERT_TRUE(wait_until([&] { return x.active_window() == editor; }));

  show_pill(app, 5);
  std::optional<Window> pill;
  ASSERT_TRUE(wait_until([&] {
    pill = x.top_level("Quillmarsh pill");
    return pill && x.viewable(*pill);
  }));
  XWindowAttributes attributes{};
  XGetWindowAttributes(x.display(), *pill, &attributes);
  // An override-redirect window gets no frame from the window manager.
  EXPECT_TRUE(attributes.override_redirect) << "a managed frame would swallow clicks";
  ASSERT_TRUE(wait_until([&] {
    const auto g = x.geometry(*pill);
    // The pill is 760×320, centred on the right monitor, with its bottom on the work area's
    // bottom. On 1920×1080: x = 960 + (960 − 760)/2 = 1060 and y = 1080 − 40 − 320 = 720.
    return g.x == half + (half - 760) / 2 && g.y == DisplayHeight(x.display(), 0) - 40 - 320;
  })) << "bottom centre of the right monitor's work area";
  EXPECT_EQ(x.geometry(*pill).width, 760);
  EXPECT_EQ(x.geometry(*pill).height, 320);
  EXPECT_EQ(x.active_window(), editor) << "showing the pill keeps the focus where it was";

  // A click on the pill reaches the editor below it.
  const auto g = x.geometry(*pill);
  // XTest injects the pointer events as if from the real devices, at the pill's centre. That point
  // must lie over the editor for the press count to rise.
  XTestFakeMotionEvent(x.display(), 0, g.x + g.width / 2, g.y + g.height / 2, CurrentTime);
  XTestFakeButtonEvent(x.display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x.display(), 1, False, CurrentTime);
  XFlush(x.display());
  // A press counted by the editor shows that the click went through the pill.
  EXPECT_TRUE(wait_until([&] { return presses >= 1; }));
  EXPECT_EQ(x.active_window(), editor);

  // Dictation 6 shows before dictation 5's hide arrives, so the hide carries an older number than
  // the pill now shown.
  show_pill(app, 6);
  hide_pill(app, 5);
  // The predicate is never true, so this simply waits the full 300 ms, giving a late hide time to
  // act.
  wait_until([] { return false; }, 300ms);
  EXPECT_TRUE(x.viewable(*pill)) << "a late hide of dictation 5 keeps the pill of dictation 6";
  hide_pill(app, 6);
  EXPECT_TRUE(wait_until([&] { return !x.viewable(*pill); }));
}

// The web processes started for this process's views.
int web_processes_of_this_process() {
  int count = 0;
  const std::string parent = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  // Entries that are not processes give a path that fails to open, so their status yields no lines
  // and they are not counted.
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream status(fmt::format("/proc/{}/status", entry->d_name));
    std::string line, name, ppid;
    while (std::getline(status, line)) {
      // substr(6) skips the five-character key and the tab that follows it in /proc status lines.
      if (line.starts_with("Name:")) name = line.substr(6);
      if (line.starts_with("PPid:")) ppid = line.substr(6);
    }
    // The kernel cuts process names to 15 characters, hence the shortened prefix. Only direct
    // children of this process are counted.
    if (name.starts_with("WebKitWebProces") && ppid == parent) ++count;
  }
  ::closedir(proc);
  return count;
}

TEST(GtkShell, EventsReachBothPagesInOrderFromAnyThread) {
  std::map<std::string, WebKitWebView*> views;
  platform::gtk::WebViewHooks hooks;
  // Each view gets a document-start script that records every 'quillmarsh-event' as its event
  // name, a space, and its payload as JSON.
  hooks.on_view = [&](std::string_view label, WebKitWebView* view) {
    views[std::string(label)] = view;
    WebKitUserScript* script = webkit_user_script_new(
        "window.got = []; window.addEventListener('quillmarsh-event', e => "
        "window.got.push(e.detail.event + ' ' + JSON.stringify(e.detail.payload)));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    // Only this function's reference is dropped, after the script has been handed to the view's
    // content manager.
    webkit_user_script_unref(script);
  };
  auto shell = open_shell(std::move(hooks));
  ASSERT_TRUE(shell);
  App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
  ASSERT_TRUE(shell->create_window(main_window_spec(app.context().config.main_window)));
  ASSERT_TRUE(create_pill_window(app));
  // One view is the main window's and one is the pill's.
  ASSERT_EQ(views.size(), 2u);
  // Until each page has loaded, which WebKit does with no deadline of its
  // own: a loaded machine was seen to take over 15 s.
  for (auto& [label, view] : views)
    ASSERT_TRUE(wait_until([&] { return evaluate(view, "JSON.stringify(window.got)") == "[]"; })) << label;
  EXPECT_EQ(web_processes_of_this_process(), 1) << "the pill's view shares the main view's web process";

  std::vector<std::string> expected;
  // Each entry is "e{i mod 3} {"n":i}", e.g. i = 4 gives e1 {"n":4}. The doubled braces are fmt's
  // escape for literal braces.
  for (int i = 0; i < 40; ++i) expected.push_back(fmt::format("e{} {{\"n\":{}}}", i % 3, i));
  // All emits come from a thread other than the one running GTK. The join makes sure all 40 have
  // returned before the pages are read.
  std::thread emitter([&] {
    for (int i = 0; i < 40; ++i) shell->emit(fmt::format("e{}", i % 3), fmt::format("{{\"n\":{}}}", i));
  });
  emitter.join();
  for (auto& [label, view] : views) {
    std::vector<std::string> got;
    wait_until([&] {
      got.clear();
      const std::string text = evaluate(view, "window.got.join('\\n')");
      // Empty text gives no entries rather than one empty string. For "a\nb", end is 1 (push "a",
      // start 2), then find gives npos, min caps it to 3 (push "b"), and start becomes 4 and ends
      // the loop.
      for (std::size_t start = 0; !text.empty() && start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        got.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      // The wait stops as soon as at least 40 lines have arrived. Whether any are missing, extra
      // or out of order is left to the EXPECT_EQ that follows.
      return got.size() >= expected.size();
    });
    EXPECT_EQ(got, expected) << label;
  }
}

// Our menus grab the keyboard through GTK's connection, which another
// connection of ours (the hooks') sees as another client: any thread learns
// from the shell whether the grab is GTK's, and a grab of another program
// is not. The pill is known by its window once it has one.
TEST(GtkShell, TellsAGrabOfItsOwnMenuFromAnotherProgramsAndNamesThePill) {
  auto shell = open_shell();
  ASSERT_TRUE(shell);
  App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
  ASSERT_TRUE(create_pill_window(app));
  // The pill is shown without taking the focus from the active window.
  shell->show_window_no_activate(pill_window_spec().label);
  // pill_window() stays 0 until the pill has an X window.
  ASSERT_TRUE(wait_until([] { return platform::x11::pill_window() != 0; }));
  XQuery x;
  EXPECT_TRUE(x.viewable(platform::x11::pill_window()));

  // The query runs on a thread of its own. Its answer is taken only once ready, so waiting for it
  // is bounded by wait_until rather than blocking in get().
  const auto asked_from_another_thread = [] {
    auto answer = std::async(std::launch::async, [] { return platform::x11::gtk_connection_holds_keyboard(5s); });
    wait_until([&] { return answer.wait_for(0s) == std::future_status::ready; });
    return answer.get();
  };
  // A popup that takes the whole seat, as a page's drop-down and a menu do.
  GtkWidget* menu = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(menu), 40, 40);
  gtk_window_set_default_size(GTK_WINDOW(menu), 200, 300);
  gtk_widget_show(menu);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // The grab is retried because it fails until the popup's window is viewable.
  ASSERT_TRUE(wait_until([&] {
    return gdk_seat_grab(seat, gtk_widget_get_window(menu), GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr,
                         nullptr) == GDK_GRAB_SUCCESS;
  }));
  ASSERT_TRUE(wait_until(keyboard_taken)) << "the menu did not take the keyboard";
  // While GTK's own connection holds the seat, the answer is true.
  EXPECT_EQ(asked_from_another_thread(), std::optional(true));
  gdk_seat_ungrab(seat);
  gtk_widget_hide(menu);
  ASSERT_TRUE(wait_until([] { return !keyboard_taken(); }));

  KeyboardTaker locker;
  ASSERT_TRUE(locker.holds());
  // While the keyboard is held by locker rather than by GTK, the answer is false.
  EXPECT_EQ(asked_from_another_thread(), std::optional(false));
  locker.give_back();
  gtk_widget_destroy(menu);
}

TEST(GtkShell, WithoutACompositorThePillWindowIsCutToWhatItsPageShows) {
  XQuery x;
  // The owner of the _NET_WM_CM_S0 selection is screen 0's compositing manager, so no owner means
  // no compositor is running.
  ASSERT_FALSE(XGetSelectionOwner(x.display(), XInternAtom(x.display(), "_NET_WM_CM_S0", False)))
      << "the test desktop runs no compositing manager";
  WebKitWebView* pill_view = nullptr;
  platform::gtk::WebViewHooks hooks;
  hooks.on_view = [&](std::string_view label, WebKitWebView* view) {
    if (label == "pill") pill_view = view;
  };
  auto shell = open_shell(std::move(hooks));
  ASSERT_TRUE(shell);
  App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
  ASSERT_TRUE(create_pill_window(app));
  ASSERT_TRUE(pill_view);
  show_pill(app, 1);
  std::optional<Window> pill;
  ASSERT_TRUE(wait_until([&] {
    pill = x.top_level("Quillmarsh pill");
    return pill && x.viewable(*pill);
  }));
  // Each shape goes to the page's contentShape message handler. The script's final value,
  // 'posted', comes back through evaluate, which shows the script ran.
  const auto post = [&](const char* shape) {
    const std::string script =
        fmt::format("window.webkit.messageHandlers.contentShape.postMessage('{}'); 'posted'", shape);
    return evaluate(pill_view, script.c_str());
  };

  ASSERT_EQ(post(R"({"x":210,"y":236,"width":340,"height":56,"radius":28})"), "posted");
  // shape_of's first member is compared with the posted rectangle as x, y, width and height.
  EXPECT_TRUE(wait_until([&] { return shape_of(x.display(), *pill).first == std::array{210, 236, 340, 56}; }))
      << "the rounded pill, corners cut";
  EXPECT_GT(shape_of(x.display(), *pill).second, 1) << "rounded corners take more than one rectangle";

  // A zero-sized shape leaves the window with no rectangles at all.
  ASSERT_EQ(post(R"({"x":0,"y":0,"width":0,"height":0,"radius":0})"), "posted");
  EXPECT_TRUE(wait_until([&] { return shape_of(x.display(), *pill).second == 0; }))
      << "nothing shown, not " << shape_of(x.display(), *pill).second << " rectangles of "
      << fmt::format("{}", shape_of(x.display(), *pill).first);

  // What is not a shape changes nothing.
  for (const char* wrong : {R"({"x":0,"y":0,"width":700})", R"([1,2,3])", "not json"}) post(wrong);
  // Clipping to the 760×320 window turns x −50…1950 into 0…760 and y 300…400 into 300…320, giving
  // 0, 300, 760, 20. The check can pass only if none of the malformed posts above changed the
  // shape.
  ASSERT_EQ(post(R"({"x":-50,"y":300,"width":2000,"height":100,"radius":-4})"), "posted");
  EXPECT_TRUE(wait_until([&] { return shape_of(x.display(), *pill).first == std::array{0, 300, 760, 20}; }))
      << "clipped to the window";
  hide_pill(app, 1);
}

// Another client may destroy any X window (`xdotool windowclose` does): the
// main window comes back, page and all, the next time it is shown, as often
// as it goes.
TEST(GtkShell, TheMainWindowDestroyedFromOutsideComesBackWhenShown) {
  XQuery x;
  std::vector<std::string> views;
  int views_destroyed = 0;
  platform::gtk::WebViewHooks hooks;
  // Every view the shell builds appends its label and counts its GTK destruction in
  // views_destroyed.
  hooks.on_view = [&](std::string_view label, WebKitWebView* view) {
    views.emplace_back(label);
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer count) { ++*static_cast<int*>(count); }),
                     &views_destroyed);
  };
  auto shell = open_shell(std::move(hooks));
  ASSERT_TRUE(shell);
  App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
  ASSERT_TRUE(shell->create_window(main_window_spec(app.context().config.main_window)));
  ASSERT_TRUE(create_pill_window(app));
  // Returns this process's window titled Quillmarsh only while it is viewable, and nullopt
  // otherwise.
  const auto main_window = [&] {
    const auto window = x.client(::getpid(), "Quillmarsh");
    return window && x.viewable(*window) ? window : std::nullopt;
  };

  show_main_window(app);
  ASSERT_TRUE(wait_until([&] { return main_window().has_value(); }));
  // Closed from outside the way a person does it: after the window has
  // come up (as it maps: tests/shell_gui/lost_window_test.cpp).
  wait_until([] { return false; }, 1500ms);
  for (int round = 1; round <= 1; ++round) {
    // The window is destroyed from XQuery's own connection, which GTK sees as another client.
    XDestroyWindow(x.display(), *main_window());
    XSync(x.display(), False);
    // Gone for GTK too (before that, its requests to the window fail).
    ASSERT_TRUE(wait_until([&] { return views_destroyed == round; })) << round;
    EXPECT_TRUE(shell->has_window(kMainWindowLabel));
    shell->emit("meanwhile", "{}");  // reaches no page that is gone

    show_main_window(app);
    EXPECT_TRUE(wait_until([&] { return main_window().has_value(); })) << round;
  }
  // Only the main view is built again; the pill's view is built once and survives.
  EXPECT_THAT(views, ::testing::ElementsAre("main", "pill", "main"));
  show_pill(app, 1);
  EXPECT_TRUE(wait_until([&] {
    const auto pill = x.top_level("Quillmarsh pill");
    return pill && x.viewable(*pill);
  })) << "the pill's view shared the web process of a view that is gone";
}

TEST(GtkShellDeathTest, ExitWaitsForWorkUnderWayButNotPastTheDeadline) {
  // The threadsafe style re-runs the test binary for the child process instead of forking the
  // running one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto shell = open_shell();
        shell->add_exit_wait([](auto) {
          // The expected stderr text appears only if exit(7) waits for this 200 ms job. The
          // hour-long job below must be cut off for the exit to happen at all.
          std::this_thread::sleep_for(200ms);
          std::fputs("insertion finished\n", stderr);
        });
        shell->add_exit_wait([](auto) { std::this_thread::sleep_for(std::chrono::hours(1)); });
        shell->exit(7);
      },
      ::testing::ExitedWithCode(7), "insertion finished");
}

}  // namespace
}  // namespace qm::test
