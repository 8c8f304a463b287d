#pragma once
// What the X server knows of the client behind a window.
#include <cstdint>

typedef struct _XDisplay Display;

namespace qm::platform::x11 {

// The process of the client that created `window` (any resource of it), as
// the X-Resource extension reports it; 0 when the server cannot tell. The
// caller has checked that the extension is present and traps X errors.
std::uint32_t client_process(Display* display, unsigned long window);

}  // namespace qm::platform::x11
