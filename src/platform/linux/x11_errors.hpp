#pragma once
// X protocol errors as values. Xlib's default handler ends the process on
// any error (a window that closed a moment ago is enough); the handler
// installed here records errors on the calling thread while an X11ErrorTrap
// is alive and passes every other error on to the handler it replaced.
#include <X11/Xlib.h>

namespace qm::platform::x11 {

// Puts the handler in front of the one in place, once per process; the
// first trap does it otherwise. GDK replaces whatever handler was there
// when it starts, and puts back the one it found after each of its own
// traps: so call after gtk_init, on the main thread.
void install_error_trap_handler();

class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
  // Waits for the server to have handled every request so far; true when
  // none of them failed since the trap was set.
  bool ok();

 private:
  Display* display_;
  X11ErrorTrap* outer_;
};

}  // namespace qm::platform::x11
