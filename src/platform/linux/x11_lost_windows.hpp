#pragma once
// X errors that only follow from another client destroying a window of ours
// (`xdotool windowclose` does). Requests GTK, cairo and WebKit sent for the
// window before GDK heard of its end fail, and so do the frees of what the
// server dropped with it (the window's XRender pictures). GDK ends the
// program on any error it did not trap: these are logged once and ignored,
// every other error still reaches GDK's handler.
#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace qm::platform::x11 {

// Which errors to ignore, fed the time: a loss of one of our windows opens
// a grace period in which errors of the "resource gone" kind are ignored.
class LostWindowTriage {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after the loss was last seen its errors may still come in:
  // the frees GDK sends when it hears of the loss fail a round trip later.
  static constexpr std::chrono::seconds kGrace{5};

  enum class Verdict {
    pass_on,         // not ours to judge: GDK's handling
    ignore_and_log,  // the first of a burst
    ignore,
  };

  // `render_bad_picture`: XRender's BadPicture error code, 0 without XRender.
  explicit LostWindowTriage(int render_bad_picture) : render_bad_picture_(render_bad_picture) {}

  // `window_gone` tells whether a window of ours no longer exists; asked
  // only for an error of the "resource gone" kind outside a grace period.
  Verdict judge(int error_code, Clock::time_point now, const std::function<bool()>& window_gone);
  // A window of ours was destroyed by someone else.
  void note_loss(Clock::time_point now);

 private:
  bool resource_gone(int error_code) const;
  bool in_grace(Clock::time_point now) const { return last_loss_ && now - *last_loss_ < kGrace; }

  int render_bad_picture_;
  std::optional<Clock::time_point> last_loss_;
  bool burst_logged_ = false;
};

// Filters the errors on `display` (GDK's): in front of the X error handler
// in place (GDK's, so call after gtk_init, on the main thread), and ahead of
// any handler for errors read while a reply is awaited. Errors on other
// connections go straight to the previous handler. Once per process.
void ignore_errors_of_lost_windows(Display* display);

// Watches a toplevel of ours: its X window is recorded while realized, and
// its end counts as a loss when GDK destroyed it before GTK unrealized it
// (GDK does so only on hearing another client destroyed it).
void watch_toplevel(GtkWidget* window);

}  // namespace qm::platform::x11
