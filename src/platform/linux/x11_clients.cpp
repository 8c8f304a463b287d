#include "platform/linux/x11_clients.hpp"

#include <sys/types.h>

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

namespace qm::platform::x11 {

std::uint32_t client_process(Display* display, unsigned long window) {
  XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::uint32_t pid = 0;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return 0;
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
    const pid_t found = XResGetClientPid(&values[i]);
    if (found > 0) pid = static_cast<std::uint32_t>(found);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

}  // namespace qm::platform::x11
