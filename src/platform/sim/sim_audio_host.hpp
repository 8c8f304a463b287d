#pragma once
// A scripted audio system for tests: devices with a name, a default
// configuration and failures to order; chunks and stream errors are
// delivered from the test's thread through the running stream's callbacks.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/audio_host.hpp"

namespace qm::platform::sim {

struct SimDevice {
  std::optional<std::string> name;  // none: the name cannot be read
  bool can_capture = true;
  bool monitor = false;     // records what an output plays
  bool is_default = false;  // the default input, whatever set_default says
  InputConfig config;
  std::optional<DeviceError> config_error;
  std::optional<DeviceError> build_error;
  std::optional<DeviceError> start_error;
  std::chrono::milliseconds open_delay{0};  // real time spent building the stream
  std::function<void()> on_build;           // runs while the stream is built (e.g. to move a fake clock)
};

class SimAudioHost final : public AudioHost {
 public:
  SimAudioHost();
  ~SimAudioHost() override;

  // Devices in listing order; the default is named separately.
  void add_device(SimDevice device);
  void remove_device(const std::string& name);
  void set_default(std::optional<std::string> name);
  void fail_listing(std::optional<DeviceError> error);

  std::expected<std::vector<std::unique_ptr<InputDevice>>, DeviceError> input_devices() override;
  std::unique_ptr<InputDevice> default_input_device() override;

  // The newest started stream that is still alive gets the chunk or error;
  // false when there is none.
  bool deliver(const CaptureBuffer& buffer);
  bool deliver_f32(std::vector<float> samples) { return deliver(std::span<const float>(samples)); }
  bool fail_stream(const DeviceError& error);

  // Every stream built so far, and those not dropped yet.
  int streams_built() const;
  int streams_alive() const;
  // Which device (by name) the newest stream was built on.
  std::optional<std::string> last_stream_device() const;
  // Waits (bounded) until a started stream is alive.
  bool wait_for_running_stream(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::platform::sim
