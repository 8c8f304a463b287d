#pragma once
// The commands with which the pages read and change the settings, the
// dictation set-up, the history, the statistics, the vocabulary and the
// snippets. All run on the main thread.
#include "dispatcher.hpp"

namespace qm {

void wire_settings_commands(Dispatcher& dispatcher);
void wire_local_data_commands(Dispatcher& dispatcher);

}  // namespace qm
