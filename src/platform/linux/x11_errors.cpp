#include "platform/linux/x11_errors.hpp"

#include <mutex>

namespace qm::platform::x11 {
namespace {

thread_local X11ErrorTrap* active_trap = nullptr;
thread_local Display* trapped_display = nullptr;
thread_local int trapped_error = 0;
XErrorHandler previous_handler = nullptr;

int record_error(Display* display, XErrorEvent* error) {
  if (active_trap && display == trapped_display) {
    if (trapped_error == 0) trapped_error = error->error_code;
    return 0;
  }
  return previous_handler ? previous_handler(display, error) : 0;
}

}  // namespace

void install_error_trap_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] { previous_handler = XSetErrorHandler(record_error); });
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), outer_(active_trap) {
  install_error_trap_handler();
  XSync(display_, False);  // errors of earlier requests are not ours
  active_trap = this;
  trapped_display = display_;
  trapped_error = 0;
}

X11ErrorTrap::~X11ErrorTrap() {
  XSync(display_, False);
  active_trap = outer_;
  trapped_display = outer_ ? outer_->display_ : nullptr;
}

bool X11ErrorTrap::ok() {
  XSync(display_, False);
  return trapped_error == 0;
}

}  // namespace qm::platform::x11
