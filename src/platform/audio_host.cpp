/*
 * Turns the audio layer's failures and sample formats into text. describe gives each
 * DeviceErrorKind a fixed sentence, and DeviceError::text prefers the audio system's own message
 * over that sentence. to_name names a SampleFormat by its position in the enum.
 */
#include "platform/audio_host.hpp"

#include <array>

namespace qm::platform {

std::string_view describe(DeviceErrorKind kind) {
  switch (kind) {
    case DeviceErrorKind::device_busy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case DeviceErrorKind::route_changed:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case DeviceErrorKind::device_not_available:
      return "The requested audio device is not available. It may have been disconnected.";
    case DeviceErrorKind::host_unavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case DeviceErrorKind::invalid_input:
      return "Invalid input or argument.";
    case DeviceErrorKind::permission_denied:
      return "Permission denied. Grant the required access and retry.";
    case DeviceErrorKind::realtime_denied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
             "glitches under load.";
    case DeviceErrorKind::resource_exhausted:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case DeviceErrorKind::stream_invalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case DeviceErrorKind::unsupported_config:
      return "The requested stream configuration is not supported by the device.";
    case DeviceErrorKind::unsupported_operation:
      return "The requested operation is not supported.";
    case DeviceErrorKind::xrun:
      return "A buffer underrun or overrun occurred.";
    case DeviceErrorKind::backend_specific:
      return "The audio backend returned an unclassified error.";
    // Only unknown, and any value matching no case, reaches the generic sentence after the switch;
    // every other kind returns inside it.
    case DeviceErrorKind::unknown:
      break;
  }
  return "An error occurred.";
}

// Only the message's presence is checked, so an empty message still replaces the description.
std::string DeviceError::text() const { return message ? *message : std::string(describe(kind)); }

std::string_view to_name(SampleFormat format) {
  // The names are indexed by enumerator position and must keep SampleFormat's declaration order:
  // f32, the eleventh, is at index 10.
  static constexpr std::array<std::string_view, 12> names{"i8",  "i16", "i24", "i32", "i64", "u8",
                                                          "u16", "u24", "u32", "u64", "f32", "f64"};
  return names[static_cast<std::size_t>(format)];
}

}  // namespace qm::platform
