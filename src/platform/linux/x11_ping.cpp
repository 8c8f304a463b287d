/*
 * Keeps a connection of its own that listens on the root window for _NET_WM_PING answers, and on
 * each prepared window for its destruction, and records both per window in `pinged_`. `send()` and
 * `send_through()` number pings from `next_ping_`, which rises by one on each call, so an answer
 * to one number also covers every lower one. `read_answers()` drains the queued events into
 * `pinged_`, and `answered()` polls the connection's socket until the answer comes, the window is
 * destroyed or the deadline passes. `prepare()` must run for a window before `send_through()`,
 * because only then is its DestroyNotify heard.
 */
#include "platform/linux/x11_ping.hpp"

#include <poll.h>

#include <algorithm>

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
  // The round trip makes the server apply the selection before `open()` returns, so no answer sent
  // afterwards is missed.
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
  // A protocols list read during a call that raised an X error still yields false.
  return trap.ok() && found;
}

void X11Ping::read_answers() {
  while (XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == DestroyNotify) {
      if (const auto window = pinged_.find(event.xdestroywindow.window); window != pinged_.end())
        window->second.gone_before = next_ping_;
      continue;
    }
    if (event.type != ClientMessage || event.xclient.message_type != protocols_ ||
        static_cast<Atom>(event.xclient.data.l[0]) != ping_)
      continue;
    // The window pinged is in the answer's third field.
    long& last = pinged_[static_cast<Window>(event.xclient.data.l[2])].last_answered;
    // `max` keeps `last_answered` from moving back when answers arrive out of order. `operator[]`
    // also records answers from windows never prepared.
    last = std::max(last, event.xclient.data.l[1]);
  }
}

bool X11Ping::gone(Window window, long ping) const {
  const auto pinged = pinged_.find(window);
  // A window that was never prepared is never reported gone.
  return pinged != pinged_.end() && pinged->second.gone_before > ping;
}

void X11Ping::read_all_until_now() {
  // The round trip brings every event the server produced before it into the queue, and
  // `read_answers()` then drains it.
  XSync(display_, False);
  read_answers();
}

bool X11Ping::went_away(Window window, long ping) {
  read_all_until_now();
  return gone(window, ping);
}

XEvent X11Ping::ping_event(Window window, long number) const {
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = window;
  ping.xclient.message_type = protocols_;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(ping_);
  ping.xclient.data.l[1] = number;
  ping.xclient.data.l[2] = static_cast<long>(window);
  return ping;
}

bool X11Ping::prepare(Window window) {
  if (window == None || !takes_pings(window)) return false;
  // The destruction of an earlier window with this id is not taken for
  // this one's.
  read_all_until_now();
  X11ErrorTrap trap(display_);
  // Its destruction is heard of, so that no answer is waited for from a
  // window that is gone.
  XSelectInput(display_, window, StructureNotifyMask);
  if (!trap.ok()) return false;
  // `try_emplace` keeps the record of a window already prepared, with its answers and destruction
  // mark.
  pinged_.try_emplace(window);
  return true;
}

std::optional<long> X11Ping::send(Window window) {
  if (!prepare(window)) return std::nullopt;
  // The number is taken only once `prepare()` succeeded. A failed `XSendEvent` still uses it up.
  const long number = next_ping_++;
  XEvent ping = ping_event(window, number);
  X11ErrorTrap trap(display_);
  XSendEvent(display_, window, False, NoEventMask, &ping);
  if (!trap.ok()) return std::nullopt;
  return number;
}

long X11Ping::send_through(Display* display, Window window) {
  const long number = next_ping_++;
  XEvent ping = ping_event(window, number);
  // No error trap is used here: errors arrive on the caller's connection, as the declaration says.
  XSendEvent(display, window, False, NoEventMask, &ping);
  return number;
}

long X11Ping::last_answered(Window window) {
  read_answers();
  const auto pinged = pinged_.find(window);
  return pinged == pinged_.end() ? 0 : pinged->second.last_answered;
}

bool X11Ping::answered(Window window, long ping, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    read_answers();
    // `>=` because the answer to a later ping also answers this one.
    if (const auto pinged = pinged_.find(window); pinged != pinged_.end() && pinged->second.last_answered >= ping)
      return true;
    // This is checked after the answers, so an answer read in the same batch as the destruction
    // still counts.
    if (gone(window, ping)) return false;
    // Rounding up keeps a remaining fraction of a millisecond as a 1 ms wait instead of giving up
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(left.count()));
  }
}

bool X11Ping::caught_up(Window window, std::chrono::milliseconds limit) {
  const auto ping = send(window);
  // `answered()` is reached only when the ping was sent.
  return ping && answered(window, *ping, limit);
}

}  // namespace qm::platform::x11
