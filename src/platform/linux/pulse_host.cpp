// Capture through libpulse (PulseAudio, or PipeWire's Pulse server).
//
// Every look at the server and every capture stream has a connection and a
// main loop of its own, and every wait for the server a time limit: nothing
// is shared between threads, and a server that goes away, comes back or
// stops answering at any moment is a failure to report, never a wait
// without end or a crash.
//
// Devices are the server's sources, named by their descriptions; the default
// device is the server's default source (a server without one has none).
//
// How failures become DeviceError kinds:
//   no server, a connection that drops, a source that is gone, no answer in
//     time, a capture stream the server ended                -> device_not_available
//   the source being captured was removed (unplugged, module unloaded;
//     PulseAudio then silently moves the stream to another source)
//                                                            -> device_not_available
//   PA_ERR_ACCESS, PA_ERR_AUTHKEY                            -> permission_denied
//   PA_ERR_BUSY                                              -> device_busy
//   PA_ERR_NOTSUPPORTED, PA_ERR_INVALID, PA_ERR_TOOLARGE,
//     a sample format the server has no name for             -> unsupported_config
//   a main loop or connection that cannot be made            -> resource_exhausted
//   any other refusal                                        -> backend_specific
//   an overflow of the capture buffer                        -> xrun
// libpulse's own words go along as the message, except where the server or
// the source is gone: the kind says that better.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "platform/audio_host.hpp"

namespace qm::platform {
namespace {

// A local server answers in milliseconds; one that does not answer within
// this counts as away.
constexpr std::chrono::microseconds kServerAnswerLimit = std::chrono::seconds(5);

// A capture period of 20 ms.
constexpr std::uint32_t kPeriodsPerSecond = 50;

DeviceError gone() { return {DeviceErrorKind::device_not_available, std::nullopt}; }

DeviceError error_of(int code) {
  switch (code) {
    case PA_OK:  // a connection or stream that ended without a word
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_TIMEOUT:
      return gone();
    default:
      break;
  }
  const auto kind = [code] {
    switch (code) {
      case PA_ERR_ACCESS:
      case PA_ERR_AUTHKEY:
        return DeviceErrorKind::permission_denied;
      case PA_ERR_BUSY:
        return DeviceErrorKind::device_busy;
      case PA_ERR_NOTSUPPORTED:
      case PA_ERR_INVALID:
      case PA_ERR_TOOLARGE:
        return DeviceErrorKind::unsupported_config;
      default:
        return DeviceErrorKind::backend_specific;
    }
  }();
  return {kind, std::string(pa_strerror(code))};
}

// A libpulse time event that fires once the server's time to answer is up.
pa_time_event* start_timer(pa_mainloop_api* api, pa_time_event_cb_t fired, void* data) {
  timeval at;
  pa_timeval_add(pa_gettimeofday(&at), kServerAnswerLimit.count());
  return api->time_new(api, &at, fired, data);
}

struct Source {
  std::string name;         // the server's name for it
  std::string description;  // the device name people see
  bool monitor = false;     // records what a sink plays
  std::uint8_t channels = 0;
  std::uint32_t rate = 0;
};

// What the server says of itself and its sources.
struct ServerView {
  std::optional<std::string> default_source;
  std::vector<Source> sources;
};

// One look at the server through a libpulse main loop of its own: its
// default source and its sources, or a failure.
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
    if (info->default_source_name) look.view_.default_source = info->default_source_name;
    look.one_done();
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto& look = *static_cast<ServerLook*>(data);
    if (eol < 0) return look.fail();
    if (eol > 0) return look.one_done();
    if (!info || !info->name || !info->description) return;
    look.view_.sources.push_back(Source{info->name, info->description, info->monitor_of_sink != PA_INVALID_INDEX,
                                        info->sample_spec.channels, info->sample_spec.rate});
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

// Asks the server that libpulse finds for its default source and its
// sources; none when no server answers in time.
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
  start_timer(api, &ServerLook::on_deadline, &look);  // freed with the loop
  int result = 0;
  pa_mainloop_run(loop.get(), &result);
  pa_context_set_state_callback(context.get(), nullptr, nullptr);  // the disconnect is no failure
  pa_context_disconnect(context.get());
  return std::move(look).result();
}

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::f32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::i16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::i32:
      return PA_SAMPLE_S32NE;
    default:
      return std::nullopt;
  }
}

// A record stream on one source, on a connection and a threaded main loop
// of its own. Its callbacks run on libpulse's thread with the loop locked;
// the owner locks the loop for everything it does, so each sees the other's
// changes whole.
class PulseCapture final : public InputStream {
 public:
  PulseCapture(InputConfig config, DataCallback on_data, ErrorCallback on_error)
      : config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseCapture() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);  // joins libpulse's thread: no callback after this
    pa_threaded_mainloop_free(loop_);
  }

  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Connects to the server and sets up a paused stream on the source.
  std::expected<void, DeviceError> open(const std::string& source) {
    const auto format = pulse_format(config_.format);
    const pa_sample_spec spec{format.value_or(PA_SAMPLE_INVALID), config_.sample_rate,
                              static_cast<std::uint8_t>(std::max<std::uint16_t>(config_.channels, 1))};
    if (!format || !pa_sample_spec_valid(&spec))
      return std::unexpected(DeviceError{DeviceErrorKind::unsupported_config, std::nullopt});
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(DeviceError{DeviceErrorKind::resource_exhausted, std::nullopt});
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillmarsh");
    if (!context_) return std::unexpected(DeviceError{DeviceErrorKind::resource_exhausted, std::nullopt});
    pa_context_set_state_callback(context_, &PulseCapture::on_context_state, this);
    pa_context_set_subscribe_callback(context_, &PulseCapture::on_event, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
      return std::unexpected(error_of(pa_context_errno(context_)));
    if (pa_threaded_mainloop_start(loop_) < 0)
      return std::unexpected(DeviceError{DeviceErrorKind::resource_exhausted, std::nullopt});

    const Locked locked(loop_);
    if (!wait_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }))
      return std::unexpected(*failure_);
    stream_ = pa_stream_new(context_, "Dictation", &spec, nullptr);
    if (!stream_) return std::unexpected(error_of(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseCapture::on_overflow, this);
    pa_buffer_attr buffer;
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    buffer.tlength = buffer.prebuf = buffer.minreq = static_cast<std::uint32_t>(-1);
    buffer.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(1'000'000 / kPeriodsPerSecond, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &buffer, flags) < 0)
      return std::unexpected(error_of(pa_context_errno(context_)));
    if (!wait_until([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }))
      return std::unexpected(*failure_);
    // The source the server connected: its removal ends the capture.
    source_index_ = pa_stream_get_device_index(stream_);
    pa_operation* watch = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
    if (!watch) return std::unexpected(error_of(pa_context_errno(context_)));
    pa_operation_unref(watch);
    return {};
  }

  std::expected<void, DeviceError> start() override {
    const Locked locked(loop_);
    if (failure_) return std::unexpected(*failure_);
    pa_operation* resume = pa_stream_cork(stream_, 0, &PulseCapture::on_resumed, this);
    if (!resume) return std::unexpected(error_of(pa_context_errno(context_)));
    const bool answered = wait_until([&] { return pa_operation_get_state(resume) != PA_OPERATION_RUNNING; });
    pa_operation_unref(resume);
    if (!answered) return std::unexpected(*failure_);
    running_ = true;
    return {};
  }

 private:
  class Locked {
   public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the loop locked: waits until `done` holds, the capture fails or
  // the server's time is up (which fails it). False when it failed.
  template <class Done>
  bool wait_until(Done done) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = start_timer(api, &PulseCapture::on_late, this);
    while (!failure_ && !done()) pa_threaded_mainloop_wait(loop_);
    if (timer) api->time_free(timer);
    return !failure_;
  }

  // The first failure ends the capture; a running one reports it.
  void fail(DeviceError error) {
    if (failure_) return;
    failure_ = std::move(error);
    if (running_) on_error_(*failure_);
  }

  static PulseCapture& self(void* data) { return *static_cast<PulseCapture*>(data); }

  static void on_late(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    self(data).fail(gone());
    pa_threaded_mainloop_signal(self(data).loop_, 0);
  }

  static void on_context_state(pa_context* context, void* data) {
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
      self(data).fail(error_of(pa_context_errno(context)));
    pa_threaded_mainloop_signal(self(data).loop_, 0);
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
      self(data).fail(error_of(pa_context_errno(pa_stream_get_context(stream))));
    pa_threaded_mainloop_signal(self(data).loop_, 0);
  }

  static void on_resumed(pa_stream* stream, int success, void* data) {
    if (!success) self(data).fail(error_of(pa_context_errno(pa_stream_get_context(stream))));
    pa_threaded_mainloop_signal(self(data).loop_, 0);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE && index == self(data).source_index_)
      self(data).fail(gone());
  }

  static void on_overflow(pa_stream*, void* data) {
    if (self(data).running_ && !self(data).failure_)
      self(data).on_error_(DeviceError{DeviceErrorKind::xrun, std::nullopt});
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    PulseCapture& capture = self(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
      // A hole (bytes null) holds no audio.
      if (bytes && capture.running_ && !capture.failure_) capture.deliver(bytes, size);
      pa_stream_drop(stream);
    }
  }

  void deliver(const void* bytes, std::size_t size) {
    switch (config_.format) {
      case SampleFormat::i16:
        on_data_(std::span(static_cast<const std::int16_t*>(bytes), size / sizeof(std::int16_t)));
        break;
      case SampleFormat::i32:
        on_data_(std::span(static_cast<const std::int32_t*>(bytes), size / sizeof(std::int32_t)));
        break;
      default:
        on_data_(std::span(static_cast<const float*>(bytes), size / sizeof(float)));
        break;
    }
  }

  const InputConfig config_;
  const DataCallback on_data_;
  const ErrorCallback on_error_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Under the loop's lock.
  std::uint32_t source_index_ = PA_INVALID_INDEX;
  std::optional<DeviceError> failure_;
  bool running_ = false;
};

class PulseInputDevice final : public InputDevice {
 public:
  explicit PulseInputDevice(Source source) : source_(std::move(source)) {}

  std::expected<std::string, DeviceError> name() const override { return source_.description; }
  bool can_capture() const override { return source_.channels > 0; }
  bool is_monitor() const override { return source_.monitor; }

  std::expected<InputConfig, DeviceError> default_input_config() const override {
    if (!can_capture()) return std::unexpected(DeviceError{DeviceErrorKind::unsupported_config, std::nullopt});
    // The server converts to any format; floats lose nothing.
    return InputConfig{SampleFormat::f32, static_cast<std::uint16_t>(std::min<unsigned>(source_.channels, 2)),
                       source_.rate};
  }

  std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(const InputConfig& config,
                                                                               DataCallback on_data,
                                                                               ErrorCallback on_error) override {
    auto capture = std::make_unique<PulseCapture>(config, std::move(on_data), std::move(on_error));
    if (auto opened = capture->open(source_.name); !opened) return std::unexpected(opened.error());
    return capture;
  }

 private:
  Source source_;
};

class PulseHost final : public AudioHost {
 public:
  std::expected<std::vector<std::unique_ptr<InputDevice>>, DeviceError> input_devices() override {
    auto server = look_at_server();
    if (!server) return std::unexpected(DeviceError{DeviceErrorKind::host_unavailable, std::nullopt});
    std::vector<std::unique_ptr<InputDevice>> devices;
    for (auto& source : server->sources) devices.push_back(std::make_unique<PulseInputDevice>(std::move(source)));
    return devices;
  }

  std::unique_ptr<InputDevice> default_input_device() override {
    auto server = look_at_server();
    if (!server || !server->default_source) return nullptr;
    const auto found = std::ranges::find(server->sources, *server->default_source, &Source::name);
    if (found == server->sources.end()) return nullptr;
    return std::make_unique<PulseInputDevice>(std::move(*found));
  }
};

}  // namespace

std::shared_ptr<AudioHost> system_audio_host() {
  static const std::shared_ptr<AudioHost> host = std::make_shared<PulseHost>();
  return host;
}

}  // namespace qm::platform
