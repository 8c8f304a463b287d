#pragma once
// The GTK shell in a test, and looking at its windows from outside on the
// private desktop: the shape a window is cut to, and a page's answer to a
// script.
// GoogleTest before X11: Xlib defines a macro named None.
#include <gtest/gtest.h>
// clang-format off
#include <X11/extensions/shape.h>
// clang-format on
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop_support.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace qm::test {

// A shell for this process, with `hooks` on its web views.
inline std::unique_ptr<platform::gtk::GtkShell> open_shell(platform::gtk::WebViewHooks hooks = {}) {
  platform::gtk::GtkShellOptions options;
  options.web_views = std::move(hooks);
  options.opener = platform::make_gio_opener();
  options.autostart = platform::make_xdg_autostart(std::nullopt, "/q", "--autostart");
  auto shell = platform::gtk::GtkShell::open(std::move(options));
  EXPECT_TRUE(shell.has_value());
  return shell ? std::move(*shell) : nullptr;
}

// The bounding box of a window's shape (x, y, width, height), and how many
// rectangles make it up.
inline std::pair<std::array<int, 4>, int> shape_of(Display* display, Window window) {
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  std::array<int, 4> box{0, 0, 0, 0};
  int right = 0, bottom = 0;
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rectangles[i];
    if (i == 0) box = {r.x, r.y, 0, 0};
    box[0] = std::min<int>(box[0], r.x);
    box[1] = std::min<int>(box[1], r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  if (count > 0) box = {box[0], box[1], right - box[0], bottom - box[1]};
  if (rectangles) XFree(rectangles);
  return {box, count};
}

// The page's answer to `script`, as text; the error's message when it
// fails, and empty when it gives none in time.
inline std::string evaluate(WebKitWebView* view, const char* script) {
  std::optional<std::string> result;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
        char* text = value ? jsc_value_to_string(value) : nullptr;
        *static_cast<std::optional<std::string>*>(data) = text ? text : error ? error->message : "";
        g_free(text);
        if (error) g_error_free(error);
        if (value) g_object_unref(value);
      },
      &result);
  // WebKit answers once its web process has started and loaded the page,
  // with no deadline of its own.
  wait_until([&] { return result.has_value(); });
  return result.value_or("");
}

}  // namespace qm::test
