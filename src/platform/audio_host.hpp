#pragma once
// What the microphone needs of the audio system: the capture devices and
// their names, the default input device and its default configuration, and
// an input stream with a data and an error callback that runs from start()
// until it is dropped. Failures are a kind from a fixed list with an
// optional message of the audio system's own.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::platform {

enum class DeviceErrorKind {
  device_busy,
  route_changed,
  device_not_available,
  host_unavailable,
  invalid_input,
  permission_denied,
  realtime_denied,
  resource_exhausted,
  stream_invalidated,
  unsupported_config,
  unsupported_operation,
  xrun,
  backend_specific,
  unknown,
};

struct DeviceError {
  DeviceErrorKind kind = DeviceErrorKind::unknown;
  std::optional<std::string> message;
  // The message when there is one, else the description of the kind.
  std::string text() const;
  bool operator==(const DeviceError&) const = default;
};

std::string_view describe(DeviceErrorKind kind);

enum class SampleFormat { i8, i16, i24, i32, i64, u8, u16, u24, u32, u64, f32, f64 };
std::string_view to_name(SampleFormat format);  // "i16", "f32", ...

struct InputConfig {
  SampleFormat format = SampleFormat::f32;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
};

// Interleaved samples of the stream's format, as the device delivered them.
using CaptureBuffer = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                   std::span<const std::int32_t>, std::span<const std::uint16_t>>;
using DataCallback = std::function<void(const CaptureBuffer&)>;
using ErrorCallback = std::function<void(const DeviceError&)>;

// A built input stream. Dropping it stops capture and releases the device;
// no callback runs after the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, DeviceError> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::expected<std::string, DeviceError> name() const = 0;
  virtual bool can_capture() const = 0;
  // A monitor of an output device: it records what the speakers play.
  virtual bool is_monitor() const = 0;
  virtual std::expected<InputConfig, DeviceError> default_input_config() const = 0;
  // The callbacks run on the audio system's threads. Only f32, i16, i32 and
  // u16 streams are built; the buffers come in that format.
  virtual std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(
      const InputConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::expected<std::vector<std::unique_ptr<InputDevice>>, DeviceError> input_devices() = 0;
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// The audio system of this machine (PulseAudio, or PipeWire's Pulse server).
std::shared_ptr<AudioHost> system_audio_host();  // one for the whole process

}  // namespace qm::platform
