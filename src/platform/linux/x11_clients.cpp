/*
 * Finds which process owns an X window's client through the X-Resource extension, and reads the
 * server's resource id mask from a short-lived xcb connection; both give 0 when the server cannot
 * answer.
 */
#include "platform/linux/x11_clients.hpp"

#include <sys/types.h>

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <xcb/xcb.h>

namespace qm::platform::x11 {

std::uint32_t client_process(Display* display, unsigned long window) {
  XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::uint32_t pid = 0;
  // A failed query gives 0, the same answer as a client whose process is unknown.
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return 0;
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
    const pid_t found = XResGetClientPid(&values[i]);
    // Only positive PIDs count; if several come back, the last one wins.
    if (found > 0) pid = static_cast<std::uint32_t>(found);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

std::uint32_t resource_id_mask(const std::string& display_name) {
  // Xlib keeps the set-up to itself; a connection of xcb's shows it.
  xcb_connection_t* connection = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
  std::uint32_t mask = 0;
  // xcb_connect returns a connection object even on failure, so it is disconnected either way and
  // the mask stays 0.
  if (!xcb_connection_has_error(connection)) mask = xcb_get_setup(connection)->resource_id_mask;
  xcb_disconnect(connection);
  return mask;
}

}  // namespace qm::platform::x11
