// Capture through RtAudio on its PulseAudio API (PipeWire's Pulse server
// works the same), with a small libpulse watch that notices when the source
// being captured disappears.
//
// RtAudio's Pulse API is only asked once the server has been looked at with
// libpulse directly: it reads the server's default sink and source names
// without checking them (a server lacking either crashes it), and while the
// server cannot be reached it keeps listing the devices of its last look.
// So no server means no devices, and a server without a default source has
// none either; one without a default sink cannot be listed through RtAudio
// and is taken as having none.
//
// How failures become DeviceError kinds:
//   RtAudioError NO_DEVICES_FOUND, INVALID_DEVICE  -> device_not_available
//   RtAudioError MEMORY_ERROR, THREAD_ERROR        -> resource_exhausted
//   RtAudioError INVALID_PARAMETER                 -> unsupported_config
//   RtAudioError INVALID_USE                       -> invalid_input
//   RtAudioError DRIVER_ERROR                      -> host_unavailable
//   RtAudioError SYSTEM_ERROR                      -> backend_specific (the Pulse API's
//                                                     refusals to open a stream)
//   any failure to open a stream when a fresh look finds the server or the
//     source gone                                  -> device_not_available
//   RtAudioError UNSPECIFIED                       -> unknown
//   RtAudioError WARNING, DEBUG_WARNING while capturing (the Pulse API warns when
//     reading captured audio fails: the stream or the server went away)
//                                                  -> device_not_available
//   status RTAUDIO_INPUT_OVERFLOW in a data callback -> xrun
//   the captured source was removed (unplugged, module unloaded; PulseAudio then
//     silently moves the stream to another source) -> device_not_available
// RtAudio's own text goes along as the message, except for the removed source,
// whose kind describes it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include <pulse/pulseaudio.h>
#include <rtaudio/RtAudio.h>

#include "platform/audio_host.hpp"
#include "threads.hpp"

namespace qm::platform {
namespace {

DeviceErrorKind kind_of(RtAudioError::Type type) {
  switch (type) {
    case RtAudioError::NO_DEVICES_FOUND:
    case RtAudioError::INVALID_DEVICE:
    case RtAudioError::WARNING:
    case RtAudioError::DEBUG_WARNING:
      return DeviceErrorKind::device_not_available;
    case RtAudioError::MEMORY_ERROR:
    case RtAudioError::THREAD_ERROR:
      return DeviceErrorKind::resource_exhausted;
    case RtAudioError::INVALID_PARAMETER:
      return DeviceErrorKind::unsupported_config;
    case RtAudioError::INVALID_USE:
      return DeviceErrorKind::invalid_input;
    case RtAudioError::DRIVER_ERROR:
      return DeviceErrorKind::host_unavailable;
    case RtAudioError::SYSTEM_ERROR:
      return DeviceErrorKind::backend_specific;
    case RtAudioError::UNSPECIFIED:
      break;
  }
  return DeviceErrorKind::unknown;
}

DeviceError error_of(const RtAudioError& error) { return {kind_of(error.getType()), error.getMessage()}; }

// What the server says of itself and its sources.
struct ServerView {
  bool has_default_sink = false;
  bool has_default_source = false;
  // Descriptions (RtAudio's names of the devices) of monitor sources, which
  // record what a sink plays, and of the others. RtAudio tells them apart by
  // nothing but the description.
  std::set<std::string> monitors, captures;

  bool has_source(const std::string& name) const { return monitors.contains(name) || captures.contains(name); }

  // Whether RtAudio's device of this name is a monitor: a name that a real
  // source shares is taken as the real source.
  bool is_monitor(const std::string& name) const { return monitors.contains(name) && !captures.contains(name); }
};

// A local server answers in milliseconds; one that does not answer within
// this counts as away.
constexpr std::chrono::seconds kServerAnswerLimit{5};

// One look at the server through a libpulse main loop of its own: its
// default names and its sources, or a failure.
class ServerLook {
 public:
  explicit ServerLook(pa_mainloop_api* api) : api_(api) {}

  static void on_state(pa_context* context, void* data) {
    auto& look = *static_cast<ServerLook*>(data);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        look.ask(pa_context_get_server_info(context, &ServerLook::on_server, data));
        look.ask(pa_context_get_source_info_list(context, &ServerLook::on_source, data));
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        look.fail();
        break;
      default:
        break;
    }
  }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    static_cast<ServerLook*>(data)->fail();
  }

  // The view once both answers came; none after a failure.
  std::optional<ServerView> result() && {
    if (failed_ || pending_ > 0) return std::nullopt;
    return std::move(view_);
  }

 private:
  static void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto& look = *static_cast<ServerLook*>(data);
    if (!info) return look.fail();
    look.view_.has_default_sink = info->default_sink_name != nullptr;
    look.view_.has_default_source = info->default_source_name != nullptr;
    look.one_done();
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto& look = *static_cast<ServerLook*>(data);
    if (eol < 0) return look.fail();
    if (eol > 0) return look.one_done();
    if (!info || !info->description) return;
    (info->monitor_of_sink != PA_INVALID_INDEX ? look.view_.monitors : look.view_.captures).insert(info->description);
  }

  void ask(pa_operation* operation) {
    if (!operation) return fail();
    pa_operation_unref(operation);
  }
  void fail() {
    failed_ = true;
    api_->quit(api_, 1);
  }
  void one_done() {
    if (--pending_ == 0) api_->quit(api_, 0);
  }

  pa_mainloop_api* api_;
  ServerView view_;
  int pending_ = 2;  // the server's information and its source list
  bool failed_ = false;
};

// Asks the server that libpulse finds (as RtAudio does) for its default
// names and its sources; none when no server answers.
std::optional<ServerView> look_at_server() {
  const std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(), &pa_mainloop_free);
  if (!loop) return std::nullopt;
  pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
  ServerLook look(api);
  const std::unique_ptr<pa_context, decltype(&pa_context_unref)> context(
      pa_context_new(api, "Quillmarsh device check"), &pa_context_unref);
  if (!context) return std::nullopt;
  pa_context_set_state_callback(context.get(), &ServerLook::on_state, &look);
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return std::nullopt;
  timeval deadline;
  pa_timeval_add(pa_gettimeofday(&deadline), std::chrono::microseconds(kServerAnswerLimit).count());
  api->time_new(api, &deadline, &ServerLook::on_deadline, &look);  // freed with the loop
  int result = 0;
  pa_mainloop_run(loop.get(), &result);
  pa_context_set_state_callback(context.get(), nullptr, nullptr);  // the disconnect is no failure
  pa_context_disconnect(context.get());
  return std::move(look).result();
}

// A period of 20 ms: RtAudio's Pulse API has no default and calls back with
// empty buffers in a busy loop when asked for its minimum.
unsigned period_frames(unsigned rate) { return std::max(rate / 50, 64u); }

// Watches the PulseAudio sources with one description and calls `on_gone`
// (on libpulse's thread, at most once) when one of them is removed.
class SourceWatch {
 public:
  SourceWatch(std::string description, std::function<void()> on_gone)
      : description_(std::move(description)), on_gone_(std::move(on_gone)) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillmarsh microphone watch");
    if (!context_) return;
    pa_context_set_state_callback(context_, &SourceWatch::on_state, this);
    pa_context_set_subscribe_callback(context_, &SourceWatch::on_event, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    pa_threaded_mainloop_start(loop_);
    running_ = true;
  }

  ~SourceWatch() {
    if (running_) pa_threaded_mainloop_stop(loop_);  // joins libpulse's thread: no call after this
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;

 private:
  static void on_state(pa_context* context, void* self) {
    if (pa_context_get_state(context) != PA_CONTEXT_READY) return;
    pa_operation_unref(pa_context_get_source_info_list(context, &SourceWatch::on_source, self));
    pa_operation_unref(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr));
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* watch = static_cast<SourceWatch*>(self);
    if (eol || !info || !info->description) return;
    if (watch->description_ == info->description) watch->watched_.insert(info->index);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
    auto* watch = static_cast<SourceWatch*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
    if (!watch->watched_.contains(index) || watch->reported_) return;
    watch->reported_ = true;
    watch->on_gone_();
  }

  std::string description_;
  std::function<void()> on_gone_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  // Touched only on libpulse's thread.
  std::set<std::uint32_t> watched_;
  bool reported_ = false;
};

// What RtAudio's callback thread, the watch and the owner share. Once the
// owner drops the stream nothing is delivered, even while RtAudio still winds
// down; after the first failure no more (stale) audio is delivered.
struct StreamShared {
  std::mutex mutex;
  bool dropped = false;
  bool failed = false;
  bool first_period = true;
  SampleFormat format = SampleFormat::f32;
  unsigned channels = 1;
  DataCallback on_data;
  ErrorCallback on_error;

  void fail(DeviceError error) {
    std::lock_guard lock(mutex);
    if (dropped || failed) return;
    failed = true;
    on_error(error);
  }
};

// RtAudio 5's error callback carries no user data; it runs on the callback
// thread of the failing stream, right after that stream's data callback.
thread_local StreamShared* current_stream = nullptr;

int on_rtaudio_data(void*, void* input, unsigned frames, double, RtAudioStreamStatus status, void* user) {
  auto* shared = static_cast<StreamShared*>(user);
  current_stream = shared;
  std::lock_guard lock(shared->mutex);
  if (shared->dropped || shared->failed || !input) return 0;
  if (status & RTAUDIO_INPUT_OVERFLOW) shared->on_error(DeviceError{DeviceErrorKind::xrun, std::nullopt});
  // The Pulse API calls back once before its first read, with a zeroed buffer.
  if (shared->first_period) {
    shared->first_period = false;
    return 0;
  }
  const std::size_t count = static_cast<std::size_t>(frames) * shared->channels;
  switch (shared->format) {
    case SampleFormat::i16:
      shared->on_data(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), count));
      break;
    case SampleFormat::i32:
      shared->on_data(std::span<const std::int32_t>(static_cast<const std::int32_t*>(input), count));
      break;
    default:
      shared->on_data(std::span<const float>(static_cast<const float*>(input), count));
      break;
  }
  return 0;
}

void on_rtaudio_error(RtAudioError::Type type, const std::string& text) {
  if (current_stream) current_stream->fail(DeviceError{kind_of(type), text});
}

class RtInputStream final : public InputStream {
 public:
  RtInputStream(std::shared_ptr<RtAudio> audio, std::shared_ptr<StreamShared> shared, std::string description)
      : audio_(std::move(audio)), shared_(std::move(shared)), description_(std::move(description)) {}

  ~RtInputStream() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->dropped = true;
    }
    watch_.reset();
    // Closing waits for RtAudio's thread, which may sit in a read for seconds
    // after its source went away: close on a thread of its own.
    auto close = [audio = std::move(audio_), shared = shared_] {
      try {
        if (audio->isStreamOpen()) audio->closeStream();
      } catch (const RtAudioError&) {
        // Nothing more can be done with a stream that will not close.
      }
    };
    if (!start_detached_thread("audio-close", close)) close();
  }

  std::expected<void, DeviceError> start() override {
    try {
      audio_->startStream();
    } catch (const RtAudioError& error) {
      return std::unexpected(error_of(error));
    }
    watch_ = std::make_unique<SourceWatch>(description_, [shared = shared_] {
      shared->fail(DeviceError{DeviceErrorKind::device_not_available, std::nullopt});
    });
    return {};
  }

 private:
  std::shared_ptr<RtAudio> audio_;
  std::shared_ptr<StreamShared> shared_;
  std::string description_;
  std::unique_ptr<SourceWatch> watch_;
};

SampleFormat preferred_format(RtAudioFormat formats) {
  // The server converts to any format it offers; floats lose nothing.
  if (formats & RTAUDIO_FLOAT32) return SampleFormat::f32;
  if (formats & RTAUDIO_SINT32) return SampleFormat::i32;
  if (formats & RTAUDIO_SINT16) return SampleFormat::i16;
  if (formats & RTAUDIO_SINT24) return SampleFormat::i24;
  if (formats & RTAUDIO_FLOAT64) return SampleFormat::f64;
  return SampleFormat::i8;
}

RtAudioFormat rtaudio_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::i16:
      return RTAUDIO_SINT16;
    case SampleFormat::i32:
      return RTAUDIO_SINT32;
    default:
      return RTAUDIO_FLOAT32;
  }
}

class RtInputDevice final : public InputDevice {
 public:
  // Devices of one listing share its RtAudio, which also runs their stream.
  RtInputDevice(std::shared_ptr<RtAudio> audio, unsigned index, RtAudio::DeviceInfo info, bool monitor)
      : audio_(std::move(audio)), index_(index), info_(std::move(info)), monitor_(monitor) {}

  std::expected<std::string, DeviceError> name() const override {
    if (!info_.probed || info_.name.empty())
      return std::unexpected(DeviceError{DeviceErrorKind::device_not_available, std::nullopt});
    return info_.name;
  }

  bool can_capture() const override { return info_.probed && info_.inputChannels > 0; }
  bool is_monitor() const override { return monitor_; }

  std::expected<InputConfig, DeviceError> default_input_config() const override {
    if (!can_capture()) return std::unexpected(DeviceError{DeviceErrorKind::unsupported_config, std::nullopt});
    InputConfig config;
    config.format = preferred_format(info_.nativeFormats);
    config.channels = static_cast<std::uint16_t>(std::min(info_.inputChannels, 2u));
    config.sample_rate = info_.preferredSampleRate ? info_.preferredSampleRate : 48000;
    return config;
  }

  std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(const InputConfig& config,
                                                                               DataCallback on_data,
                                                                               ErrorCallback on_error) override {
    if (audio_->isStreamOpen())  // one stream per listing
      return std::unexpected(DeviceError{DeviceErrorKind::device_busy, std::nullopt});
    auto shared = std::make_shared<StreamShared>();
    shared->format = config.format;
    shared->channels = std::max<unsigned>(config.channels, 1);
    shared->on_data = std::move(on_data);
    shared->on_error = std::move(on_error);
    RtAudio::StreamParameters parameters;
    parameters.deviceId = index_;
    parameters.nChannels = shared->channels;
    unsigned frames = period_frames(config.sample_rate);
    RtAudio::StreamOptions options;
    options.streamName = "Quillmarsh";
    try {
      audio_->openStream(nullptr, &parameters, rtaudio_format(config.format), config.sample_rate, &frames,
                         &on_rtaudio_data, shared.get(), &options, &on_rtaudio_error);
    } catch (const RtAudioError& error) {
      // The listing may be older than the server's departure or the source's.
      const auto server = look_at_server();
      if (!server || !server->has_source(info_.name))
        return std::unexpected(DeviceError{DeviceErrorKind::device_not_available, std::nullopt});
      return std::unexpected(error_of(error));
    }
    return std::make_unique<RtInputStream>(audio_, std::move(shared), info_.name);
  }

 private:
  std::shared_ptr<RtAudio> audio_;
  unsigned index_;
  RtAudio::DeviceInfo info_;
  bool monitor_;
};

class RtAudioHost final : public AudioHost {
 public:
  std::expected<std::vector<std::unique_ptr<InputDevice>>, DeviceError> input_devices() override {
    const auto server = look_at_server();
    if (!server) return std::unexpected(DeviceError{DeviceErrorKind::host_unavailable, std::nullopt});
    std::vector<std::unique_ptr<InputDevice>> devices;
    if (!can_list(*server)) return devices;
    try {
      auto audio = std::make_shared<RtAudio>(RtAudio::LINUX_PULSE);
      audio->showWarnings(false);
      const unsigned count = audio->getDeviceCount();
      for (unsigned i = 0; i < count; ++i) {
        auto info = audio->getDeviceInfo(i);
        const bool monitor = server->is_monitor(info.name);
        devices.push_back(std::make_unique<RtInputDevice>(audio, i, std::move(info), monitor));
      }
    } catch (const RtAudioError& error) {
      return std::unexpected(error_of(error));
    }
    return devices;
  }

  std::unique_ptr<InputDevice> default_input_device() override {
    const auto server = look_at_server();
    if (!server || !can_list(*server)) return nullptr;
    try {
      auto audio = std::make_shared<RtAudio>(RtAudio::LINUX_PULSE);
      audio->showWarnings(false);
      const unsigned count = audio->getDeviceCount();
      for (unsigned i = 0; i < count; ++i) {
        auto info = audio->getDeviceInfo(i);
        if (info.isDefaultInput && info.inputChannels > 0) {
          const bool monitor = server->is_monitor(info.name);
          return std::make_unique<RtInputDevice>(audio, i, std::move(info), monitor);
        }
      }
    } catch (const RtAudioError&) {
      // No audio system: no default device.
    }
    return nullptr;
  }

 private:
  // Whether RtAudio may be asked for this server's devices.
  static bool can_list(const ServerView& server) { return server.has_default_sink && server.has_default_source; }
};

}  // namespace

std::shared_ptr<AudioHost> system_audio_host() {
  static const std::shared_ptr<AudioHost> host = std::make_shared<RtAudioHost>();
  return host;
}

}  // namespace qm::platform
