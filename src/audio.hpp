#pragma once
// The "microphone" thread: owns the capture device, keeps it open for 120 s
// after each take (but never while the screen is locked), turns captured audio into 16 kHz blocks for the dictation
// that asked for the take, and tells the pages about start, levels, end and
// failures ("mic-started", "mic-level", "mic-finished", "mic-cancelled",
// "mic-error").
//
// Every take belongs to one dictation: Start names it, Finish and Cancel act
// only on the take of the dictation they name, and every MicEvent of a take
// and every page event carries it ("id"), so that a late end or late blocks
// of one dictation never reach the next one.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "events.hpp"
#include "platform/audio_host.hpp"
#include "platform/steady_clock.hpp"
#include "resample.hpp"

namespace qm {

namespace mic_command {
struct Start {
  std::uint64_t dictation = 0;
};
struct Finish {
  std::uint64_t dictation = 0;
};
struct Cancel {
  std::uint64_t dictation = 0;
};
// Sent by the capture callbacks: one mono sample per frame at the device rate.
struct Samples {
  std::vector<float> data;
  std::uint64_t stream = 0;
};
struct StreamError {
  platform::DeviceError error;
  std::uint64_t stream = 0;
};
// The microphone setting changed: an idle open device is closed.
struct MicrophoneChanged {};
// The screen is locked: a take still running is cancelled and the device is
// closed at once, whatever the idle rule says; the next Start opens it afresh.
struct Close {};
}  // namespace mic_command

using MicCommand = std::variant<mic_command::Start, mic_command::Finish, mic_command::Cancel, mic_command::Samples,
                                mic_command::StreamError, mic_command::MicrophoneChanged, mic_command::Close>;
using MicCommandChannel = Channel<MicCommand>;
// The sending end the thread's owner keeps (the thread holds the channel too).
using MicCommands = std::shared_ptr<MicCommandChannel>;

namespace mic_event {
// One 16 kHz block: 800 samples, the last block of a take possibly fewer.
struct Samples {
  std::uint64_t dictation = 0;
  AudioBlock block;
};
// The end of a take; each take ends exactly once.
struct Ended {
  std::uint64_t dictation = 0;
  std::optional<std::string> stopped_early;  // the device error that ended it
  bool cancelled = false;
};
// The microphone could not be opened for the take.
struct Failed {
  std::uint64_t dictation = 0;
  std::string message;
};
// The device was opened or closed (kept open between takes, it is in use
// all the same).
struct DeviceOpen {
  bool open = false;
};
}  // namespace mic_event

using MicEvent = std::variant<mic_event::Samples, mic_event::Ended, mic_event::Failed, mic_event::DeviceOpen>;
// Called on the microphone thread.
using MicEventConsumer = std::function<void(MicEvent)>;

// "mic-error": code "no_device", "permission_denied" or "other", and the
// sentence for the user.
struct MicError {
  std::string code;
  std::string message;
  bool operator==(const MicError&) const = default;
};

MicError classify_microphone_error(const platform::DeviceError& error);

// Names of all devices that can capture, in byte order, duplicates kept;
// empty when the devices cannot be listed. Monitors of outputs are no
// microphones: one is listed only when it is the `chosen` one, which keeps
// working.
std::vector<std::string> list_microphones(platform::AudioHost& host, const std::optional<std::string>& chosen);
std::vector<std::string> list_microphones();  // the system's audio and the saved choice

// What the thread works with; the defaults are the real ones.
struct MicrophoneSetup {
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<EventSink> events;
  // The device named in the settings, or none for the system default.
  std::function<std::optional<std::string>()> chosen_microphone;
  std::shared_ptr<const platform::SteadyClock> clock;
  std::function<void(std::string)> log;
};
// `events` set, everything else real: the system audio, the settings, the
// machine's clock and the log.
MicrophoneSetup default_microphone_setup(std::shared_ptr<EventSink> events);

// Starts the detached thread "microphone" and returns the sending end of its
// commands. The error is a sentence when the thread could not be started.
std::expected<MicCommands, std::string> start_microphone_thread(MicrophoneSetup setup, MicEventConsumer consumer);

// The thread body: serves `commands` until the channel is closed.
void run_microphone_thread(MicrophoneSetup setup, MicEventConsumer consumer, MicCommands commands);

// One mono sample per frame of `channels` interleaved samples: the mean of
// the frame, summed in order in single precision. A last, incomplete frame is
// also divided by `channels`.
std::vector<float> mix_to_mono(const platform::CaptureBuffer& buffer, std::uint16_t channels);

}  // namespace qm
