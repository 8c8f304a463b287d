// The pill on scaled desktops: whatever GTK's window scale (GDK_SCALE) and
// the font DPI (the Xft.dpi resource) say, the pill's window is sized and
// placed at the one scale GTK lays its page out at, the window is cut to
// what the page reports, and a dictation's pill shows inside the monitor.
// GDK reads its scale once per process: each case runs in its own (ctest
// runs every test apart).
// GoogleTest before X11: Xlib defines a macro named None.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// clang-format on

#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <set>

#include "desktop_support.hpp"
#include "dispatcher.hpp"
#include "lib.hpp"
#include "pill_support.hpp"
#include "runtime.hpp"
#include "platform/desktop_entry.hpp"
#include "page_bridge.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/web_page_bridge.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "windows.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

TEST(DesktopScale, IsGtksWindowScaleRaisedToTheFontDpi) {
  using platform::gtk::desktop_scale;
  struct Case {
    int window_scale;
    double dpi;
    double scale;
  };
  for (const Case& c : {Case{1, 96.0, 1.0}, Case{1, 144.0, 1.5}, Case{1, 192.0, 2.0}, Case{2, 96.0, 2.0},
                        Case{2, 144.0, 2.0}, Case{2, 192.0, 2.0}, Case{3, 192.0, 3.0}, Case{2, 288.0, 3.0},
                        Case{0, 120.0, 1.25}, Case{1, 72.0, 1.0}})
    EXPECT_DOUBLE_EQ(desktop_scale(c.window_scale, c.dpi), c.scale)
        << "GTK scale " << c.window_scale << ", font DPI " << c.dpi;
}

// Sets the desktop's Xft.dpi resource, or removes every resource.
void set_font_dpi(Display* d, std::optional<int> dpi) {
  const Atom resources = XInternAtom(d, "RESOURCE_MANAGER", False);
  if (dpi) {
    const std::string text = fmt::format("Xft.antialias:\t1\nXft.dpi:\t{}\n", *dpi);
    XChangeProperty(d, DefaultRootWindow(d), resources, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  } else {
    XDeleteProperty(d, DefaultRootWindow(d), resources);
  }
  XSync(d, False);
}

// How many colours the screen shows inside `box` (root coordinates).
std::size_t colours_in(Display* d, const std::array<int, 4>& box) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), box[0], box[1], static_cast<unsigned>(box[2]),
                            static_cast<unsigned>(box[3]), AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> colours;
  for (int y = 0; y < box[3]; y += 2)
    for (int x = 0; x < box[2]; x += 2) colours.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return colours.size();
}

struct Desktop {
  int gtk_scale;
  std::optional<int> dpi;
};

std::string name_of(const testing::TestParamInfo<Desktop>& info) {
  return fmt::format("Gtk{}Dpi{}", info.param.gtk_scale, info.param.dpi ? std::to_string(*info.param.dpi) : "Unset");
}

class PillOnAScaledDesktop : public testing::TestWithParam<Desktop> {};

TEST_P(PillOnAScaledDesktop, ShowsADictationAtTheBottomCentreAtOneScale) {
  const Desktop desktop = GetParam();
  XQuery x;
  set_font_dpi(x.display(), desktop.dpi);
  ::setenv("GDK_SCALE", std::to_string(desktop.gtk_scale).c_str(), 1);

  // The pill's own page, served and bridged as in the program; it calls no
  // command that matters here.
  WebKitWebView* pill_view = nullptr;
  std::unique_ptr<platform::gtk::WebPageBridge> bridge;
  platform::gtk::WebViewHooks hooks;
  hooks.on_context = [&](WebKitWebContext* context) { bridge->attach_context(context); };
  hooks.on_view = [&](std::string_view label, WebKitWebView* view) {
    bridge->attach_view(label, view);
    if (label == "pill") pill_view = view;
  };
  hooks.page_address = [](std::string_view page) { return page_address(page); };
  hooks.deliver_event = [&](WebKitWebView* view, std::string_view event, std::string_view payload) {
    bridge->deliver_event(view, event, payload);
  };
  auto shell = open_shell(std::move(hooks));
  ASSERT_TRUE(shell);
  if (gdk_monitor_get_scale_factor(gdk_display_get_monitor(gdk_display_get_default(), 0)) != desktop.gtk_scale)
    GTEST_SKIP() << "GDK took its scale before this case: run each case in a process of its own";

  App app(*shell, build_app_context(embedded_frontend()), {"quillmarsh"});
  ManagedStates states;
  Dispatcher dispatcher(states, runtime(), [&](std::function<void()> work) { shell->post(std::move(work)); });
  bridge = std::make_unique<platform::gtk::WebPageBridge>(
      *app.context().frontend, app.context().config.content_security_policy,
      platform::gtk::WebPageBridgeHooks{[&](CommandCall call) { dispatcher.answer(std::move(call)); },
                                        [](const std::string&) {}, &app});
  ASSERT_TRUE(create_pill_window(app));
  ASSERT_TRUE(pill_view);
  show_pill(app, 1);

  const double scale = std::max<double>(desktop.gtk_scale, desktop.dpi.value_or(0) / 96.0);
  const int width = static_cast<int>(std::lround(760 * scale)), height = static_cast<int>(std::lround(320 * scale));
  const int screen_width = DisplayWidth(x.display(), 0), screen_height = DisplayHeight(x.display(), 0);
  std::optional<Window> pill;
  ASSERT_TRUE(wait_until([&] {
    pill = x.top_level("Quillmarsh pill");
    if (!pill || !x.viewable(*pill)) return false;
    const auto g = x.geometry(*pill);
    return g.width == width && g.height == height && g.x == (screen_width - width) / 2 &&
           g.y == screen_height - height;
  })) << "a " << width << "×" << height << " window at the bottom centre of the screen";

  // A dictation: the page shows its pill once it listens; until then the
  // events are sent again.
  const std::string started = R"({"id":1,"kind":"started"})";
  const std::string partial = R"({"id":1,"kind":"partial","text":"سلام، این یک آزمایش است"})";
  std::array<int, 4> box{};
  ASSERT_TRUE(wait_until([&] {
    shell->emit("stream", started);
    shell->emit("mic-started", "null");
    shell->emit("stream", partial);
    wait_until([] { return false; }, 200ms);
    // The page cuts the window to its rounded pill (a window never cut
    // has one rectangle, the whole of it).
    const auto [shape, rectangles] = shape_of(x.display(), *pill);
    box = shape;
    return rectangles > 1 && shape[2] > 0;
  })) << "the dictation's pill is shown";
  wait_until([] { return false; }, 500ms);  // its width settles with the text
  box = shape_of(x.display(), *pill).first;

  // The page's own rectangle, at the scale, is what the window is cut to.
  const std::string reported = evaluate(
      pill_view,
      "(() => { const r = document.getElementById('pill').getBoundingClientRect();"
      " return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right) - Math.floor(r.left),"
      " Math.ceil(r.bottom) - Math.floor(r.top)].join(','); })()");
  int page[4] = {0, 0, 0, 0};
  ASSERT_EQ(std::sscanf(reported.c_str(), "%d,%d,%d,%d", &page[0], &page[1], &page[2], &page[3]), 4) << reported;
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(box[static_cast<std::size_t>(i)], page[i] * scale, scale + 1)
        << "shape " << fmt::format("{}", fmt::join(box, ",")) << " against the page's " << reported;

  // Inside the monitor, and drawn.
  const auto g = x.geometry(*pill);
  const std::array<int, 4> on_screen{g.x + box[0], g.y + box[1], box[2], box[3]};
  EXPECT_GE(on_screen[0], 0);
  EXPECT_GE(on_screen[1], 0);
  EXPECT_LE(on_screen[0] + on_screen[2], screen_width);
  EXPECT_LE(on_screen[1] + on_screen[3], screen_height);
  EXPECT_GT(colours_in(x.display(), on_screen), 3u) << "the pill is drawn there, not left empty";

  const auto shots = std::filesystem::path(QM_BUILD_DIR) / "screenshots";
  std::filesystem::create_directories(shots);
  const std::string file = (shots / fmt::format("pill-scale-{}.png", name_of({desktop, 0}))).string();
  EXPECT_EQ(std::system(fmt::format("/usr/bin/import -window root '{}'", file).c_str()), 0);
  hide_pill(app, 1);
}

INSTANTIATE_TEST_SUITE_P(, PillOnAScaledDesktop,
                         testing::Values(Desktop{1, std::nullopt}, Desktop{1, 96}, Desktop{1, 144}, Desktop{1, 192},
                                         Desktop{2, std::nullopt}, Desktop{2, 96}, Desktop{2, 144}, Desktop{2, 192},
                                         Desktop{3, std::nullopt}, Desktop{3, 96}, Desktop{3, 144}, Desktop{3, 192}),
                         name_of);

}  // namespace
}  // namespace qm::test
