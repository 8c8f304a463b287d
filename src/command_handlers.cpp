#include "command_handlers.hpp"

#include "local_commands.hpp"
#include "system_commands.hpp"

namespace qm {

void wire_command_handlers(Dispatcher& dispatcher) {
  wire_settings_commands(dispatcher);
  wire_local_data_commands(dispatcher);
  wire_system_commands(dispatcher);
}

}  // namespace qm
