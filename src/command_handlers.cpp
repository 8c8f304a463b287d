#include "command_handlers.hpp"

#include "account_commands.hpp"
#include "clip_commands.hpp"
#include "settings.hpp"
#include "updates.hpp"

namespace qm {

void wire_command_handlers(Dispatcher& dispatcher) {
  dispatcher.wire("settings_get", [] { return prefs_to_json(settings_snapshot()); });
  wire_update_commands(dispatcher);
  wire_account_commands(dispatcher);
  wire_clip_commands(dispatcher);
}

void wire_update_commands(Dispatcher& dispatcher) {
  dispatcher.wire("update_check", [](App& app) { update_check(app); });
  dispatcher.wire("update_status", [] { return update_status_value(update_state_snapshot()); });
  dispatcher.wire("update_install", [](App& app) { return update_install(app); });
}

}  // namespace qm
