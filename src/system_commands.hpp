#pragma once
// The commands that reach the desktop: starting with the session, opening
// the logs folder, the acknowledgements and the microphone settings, and the
// wording of the recording-sharing consent.
#include <string_view>

#include "dispatcher.hpp"

namespace qm {

inline constexpr std::string_view kMicrophoneSettingsAddress = "ms-settings:privacy-microphone";

void wire_system_commands(Dispatcher& dispatcher);

}  // namespace qm
