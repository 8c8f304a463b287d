/*
 * Runs the microphone on a thread of its own. start_microphone_thread creates the command channel
 * and a detached thread that warms up the audio host and then handles one command at a time.
 * Capture callbacks run on the audio system's thread and post each buffer, mixed to mono and
 * tagged with its stream id, as a Samples command. The microphone thread converts the samples into
 * blocks, hands them to the consumer and queues page events on EventQueue's own thread, so they
 * keep their order without blocking. The device stays open between takes and is closed after two
 * idle minutes, after stream errors, on Close or when another microphone is chosen.
 */
#include "audio.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <future>

#include <fmt/format.h>

#include "base64.hpp"
#include "json.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "threads.hpp"

namespace qm {

using platform::DeviceError;
using platform::DeviceErrorKind;
using platform::SampleFormat;
using time_point = platform::SteadyClock::time_point;

namespace {

// Measured from the end of the last take (or from opening), and only while no take runs.
constexpr auto kIdleLimit = std::chrono::seconds(120);
// Longer takes carry no WAV, so the take keeps no more samples than this.
constexpr std::uint64_t kWavLimitSamples = 960'000;
// The name reported when the device gives none.
constexpr std::string_view kUnknownMicrophone = "unknown microphone";

// A JSON number for a float of either width: the shortest text that reads
// back as the same value (0.1f is "0.1", not 0.10000000149), with ".0" on
// whole numbers.
template <class Float>
std::string json_number(Float value) {
  // fmt prints the shortest round-trip text: 1.0f prints as "1" and becomes "1.0". A value printed
  // with an exponent already reads as a JSON number.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string mic_level_payload(float rms, float peak, std::uint64_t dictation) {
  return fmt::format(R"({{"rms":{},"peak":{},"id":{}}})", json_number(rms), json_number(peak), dictation);
}

// nlohmann's serializer quotes and escapes the text.
std::string json_string(const std::string& text) { return json::dump_compact(nlohmann::ordered_json(text)); }

std::string json_optional_string(const std::optional<std::string>& text) {
  return text ? json_string(*text) : std::string("null");
}

// The members of a MicError in an event payload: "code":…,"message":….
std::string mic_error_members(const MicError& error) {
  return fmt::format(R"("code":{},"message":{})", json_string(error.code), json_string(error.message));
}

// The largest magnitude over 32768: a sample of -32768 gives exactly 1.0. std::abs on int avoids
// overflowing int16_t.
float block_peak(const AudioBlock& block) {
  int largest = 0;
  for (const std::int16_t s : block) largest = std::max(largest, std::abs(static_cast<int>(s)));
  return static_cast<float>(largest) / 32768.0f;
}

// Divides by kBlockSamples, so the result is right only for whole blocks, which is all
// handle_capture_chunk passes here.
float block_rms(const AudioBlock& block) {
  double sum = 0.0;
  for (const std::int16_t s : block) {
    const double x = static_cast<double>(s) / 32768.0;
    sum += x * x;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(kBlockSamples)));
}

template <class Sample>
float sample_to_float(Sample s) {
  if constexpr (std::is_same_v<Sample, float>) {
    return s;
  } else if constexpr (std::is_same_v<Sample, std::int16_t>) {
    return static_cast<float>(s) * 0x1p-15f;
  } else if constexpr (std::is_same_v<Sample, std::int32_t>) {
    return static_cast<float>(s) * 0x1p-31f;
  } else {
    return static_cast<float>(static_cast<int>(s) - 32768) * 0x1p-15f;
  }
}

template <class Sample>
std::vector<float> mix_frames(std::span<const Sample> samples, std::uint16_t channels) {
  const std::size_t width = std::max<std::uint16_t>(channels, 1);
  const auto divisor = static_cast<float>(width);
  std::vector<float> mono;
  mono.reserve((samples.size() + width - 1) / width);
  for (std::size_t at = 0; at < samples.size(); at += width) {
    float sum = 0.0f;
    for (std::size_t i = at; i < std::min(at + width, samples.size()); ++i) sum += sample_to_float(samples[i]);
    mono.push_back(sum / divisor);
  }
  return mono;
}

// What a capture callback needs: it runs on the audio system's thread and
// only reads the flag and posts.
struct CaptureTarget {
  // Copied into the callback. The stream id lets the microphone thread drop chunks from a stream
  // that has since been replaced.
  MicCommands commands;
  std::shared_ptr<std::atomic<bool>> capture_active;
  std::uint16_t channels = 1;
  std::uint64_t stream = 0;
};

void on_capture_data(const CaptureTarget& target, const platform::CaptureBuffer& buffer) {
  // Buffers that arrive while no take is running are dropped here, before any mixing.
  if (!target.capture_active->load()) return;
  target.commands->send(mic_command::Samples{mix_to_mono(buffer, target.channels), target.stream});
}

void on_capture_error(const MicCommands& commands, std::uint64_t stream, const DeviceError& error) {
  commands->send(mic_command::StreamError{error, stream});
}

// The four formats sample_to_float handles; open_stream refuses any other.
bool readable_format(SampleFormat format) {
  return format == SampleFormat::i16 || format == SampleFormat::i32 || format == SampleFormat::u16 ||
         format == SampleFormat::f32;
}

// Emits the microphone's page events in order on a thread of its own, so
// that building a large payload (the WAV of a long take, megabytes of
// base64) never holds up the next command.
class EventQueue {
 public:
  // When the thread cannot be started, thread_ stays empty and every emit goes straight to the
  // sink on the caller's thread.
  explicit EventQueue(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {
    auto started = start_thread("mic-events", [this] {
      // However the loop ends, no caller of emit_before_return waits for
      // an event that will never go out: what is left is dropped.
      struct DropLeftovers {
        // The destructor runs however the loop ends. Dropping queued jobs destroys their promises,
        // which wakes any emit_before_return still waiting.
        Channel<Job>& jobs;
        ~DropLeftovers() {
          jobs.close();
          while (jobs.try_receive()) {
          }
        }
      } drop_leftovers{jobs_};
      while (auto job = jobs_.receive()) {
        sink_->emit(job->name, job->build());
        // Set only after the sink has the event, so the waiter resumes after delivery.
        if (job->emitted) job->emitted->set_value();
      }
    });
    if (started) thread_ = std::move(*started);
  }

  // Closing first lets the loop drain what is queued and end, so the join returns.
  ~EventQueue() {
    jobs_.close();  // what is queued is still emitted
    if (thread_.joinable()) thread_.join();
  }

  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // build runs later on the queue thread, so building a large payload does not hold up the caller.
  void emit(std::string_view name, std::function<std::string()> build) {
    if (!thread_.joinable()) {
      sink_->emit(name, build());
      return;
    }
    jobs_.send(Job{name, std::move(build), nullptr});
  }

  // Emits after everything queued and returns once the sink has the event,
  // so that whatever the caller does next reaches the pages after it.
  void emit_before_return(std::string_view name, std::string payload) {
    if (!thread_.joinable()) {
      sink_->emit(name, std::move(payload));
      return;
    }
    // A job's promise is shared so that dropping the job breaks it rather than leaving the waiter
    // blocked.
    auto emitted = std::make_shared<std::promise<void>>();
    std::future<void> done = emitted->get_future();
    jobs_.send(Job{name, [payload = std::move(payload)]() mutable { return std::move(payload); }, std::move(emitted)});
    done.wait();  // also returns if the job is dropped (its promise broken)
  }

 private:
  struct Job {
    // A view, so the name must outlive the job; callers pass literals.
    std::string_view name;  // a literal
    std::function<std::string()> build;
    std::shared_ptr<std::promise<void>> emitted;  // set once emitted, when someone waits
  };
  std::shared_ptr<EventSink> sink_;
  Channel<Job> jobs_;
  std::thread thread_;
};

// Owns the stream, and dropping it releases the device. The id is matched against the stream ids
// on posted samples and errors.
struct OpenStream {
  std::unique_ptr<platform::InputStream> stream;
  std::string device;
  std::string format;
  std::uint32_t device_rate = 0;
  std::uint16_t channels = 0;
  time_point last_used;
  std::uint64_t id = 0;
};

// samples stops growing at the WAV limit while sample_count keeps counting. peak is the running
// maximum over every block, and stream ties the take to the stream it started on.
struct Take {
  std::uint64_t dictation = 0;
  std::optional<std::uint64_t> first_audio_ms;
  CaptureConverter converter;
  std::vector<std::int16_t> samples;  // the recording, up to the WAV limit
  std::uint64_t sample_count = 0;     // every sample of the take
  std::optional<std::string> error;
  // The same failure as the user is told of it.
  std::optional<MicError> stopped_early;
  time_point started;
  std::uint64_t stream = 0;
  float peak = 0.0f;
};

// The "mic-finished" payload of a take that has been flushed.
std::string finished_payload(const Take& take) {
  // Takes are counted at 16000 samples a second, so the warning needs at least 4800 samples whose
  // peak stayed exactly zero.
  const double seconds = static_cast<double>(take.sample_count) / 16000.0;
  std::optional<std::string> warning;
  if (seconds >= 0.3 && take.peak == 0.0f)
    warning =
        "Only silence was recorded. Check the sound settings: the microphone must not be muted, and the right "
        "one must be chosen under Input.";
  std::string payload = fmt::format(R"({{"seconds":{},"samples":{},"first_audio_ms":{},"peak":{},"wav_path":null,)",
                                    json_number(seconds), take.sample_count,
                                    take.first_audio_ms ? std::to_string(*take.first_audio_ms) : "null",
                                    json_number(take.peak));
  // Base64 needs no JSON escaping: appended as it is.
  payload += R"("wav_base64":)";
  // 960000 samples at 16000 a second is 60 seconds. A longer take sends null even though its first
  // 60 seconds are kept.
  if (take.sample_count <= kWavLimitSamples) {
    payload += '"';
    payload += base64_encode(encode_wav(take.samples));
    payload += '"';
  } else {
    payload += "null";
  }
  payload += fmt::format(R"(,"warning":{},"error":{},"stopped_early":{},"id":{}}})", json_optional_string(warning),
                         json_optional_string(take.error),
                         take.stopped_early ? "{" + mic_error_members(*take.stopped_early) + "}" : "null",
                         take.dictation);
  return payload;
}

class Microphone {
 public:
  Microphone(MicrophoneSetup setup, MicEventConsumer consumer, MicCommands commands)
      : setup_(std::move(setup)), consumer_(std::move(consumer)), commands_(std::move(commands)) {}

  // Asking for the default input config once before the first Start moves the audio system's
  // start-up cost out of the first take. The loop ends when next_command returns none.
  void run() {
    const time_point began = clock().now();
    if (auto device = setup_.host->default_input_device()) (void)device->default_input_config();
    log(fmt::format("[mic] warmed up the audio system in {} ms", platform::whole_ms_between(began, clock().now())));
    while (auto command = next_command()) std::visit([this](auto& c) { handle(c); }, *command);
  }

 private:
  const platform::SteadyClock& clock() const { return *setup_.clock; }
  void log(std::string line) const { setup_.log(std::move(line)); }
  void emit(std::string_view name, std::string payload) {
    events_.emit(name, [payload = std::move(payload)]() mutable { return std::move(payload); });
  }

  // Deferred commands come first. Without an open device, or during a take, it blocks without a
  // deadline; otherwise it waits until last_used plus the idle limit, e.g. last use at 10 s gives
  // a deadline at 130 s.
  std::optional<MicCommand> next_command() {
    while (true) {
      if (!local_queue_.empty()) {
        MicCommand command = std::move(local_queue_.front());
        local_queue_.pop_front();
        return command;
      }
      if (!open_ || take_) return commands_->receive();
      const time_point deadline = open_->last_used + kIdleLimit;
      if (clock().now() < deadline) {
        auto received = commands_->receive_until(deadline, clock());
        // A closed channel ends run.
        if (received.closed) return std::nullopt;
        if (received.value) return std::move(received.value);
      }
      // Closed before it is said, so whoever reads the line finds it closed.
      close_device();
      log(fmt::format("[mic] closed after {} s without use", kIdleLimit.count()));
    }
  }

  // A second Start while a take runs is ignored.
  void handle(const mic_command::Start& start) {
    if (take_) return;
    const time_point t0 = clock().now();
    const bool reused = open_.has_value();
    if (!reused) {
      auto opened = open_stream(t0);
      if (!opened) {
        report_open_failure(start.dictation, opened.error());
        return;
      }
      open_ = std::move(*opened);
      // The consumer hears of the device only when it was newly opened.
      consumer_(mic_event::DeviceOpen{true});
    }
    // The flag is set before the take exists. That is harmless: chunks it lets through are handled
    // only after this handler returns, when take_ is set.
    capture_active_->store(true);
    const std::uint64_t open_ms = platform::whole_ms_between(t0, clock().now());
    log(fmt::format("[mic] ready in {} ms{}", open_ms, reused ? " (was already open)" : ""));
    emit("mic-started",
         fmt::format(R"({{"device":{},"device_rate":{},"channels":{},"format":{},"open_ms":{},"id":{}}})",
                     json_string(open_->device), open_->device_rate, open_->channels, json_string(open_->format),
                     open_ms, start.dictation));
    take_ = Take{.dictation = start.dictation,
                 .converter = new_capture_converter(open_->device_rate),
                 .started = t0,
                 .stream = open_->id};
  }

  // The chosen microphone is matched by exact name among devices that can capture, falling back to
  // the default. Each attempt takes a new stream id, even a failed one.
  std::expected<OpenStream, MicError> open_stream(time_point t0) {
    const time_point t1 = clock().now();
    const auto since_t1 = [&] { return platform::whole_ms_between(t1, clock().now()); };
    const std::uint64_t id = ++stream_counter_;

    std::unique_ptr<platform::InputDevice> device;
    if (const auto chosen = setup_.chosen_microphone()) {
      if (auto devices = setup_.host->input_devices()) {
        for (auto& candidate : *devices) {
          const auto name = candidate->name();
          if (candidate->can_capture() && name && *name == *chosen) {
            device = std::move(candidate);
            break;
          }
        }
        if (!device) log(fmt::format("[mic] the chosen microphone \"{}\" is not connected; using the default", *chosen));
      }
    }
    if (!device) device = setup_.host->default_input_device();
    if (!device)
      return std::unexpected(
          MicError{"no_device", "No microphone found. Plug one in, or choose one under Input in the sound settings."});

    const std::string name = device->name().value_or(std::string(kUnknownMicrophone));
    const std::uint64_t t_device = since_t1();
    const auto config = device->default_input_config();
    if (!config) return std::unexpected(classify_microphone_error(config.error()));
    const std::uint64_t t_format = since_t1();
    if (!readable_format(config->format))
      return std::unexpected(MicError{
          "other", fmt::format("This microphone uses an audio format ({}) that Quillmarsh cannot read yet.",
                               platform::to_name(config->format))});

    // At least one channel, so mixing never divides by zero.
    CaptureTarget target{commands_, capture_active_, std::max<std::uint16_t>(config->channels, 1), id};
    auto built = device->build_input_stream(
        *config, [target](const platform::CaptureBuffer& buffer) { on_capture_data(target, buffer); },
        [commands = commands_, id](const DeviceError& error) { on_capture_error(commands, id, error); });
    if (!built) return std::unexpected(classify_microphone_error(built.error()));
    const std::uint64_t t_built = since_t1();
    if (auto started = (*built)->start(); !started) return std::unexpected(classify_microphone_error(started.error()));
    const std::uint64_t t_started = since_t1();
    log(fmt::format("[mic] opening took: device {} ms, format until {} ms, stream built {} ms, started {} ms", t_device,
                    t_format, t_built, t_started));
    // last_used starts at the time of the Start, so the idle timer counts from there.
    return OpenStream{std::move(*built), name, std::string(platform::to_name(config->format)), config->sample_rate,
                      config->channels, t0, id};
  }

  void report_open_failure(std::uint64_t dictation, const MicError& error) {
    log(fmt::format("[mic] could not open: {}", error.message));
    // The controller cancels the dictation's session on Failed, and the
    // session says "cancelled" on a thread of its own: the error must be out
    // first, or the pill hides on "cancelled" and never shows it.
    events_.emit_before_return("mic-error", fmt::format(R"({{{},"id":{}}})", mic_error_members(error), dictation));
    consumer_(mic_event::Failed{dictation, error.message});
  }

  // Chunks from a replaced stream, or those arriving with no take, are ignored.
  void handle(mic_command::Samples& samples) {
    if (!take_ || samples.stream != take_->stream) return;
    std::vector<std::pair<float, float>> levels;  // rms, peak of each new whole block
    handle_capture_chunk(*take_, samples.data, &levels);
    for (const auto& [rms, peak] : levels) emit("mic-level", mic_level_payload(rms, peak, take_->dictation));
  }

  // Converts one chunk, keeps its blocks and hands them to the consumer.
  // `levels` receives the meter of each whole block.
  void handle_capture_chunk(Take& take, std::span<const float> samples, std::vector<std::pair<float, float>>* levels) {
    // An empty chunk does not count as the first audio.
    if (samples.empty()) return;
    // Counted from the Start command, so it includes the time spent opening the device.
    if (!take.first_audio_ms) take.first_audio_ms = platform::whole_ms_between(take.started, clock().now());
    for (auto& block : convert_capture_chunk(take.converter, samples)) {
      // Only whole blocks give meter levels; the converter's flush can yield a shorter block.
      if (levels && block.size() == kBlockSamples) levels->emplace_back(block_rms(block), block_peak(block));
      hand_over(take, std::move(block));
    }
  }

  // A NaN peak is skipped so the running maximum stays a number. Only the room left below the WAV
  // limit is stored: with 500 samples of room, the first 500 of a longer block are kept. Every
  // block still reaches the consumer.
  void hand_over(Take& take, AudioBlock block) {
    const float peak = block_peak(block);
    if (!std::isnan(peak)) take.peak = std::max(take.peak, peak);
    const std::uint64_t room = take.sample_count < kWavLimitSamples ? kWavLimitSamples - take.sample_count : 0;
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, block.size()));
    take.samples.insert(take.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(kept));
    take.sample_count += block.size();
    consumer_(mic_event::Samples{take.dictation, std::move(block)});
  }

  // Takes the take out for Finish and Cancel; none when they name another dictation.
  std::optional<Take> end_take(std::uint64_t dictation) {
    // A Finish or Cancel for another dictation is ignored.
    if (!take_ || take_->dictation != dictation) return std::nullopt;
    Take take = std::move(*take_);
    take_.reset();
    // Cleared before draining, so the callback stops posting. A take that ended on an error closes
    // the device, and a clean end restarts the idle timer.
    capture_active_->store(false);
    if (!take.error) {
      if (open_) open_->last_used = clock().now();
    } else {
      close_device();  // the next take opens the device afresh
    }
    // Chunks posted before the flag was cleared still belong to this take.
    while (auto command = commands_->try_receive()) {
      auto* samples = std::get_if<mic_command::Samples>(&*command);
      if (samples && samples->stream == take.stream)
        handle_capture_chunk(take, samples->data, nullptr);
      else
        local_queue_.push_back(std::move(*command));
    }
    return take;
  }

  void handle(const mic_command::Cancel& cancel) {
    // The converter is not flushed, so samples it still holds are dropped.
    auto take = end_take(cancel.dictation);
    if (!take) return;
    consumer_(mic_event::Ended{take->dictation, std::nullopt, true});
    emit("mic-cancelled", fmt::format(R"({{"id":{}}})", take->dictation));
  }

  // The converter's remaining samples are flushed as blocks. The payload (with the WAV and base64)
  // is built on the event thread, and the take sits behind a shared_ptr so the callable stays
  // copyable, as std::function requires, without copying its samples.
  void handle(const mic_command::Finish& finish) {
    auto take = end_take(finish.dictation);
    if (!take) return;
    // Read before the take is moved out; it is the stream error text when the take ended on one.
    const std::optional<std::string> stopped_early = take->error;
    for (auto& block : flush_capture_converter(take->converter)) hand_over(*take, std::move(block));
    events_.emit("mic-finished", [take = std::make_shared<Take>(std::move(*take))] { return finished_payload(*take); });
    consumer_(mic_event::Ended{finish.dictation, stopped_early, false});
  }

  void handle(const mic_command::StreamError& failure) {
    const DeviceErrorKind kind = failure.error.kind;
    // Route changes, realtime denials and xruns do not end a take. A route change on an idle open
    // stream closes it, so the next take reopens on the new route.
    if (kind == DeviceErrorKind::route_changed || kind == DeviceErrorKind::realtime_denied ||
        kind == DeviceErrorKind::xrun) {
      if (kind == DeviceErrorKind::route_changed && !take_ && open_ && open_->id == failure.stream) close_device();
      return;
    }
    if (take_ && take_->stream == failure.stream) {
      take_->error = failure.error.text();
      take_->stopped_early = classify_microphone_error(failure.error);
      // Pushed to the front so the failed take ends before any other pending command.
      local_queue_.push_front(mic_command::Finish{take_->dictation});
    } else if (!take_ && open_ && open_->id == failure.stream) {
      close_device();
    }
  }

  void handle(const mic_command::MicrophoneChanged&) {
    // A change during a take leaves the current device open until it is closed for some other
    // reason.
    if (take_ || !open_) return;
    close_device();
    log("[mic] closed: another microphone was chosen");
  }

  void handle(const mic_command::Close&) {
    // A running take is cancelled first, so its consumer and page events go out before the device
    // closes.
    if (take_) handle(mic_command::Cancel{take_->dictation});
    if (!open_) return;
    close_device();
    log("[mic] closed: the screen is locked");
  }

  // Drops the open stream, which releases the device, and says so.
  void close_device() {
    // Nothing is reported when no device is open, so DeviceOpen{false} follows only a real close.
    if (!open_) return;
    open_.reset();
    consumer_(mic_event::DeviceOpen{false});
  }

  MicrophoneSetup setup_;
  // Declared after setup_ because it is built from setup_.events, and members are initialized in
  // declaration order.
  EventQueue events_{setup_.events};
  MicEventConsumer consumer_;
  MicCommands commands_;
  // Shared with each stream's capture callback, which reads it on the audio thread.
  std::shared_ptr<std::atomic<bool>> capture_active_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<OpenStream> open_;
  std::optional<Take> take_;
  std::deque<MicCommand> local_queue_;
  // Incremented before use, so stream ids start at 1.
  std::uint64_t stream_counter_ = 0;
};

}  // namespace

// Visits whichever sample span the buffer holds and mixes it with the matching conversion.
std::vector<float> mix_to_mono(const platform::CaptureBuffer& buffer, std::uint16_t channels) {
  return std::visit([channels](auto samples) { return mix_frames(samples, channels); }, buffer);
}

MicError classify_microphone_error(const DeviceError& error) {
  switch (error.kind) {
    case DeviceErrorKind::device_not_available:
      return {"no_device", "The microphone is not available. It may be unplugged or turned off."};
    case DeviceErrorKind::permission_denied:
      return {"permission_denied",
              "The sound system is blocking the microphone. Open the sound settings, and make sure the "
              "microphone is switched on and not muted."};
    default:
      return {"other", fmt::format("The microphone failed: {}", error.text())};
  }
}

// A monitor source is listed only when it is the chosen microphone, so a chosen monitor still
// shows. Names are sorted by byte order, and an unreadable device list gives an empty list.
std::vector<std::string> list_microphones(platform::AudioHost& host, const std::optional<std::string>& chosen) {
  std::vector<std::string> names;
  auto devices = host.input_devices();
  if (!devices) return names;
  for (const auto& device : *devices) {
    if (!device->can_capture()) continue;
    auto name = device->name();
    if (name && (!device->is_monitor() || *name == chosen)) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes: UTF-8 byte order
  return names;
}

std::vector<std::string> list_microphones() {
  return list_microphones(*platform::system_audio_host(), settings_snapshot().microphone);
}

MicrophoneSetup default_microphone_setup(std::shared_ptr<EventSink> events) {
  MicrophoneSetup setup;
  setup.host = platform::system_audio_host();
  setup.events = std::move(events);
  setup.chosen_microphone = [] { return settings_snapshot().microphone; };
  // steady_clock returns a reference to an object the shared_ptr must not delete, hence the no-op
  // deleter.
  setup.clock = std::shared_ptr<const platform::SteadyClock>(&platform::steady_clock(), [](const auto*) {});
  setup.log = [](std::string line) { log_message(std::move(line)); };
  return setup;
}

void run_microphone_thread(MicrophoneSetup setup, MicEventConsumer consumer, MicCommands commands) {
  Microphone(std::move(setup), std::move(consumer), std::move(commands)).run();
}

// The channel is shared by the returned handle and the detached thread. A thread that cannot start
// gives its error text instead.
std::expected<MicCommands, std::string> start_microphone_thread(MicrophoneSetup setup, MicEventConsumer consumer) {
  auto commands = std::make_shared<MicCommandChannel>();
  auto started = start_detached_thread("microphone", [setup = std::move(setup), consumer = std::move(consumer),
                                                       commands]() mutable {
    run_microphone_thread(std::move(setup), std::move(consumer), commands);
  });
  if (!started) return std::unexpected(fmt::format("could not start the microphone thread: {}", started.error()));
  return commands;
}

}  // namespace qm
