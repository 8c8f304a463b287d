// Windows of ours destroyed by another X client at awkward moments: while
// GTK paints them, as they map. The X errors that follow only from the loss
// must not end the program; any other X error still does, as GDK decides.
// GoogleTest before X11: Xlib defines a macro named None.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// clang-format on
#include <webkit2/webkit2.h>

#include <X11/Xatom.h>

#include <atomic>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.hpp"
#include "lib.hpp"
#include "pill_support.hpp"
#include "platform/linux/x11_errors.hpp"
#include "support/log_capture.hpp"
#include "windows.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Keeps the placeholder page's content moving, so that GTK is painting the
// window whenever it goes, and notes the events the page gets.
constexpr const char* kAnimate =
    "window.got = []; window.addEventListener('quillmarsh-event', e => window.got.push(e.detail.event));"
    "document.addEventListener('DOMContentLoaded', () => {"
    "  const s = document.createElement('style');"
    "  s.textContent = 'div{animation:spin .25s linear infinite}'"
    "    + '@keyframes spin{to{transform:translateX(-50%) rotate(360deg)}}';"
    "  document.head.appendChild(s); });";

// The views of one label the shell built, newest last, and how many of
// them were destroyed.
struct Views {
  std::string label;
  std::vector<WebKitWebView*> built;
  int destroyed = 0;

  platform::gtk::WebViewHooks hooks() {
    platform::gtk::WebViewHooks hooks;
    hooks.on_view = [this](std::string_view view_label, WebKitWebView* view) {
      if (view_label != label) return;
      built.push_back(view);
      WebKitUserScript* script =
          webkit_user_script_new(kAnimate, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
      webkit_user_script_unref(script);
      g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer count) { ++*static_cast<int*>(count); }),
                       &destroyed);
      // The X window of the view's toplevel, as GTK maps it.
      g_signal_connect_after(gtk_widget_get_toplevel(GTK_WIDGET(view)), "map",
                             G_CALLBACK(+[](GtkWidget* window, gpointer mapped) {
                               static_cast<std::atomic<Window>*>(mapped)->store(
                                   gdk_x11_window_get_xid(gtk_widget_get_window(window)));
                             }),
                             &mapped);
    };
    return hooks;
  }
  std::atomic<Window> mapped{0};
};

// Destroys the X window `views` maps next, `delay` after GTK mapped it, from
// a connection and thread of its own while this thread keeps GTK going.
void destroy_from_outside_once_mapped(Views& views, std::chrono::milliseconds delay) {
  views.mapped = 0;
  std::thread outside([&views, delay] {
    Display* other = XOpenDisplay(nullptr);
    while (views.mapped == 0) std::this_thread::sleep_for(100us);
    std::this_thread::sleep_for(delay);
    XDestroyWindow(other, views.mapped);
    XSync(other, False);
    XCloseDisplay(other);
  });
  const int before = views.destroyed;
  EXPECT_TRUE(wait_until([&] { return views.destroyed > before; })) << "GTK heard of it";
  outside.join();
}

// What the page of the newest view says its title is, once loaded.
std::string loaded_title(const Views& views) {
  std::string title;
  wait_until([&] {
    title = evaluate(views.built.back(), "document.readyState == 'complete' ? document.title : ''");
    return !title.empty();
  });
  return title;
}

const std::vector<std::chrono::milliseconds> kDelays = {0ms, 1ms, 3ms, 8ms, 15ms, 30ms, 60ms, 120ms};

TEST(LostWindows, ThePillDestroyedWhileItPaintsComesBackAtTheNextDictation) {
  XQuery x;  // before GTK, which replaces the error handler XQuery sets
  Views pill{"pill"};
  auto shell = open_shell(pill.hooks());
  ASSERT_TRUE(shell);
  App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
  ASSERT_TRUE(create_pill_window(app));
  std::uint64_t dictation = 0;
  for (const auto delay : kDelays) {
    show_pill(app, ++dictation);
    destroy_from_outside_once_mapped(pill, delay);
    hide_pill(app, dictation);
  }
  // Built again at once: its page is there for the next dictation's events.
  ASSERT_TRUE(wait_until([&] { return pill.built.size() == kDelays.size() + 1; }));
  EXPECT_EQ(loaded_title(pill), "Quillmarsh pill");
  show_pill(app, ++dictation);
  shell->emit("dictation-event", "{}");
  EXPECT_TRUE(wait_until([&] {
    const auto window = x.top_level("Quillmarsh pill");
    return window && x.viewable(*window);
  }));
  EXPECT_TRUE(
      wait_until([&] { return evaluate(pill.built.back(), "window.got.includes('dictation-event')") == "true"; }));
  EXPECT_EQ(pill.built.size(), kDelays.size() + 1);
}

TEST(LostWindows, TheMainWindowDestroyedAsItMapsComesBackWhenShown) {
  XQuery x;
  Views main{"main"};
  auto shell = open_shell(main.hooks());
  ASSERT_TRUE(shell);
  App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
  ASSERT_TRUE(shell->create_window(main_window_spec(app.context().config.main_window)));
  for (const auto delay : kDelays) {
    show_main_window(app);
    destroy_from_outside_once_mapped(main, delay);
  }
  show_main_window(app);
  EXPECT_TRUE(wait_until([&] {
    const auto window = x.client(::getpid(), "Quillmarsh");
    return window && x.viewable(*window);
  }));
  EXPECT_EQ(main.built.size(), kDelays.size() + 1);
  EXPECT_EQ(loaded_title(main), "Quillmarsh");
}

// The window is gone before GDK hears of it: GTK's requests for it fail.
TEST(LostWindows, RequestsForAWindowGoneBehindGtksBackAreIgnoredAndLoggedOnce) {
  LogCapture log;
  XQuery x;
  auto shell = open_shell();
  ASSERT_TRUE(shell);
  App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
  ASSERT_TRUE(shell->create_window(main_window_spec(app.context().config.main_window)));
  show_main_window(app);
  std::optional<Window> window;
  ASSERT_TRUE(wait_until([&] { return (window = x.client(::getpid(), "Quillmarsh")).has_value(); }));

  XDestroyWindow(x.display(), *window);
  XSync(x.display(), False);
  Display* ours = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  for (int i = 0; i < 3; ++i) {
    XMapWindow(ours, *window);
    XClearWindow(ours, *window);
  }
  XSync(ours, False);
  EXPECT_TRUE(log.contains("[window] ignored X errors after another program destroyed a window of ours"));
  wait_until([] { return false; }, 200ms);
  const std::string text = log.text();
  std::size_t lines = 0;
  for (auto at = text.find("[window] ignored"); at != std::string::npos; at = text.find("[window] ignored", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text;

  show_main_window(app);
  EXPECT_TRUE(wait_until([&] {
    const auto again = x.client(::getpid(), "Quillmarsh");
    return again && x.viewable(*again);
  }));
}

// Not a blanket swallow: GDK still ends the program on an error nobody
// expected, on its own connection, while our own connections keep trapping
// theirs.
TEST(LostWindowsDeathTest, OtherXErrorsStillEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool lose_a_window;
    const char* error;
  };
  for (const Case& c : {Case{"a request for a window that never was", false, "BadWindow"},
                        Case{"a wrong request while a window is freshly lost", true, "BadValue"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          XQuery x;
          auto shell = open_shell();
          App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
          (void)shell->create_window(main_window_spec(app.context().config.main_window));
          show_main_window(app);
          std::optional<Window> window;
          wait_until([&] { return (window = x.client(::getpid(), "Quillmarsh")).has_value(); });
          if (c.lose_a_window) {
            XDestroyWindow(x.display(), *window);
            XSync(x.display(), False);
          }
          Display* separate = XOpenDisplay(nullptr);
          {
            platform::x11::X11ErrorTrap trap(separate);
            XMapWindow(separate, XAllocID(separate));
            if (!trap.ok()) std::fputs("trapped on our own connection\n", stderr);
          }
          Display* ours = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
          if (c.lose_a_window) {
            const long bad_format = 0;
            XChangeProperty(ours, DefaultRootWindow(ours), XA_CARDINAL, XA_CARDINAL, 7, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&bad_format), 1);
          } else {
            XMapWindow(ours, XAllocID(ours));
          }
          XSync(ours, False);
          std::fputs("survived\n", stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), fmt::format("trapped on our own connection.*X Window System error.*{}", c.error));
  }
}

}  // namespace
}  // namespace qm::test
