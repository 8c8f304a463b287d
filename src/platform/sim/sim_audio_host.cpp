/*
 * Scripted audio capture for tests: listing hands out a SimInputDevice per SimDevice, all sharing
 * the host's State, and building a stream registers a StreamState in that State. The test thread
 * then pushes chunks or errors into the newest started, living stream through deliver and
 * fail_stream. Each stream's callbacks run under that stream's own mutex, so dropping the
 * SimStream waits for a running callback and none runs afterwards. Counters in State let tests
 * check how many streams were built, how many are still alive and which device the last one used.
 */
#include "platform/sim/sim_audio_host.hpp"

#include <thread>

namespace qm::platform::sim {

// Shared by the SimStream and the host's list; the list keeps it after the drop, marked not alive,
// so streams_alive can tell built streams from living ones.
struct StreamState {
  std::mutex mutex;  // held while a callback runs, so that none runs after the drop
  bool alive = true;
  bool started = false;
  DataCallback on_data;
  ErrorCallback on_error;
};

// Shared by the host, every device handed out and every stream, so each of them keeps it alive
// even after the host itself is destroyed.
struct SimAudioHost::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<SimDevice> devices;
  std::optional<std::string> default_name;
  std::optional<DeviceError> listing_error;
  std::vector<std::shared_ptr<StreamState>> streams;
  int built = 0;
  std::optional<std::string> last_device;
};

namespace {

class SimStream final : public InputStream {
 public:
  SimStream(std::shared_ptr<SimAudioHost::State> host, std::shared_ptr<StreamState> stream,
            std::optional<DeviceError> start_error)
      : host_(std::move(host)), stream_(std::move(stream)), start_error_(std::move(start_error)) {}

  // Taking the stream's mutex waits for a callback in progress, so once this destructor returns no
  // callback runs for this stream again.
  ~SimStream() override {
    std::lock_guard lock(stream_->mutex);
    stream_->alive = false;
  }

  std::expected<void, DeviceError> start() override {
    // A scripted start error leaves started false, so neither deliver nor wait_for_running_stream
    // ever picks this stream.
    if (start_error_) return std::unexpected(*start_error_);
    {
      std::lock_guard lock(stream_->mutex);
      stream_->started = true;
    }
    // Wakes wait_for_running_stream, which rechecks every stream under the host's mutex.
    host_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<SimAudioHost::State> host_;
  std::shared_ptr<StreamState> stream_;
  std::optional<DeviceError> start_error_;
};

class SimInputDevice final : public InputDevice {
 public:
  SimInputDevice(std::shared_ptr<SimAudioHost::State> host, SimDevice device)
      : host_(std::move(host)), device_(std::move(device)) {}

  std::expected<std::string, DeviceError> name() const override {
    // A SimDevice without a name answers device_not_available, with no further detail.
    if (!device_.name) return std::unexpected(DeviceError{DeviceErrorKind::device_not_available, std::nullopt});
    return *device_.name;
  }
  bool can_capture() const override { return device_.can_capture; }
  bool is_monitor() const override { return device_.monitor; }

  std::expected<InputConfig, DeviceError> default_input_config() const override {
    if (device_.config_error) return std::unexpected(*device_.config_error);
    return device_.config;
  }

  std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(const InputConfig&, DataCallback on_data,
                                                                               ErrorCallback on_error) override {
    // The delay and the on_build hook come before any error check, so a failing build still costs
    // the delay and still runs the hook.
    if (device_.open_delay.count() > 0) std::this_thread::sleep_for(device_.open_delay);
    if (device_.on_build) device_.on_build();
    if (device_.build_error) return std::unexpected(*device_.build_error);
    auto stream = std::make_shared<StreamState>();
    stream->on_data = std::move(on_data);
    stream->on_error = std::move(on_error);
    {
      std::lock_guard lock(host_->mutex);
      host_->streams.push_back(stream);
      ++host_->built;
      // Copies the optional as it is, so a nameless device makes last_stream_device answer none.
      host_->last_device = device_.name;
    }
    // The start error travels with the stream: building succeeds and only start() fails.
    return std::make_unique<SimStream>(host_, std::move(stream), device_.start_error);
  }

 private:
  std::shared_ptr<SimAudioHost::State> host_;
  SimDevice device_;
};

// Calls `call` on the newest started, living stream.
template <class Call>
bool with_running_stream(SimAudioHost::State& state, Call call) {
  // Copies the list under the host's mutex, then locks each stream alone, so the host's mutex is
  // not held while the callback runs.
  std::vector<std::shared_ptr<StreamState>> streams;
  {
    std::lock_guard lock(state.mutex);
    streams = state.streams;
  }
  // Newest first: with A (started, dropped) then B (started, alive), B gets the call; an older
  // living stream is chosen only when every newer one is dead or never started.
  for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
    // This lock stays held through the callback, which is what makes a concurrent drop of the
    // stream wait.
    std::lock_guard lock((*it)->mutex);
    if ((*it)->alive && (*it)->started) {
      call(**it);
      return true;
    }
  }
  return false;
}

}  // namespace

SimAudioHost::SimAudioHost() : state_(std::make_shared<State>()) {}
SimAudioHost::~SimAudioHost() = default;

void SimAudioHost::add_device(SimDevice device) {
  std::lock_guard lock(state_->mutex);
  state_->devices.push_back(std::move(device));
}

void SimAudioHost::remove_device(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  // Streams already built on the removed device are untouched and still receive deliveries.
  std::erase_if(state_->devices, [&](const SimDevice& d) { return d.name == name; });
  // The named default is forgotten only when it named this device.
  if (state_->default_name == name) state_->default_name.reset();
}

void SimAudioHost::set_default(std::optional<std::string> name) {
  std::lock_guard lock(state_->mutex);
  state_->default_name = std::move(name);
}

void SimAudioHost::fail_listing(std::optional<DeviceError> error) {
  std::lock_guard lock(state_->mutex);
  state_->listing_error = std::move(error);
}

std::expected<std::vector<std::unique_ptr<InputDevice>>, DeviceError> SimAudioHost::input_devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->listing_error) return std::unexpected(*state_->listing_error);
  std::vector<std::unique_ptr<InputDevice>> devices;
  // Each device holds a copy of its SimDevice as it is now; later changes to the host don't reach
  // devices already handed out.
  for (const auto& device : state_->devices) devices.push_back(std::make_unique<SimInputDevice>(state_, device));
  return devices;
}

std::unique_ptr<InputDevice> SimAudioHost::default_input_device() {
  std::lock_guard lock(state_->mutex);
  for (const auto& device : state_->devices)
    if (device.is_default || (state_->default_name && device.name == state_->default_name)) return std::make_unique<SimInputDevice>(state_, device);
  // No match, an empty list included, gives nullptr rather than an error.
  return nullptr;
}

bool SimAudioHost::deliver(const CaptureBuffer& buffer) {
  return with_running_stream(*state_, [&](StreamState& stream) { stream.on_data(buffer); });
}

bool SimAudioHost::fail_stream(const DeviceError& error) {
  return with_running_stream(*state_, [&](StreamState& stream) { stream.on_error(error); });
}

int SimAudioHost::streams_built() const {
  std::lock_guard lock(state_->mutex);
  return state_->built;
}

// The list never shrinks, so this counts the entries whose SimStream has not been destroyed yet.
int SimAudioHost::streams_alive() const {
  std::lock_guard lock(state_->mutex);
  int alive = 0;
  for (const auto& stream : state_->streams) {
    std::lock_guard stream_lock(stream->mutex);
    alive += stream->alive ? 1 : 0;
  }
  return alive;
}

std::optional<std::string> SimAudioHost::last_stream_device() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_device;
}

// Unlike deliver, any started, living stream satisfies this wait, not only the newest one.
bool SimAudioHost::wait_for_running_stream(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& stream : state_->streams) {
      std::lock_guard stream_lock(stream->mutex);
      if (stream->alive && stream->started) return true;
    }
    return false;
  });
}

}  // namespace qm::platform::sim
