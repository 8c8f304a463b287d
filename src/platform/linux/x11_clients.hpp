#pragma once
// What the X server knows of the client behind a window.
#include <cstdint>
#include <string>

typedef struct _XDisplay Display;

namespace qm::platform::x11 {

// The process of the client that created `window` (any resource of it), as
// the X-Resource extension reports it; 0 when the server cannot tell. The
// caller has checked that the extension is present and traps X errors.
std::uint32_t client_process(Display* display, unsigned long window);

// The bits of a resource id (a window's, say) that a client chooses; the
// others are the client's resource base, which names it. The server gives
// every client the same mask in the connection set-up. 0 when the display
// cannot be reached.
std::uint32_t resource_id_mask(const std::string& display_name);

// The client that made the resource `id`, as its resource base: the same for
// two ids exactly when one client made both. Needs no process id, so it
// holds for clients over TCP and on servers without X-Resource.
constexpr std::uint32_t client_of(unsigned long id, std::uint32_t mask) {
  return static_cast<std::uint32_t>(id) & ~mask;
}

}  // namespace qm::platform::x11
