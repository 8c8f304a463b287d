#include "command_handlers.hpp"

#include "clip_commands.hpp"
#include "settings.hpp"

namespace qm {

void wire_command_handlers(Dispatcher& dispatcher) {
  dispatcher.wire("settings_get", [] { return prefs_to_json(settings_snapshot()); });
  wire_clip_commands(dispatcher);
}

}  // namespace qm
