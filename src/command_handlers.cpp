#include "command_handlers.hpp"

#include "account_commands.hpp"
#include "settings.hpp"

namespace qm {

void wire_command_handlers(Dispatcher& dispatcher) {
  dispatcher.wire("settings_get", [] { return prefs_to_json(settings_snapshot()); });
  wire_account_commands(dispatcher);
}

}  // namespace qm
