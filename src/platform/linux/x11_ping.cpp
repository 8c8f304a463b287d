#include "platform/linux/x11_ping.hpp"

#include <poll.h>

#include "platform/linux/x11_errors.hpp"

namespace qm::platform::x11 {

std::unique_ptr<X11Ping> X11Ping::open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  return std::unique_ptr<X11Ping>(new X11Ping(display));
}

X11Ping::X11Ping(Display* display)
    : display_(display),
      root_(DefaultRootWindow(display)),
      protocols_(XInternAtom(display, "WM_PROTOCOLS", False)),
      ping_(XInternAtom(display, "_NET_WM_PING", False)) {
  // Answers go to the root window for the window manager; listening for
  // structure notices there delivers them to us as well (GTK sends them as
  // substructure notices, Qt as structure notices).
  XSelectInput(display_, root_, StructureNotifyMask | SubstructureNotifyMask);
  XSync(display_, False);
}

X11Ping::~X11Ping() { XCloseDisplay(display_); }

bool X11Ping::takes_pings(Window window) {
  X11ErrorTrap trap(display_);
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(display_, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == ping_;
    XFree(protocols);
  }
  return trap.ok() && found;
}

bool X11Ping::caught_up(Window window, std::chrono::milliseconds limit) {
  // Notices that came since the last ping are of no interest.
  while (XPending(display_)) {
    XEvent stale;
    XNextEvent(display_, &stale);
  }
  // A program that let one ping go unanswered does not hold up typing again.
  if (window == None || window == unanswered_ || !takes_pings(window)) return false;
  const long token = next_token_++;
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = window;
  ping.xclient.message_type = protocols_;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(ping_);
  ping.xclient.data.l[1] = token;
  ping.xclient.data.l[2] = static_cast<long>(window);
  {
    X11ErrorTrap trap(display_);
    XSendEvent(display_, window, False, NoEventMask, &ping);
    if (!trap.ok()) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == protocols_ &&
          static_cast<Atom>(event.xclient.data.l[0]) == ping_ && event.xclient.data.l[1] == token)
        return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      unanswered_ = window;
      return false;
    }
    pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(left.count()));
  }
}

}  // namespace qm::platform::x11
