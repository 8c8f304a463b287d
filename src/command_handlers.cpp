/*
 * Builds the full command table by letting each command group register its handlers with the
 * dispatcher. It also wires the four update commands itself.
 */
#include "command_handlers.hpp"

#include "account_commands.hpp"
#include "clip_commands.hpp"
#include "local_commands.hpp"
#include "system_commands.hpp"
#include "updates.hpp"

namespace qm {

void wire_command_handlers(Dispatcher& dispatcher) {
  wire_settings_commands(dispatcher);
  wire_local_data_commands(dispatcher);
  wire_system_commands(dispatcher);
  wire_update_commands(dispatcher);
  wire_account_commands(dispatcher);
  wire_clip_commands(dispatcher);
}

void wire_update_commands(Dispatcher& dispatcher) {
  // update_check and update_unavailable get the app, and text_or_null shapes their results into
  // the reply. update_status takes no app and reports from a snapshot of the update state.
  dispatcher.wire("update_check", [](App& app) { return text_or_null(update_check(app)); });
  dispatcher.wire("update_unavailable", [](App& app) { return text_or_null(update_unavailable(app)); });
  dispatcher.wire("update_status", [] { return update_status_value(update_state_snapshot()); });
  dispatcher.wire("update_install", [](App& app) { return update_install(app); });
}

}  // namespace qm
