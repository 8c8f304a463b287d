#pragma once
// Wires the handlers of the program's commands into the dispatcher. Each
// module that owns a command adds its line here.
#include "dispatcher.hpp"

namespace qm {

void wire_command_handlers(Dispatcher& dispatcher);
// update_check, update_status, update_install.
void wire_update_commands(Dispatcher& dispatcher);

}  // namespace qm
