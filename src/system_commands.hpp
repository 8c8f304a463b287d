#pragma once
// The commands that reach the desktop: starting with the session, opening
// the logs folder, the acknowledgements, a message to support and the sound
// settings (each failure a sentence for the page to show), whether a
// tray shows the icon and its menu's items, and the wording of the
// recording-sharing consent.
#include "dispatcher.hpp"

namespace qm {

void wire_system_commands(Dispatcher& dispatcher);

}  // namespace qm
