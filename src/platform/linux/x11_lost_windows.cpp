#include "platform/linux/x11_lost_windows.hpp"

#include <X11/Xproto.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <vector>

#include "log.hpp"

// Xlib's hooks for extensions (XESetError); last, for its min and max macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace qm::platform::x11 {

LostWindowTriage::Verdict LostWindowTriage::judge(int error_code, Clock::time_point now,
                                                  const std::function<bool()>& window_gone) {
  if (!resource_gone(error_code)) return Verdict::pass_on;
  if (!in_grace(now) && window_gone()) note_loss(now);
  if (!in_grace(now)) return Verdict::pass_on;
  if (burst_logged_) return Verdict::ignore;
  burst_logged_ = true;
  return Verdict::ignore_and_log;
}

void LostWindowTriage::note_loss(Clock::time_point now) {
  if (!in_grace(now)) burst_logged_ = false;
  last_loss_ = now;
}

// The window itself, and what the server dropped with it or never made for
// it (a GC or pixmap made for a window already gone fails, and so does every
// later request naming it).
bool LostWindowTriage::resource_gone(int error_code) const {
  return error_code == BadWindow || error_code == BadDrawable || error_code == BadPixmap || error_code == BadGC ||
         (render_bad_picture_ != 0 && error_code == render_bad_picture_);
}

namespace {

constexpr const char* kWindowKey = "qm-x-window";

struct Filter {
  Display* display;        // GDK's
  XErrorHandler previous;  // GDK's, or what was put in front of it
  int render_bad_picture;
  std::mutex mutex;
  // Asks whether our windows still exist, on a connection of its own: the
  // handler must not send requests on the connection it handles errors of.
  // xcb returns its errors with the replies instead of calling any handler.
  // Opened when first needed: most runs never lose a window.
  std::string display_name;
  xcb_connection_t* probe = nullptr;
  std::vector<Window> windows;
  LostWindowTriage triage;

  bool any_window_gone() {
    if (!probe) probe = xcb_connect(display_name.c_str(), nullptr);
    if (xcb_connection_has_error(probe)) return false;
    std::vector<xcb_get_geometry_cookie_t> asked;
    for (Window window : windows) asked.push_back(xcb_get_geometry(probe, static_cast<xcb_drawable_t>(window)));
    bool gone = false;
    for (const auto& cookie : asked) {
      xcb_generic_error_t* error = nullptr;
      std::free(xcb_get_geometry_reply(probe, cookie, &error));
      if (error) gone = true;
      std::free(error);
    }
    return gone;
  }
};

Filter* filter = nullptr;  // set once, before the handler is installed

const char* error_name(int code) {
  switch (code) {
    case BadWindow: return "BadWindow";
    case BadDrawable: return "BadDrawable";
    case BadPixmap: return "BadPixmap";
    case BadGC: return "BadGC";
    default: return code == filter->render_bad_picture ? "RenderBadPicture" : "error";
  }
}

// True when the error is to be ignored.
bool ignored(int error_code, int request_code, int minor_code) {
  LostWindowTriage::Verdict verdict;
  {
    std::lock_guard lock(filter->mutex);
    verdict = filter->triage.judge(error_code, LostWindowTriage::Clock::now(),
                                   [] { return filter->any_window_gone(); });
  }
  if (verdict == LostWindowTriage::Verdict::ignore_and_log) {
    log_message(fmt::format("[window] ignored X errors after another program destroyed a window of ours "
                            "(first: {} of request {}.{})",
                            error_name(error_code), request_code, minor_code));
  }
  return verdict != LostWindowTriage::Verdict::pass_on;
}

// Errors Xlib reads while waiting for events.
int on_x_error(Display* display, XErrorEvent* error) {
  if (display == filter->display && ignored(error->error_code, error->request_code, error->minor_code)) return 0;
  return filter->previous ? filter->previous(display, error) : 0;
}

// Errors Xlib reads while waiting for a reply: true suppresses the error.
// These reach the display's extension hooks first, before any handler;
// GDK reads most of them inside its own traps, with its own handler in
// place of ours. A suppressed error still fails the request awaited: its
// caller gets 0, as for any error.
int on_error_awaiting_reply(Display*, xError* error, XExtCodes*, int* status) {
  if (!ignored(error->errorCode, error->majorCode, error->minorCode)) return 0;
  *status = 0;
  return 1;
}

void on_realize(GtkWidget* widget, gpointer) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!filter || !native || !GDK_IS_X11_WINDOW(native)) return;
  const Window id = gdk_x11_window_get_xid(native);
  g_object_set_data(G_OBJECT(widget), kWindowKey, GSIZE_TO_POINTER(id));
  std::lock_guard lock(filter->mutex);
  filter->windows.push_back(id);
}

void on_unrealize(GtkWidget* widget, gpointer) {
  const Window id = GPOINTER_TO_SIZE(g_object_steal_data(G_OBJECT(widget), kWindowKey));
  if (!filter || id == 0) return;
  // Our own destroying unrealizes first; GDK destroys a window before
  // that only when another client destroyed it.
  GdkWindow* native = gtk_widget_get_window(widget);
  const bool lost = native && gdk_window_is_destroyed(native);
  std::lock_guard lock(filter->mutex);
  std::erase(filter->windows, id);
  if (lost) filter->triage.note_loss(LostWindowTriage::Clock::now());
}

}  // namespace

void ignore_errors_of_lost_windows(Display* display) {
  if (filter) return;
  int opcode = 0, first_event = 0, first_error = 0;
  const bool render = XQueryExtension(display, "RENDER", &opcode, &first_event, &first_error);
  // XRender's error codes: BadPictFormat, BadPicture, ...
  const int bad_picture = render ? first_error + 1 : 0;
  filter = new Filter{display, nullptr, bad_picture, {}, DisplayString(display), nullptr, {},
                      LostWindowTriage(bad_picture)};
  filter->previous = XSetErrorHandler(on_x_error);
  if (XExtCodes* hook = XAddExtension(display)) XESetError(display, hook->extension, on_error_awaiting_reply);
}

void watch_toplevel(GtkWidget* window) {
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(window, "unrealize", G_CALLBACK(on_unrealize), nullptr);
}

}  // namespace qm::platform::x11
