#pragma once
// The one audio form everything after the microphone works on: 16 kHz mono
// signed 16-bit samples in blocks of 800 (50 ms). A windowed-sinc converter
// brings the device's rate down (or up) to 16 kHz, the samples are rounded to
// 16 bits and cut into blocks; the last block of a take may be shorter.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qm {

inline constexpr std::uint32_t kOutputRate = 16000;
inline constexpr std::size_t kBlockSamples = 800;

using AudioBlock = std::vector<std::int16_t>;

// Filter taps of every phase of one rate, shared by every take at that rate.
struct PhaseTable;

struct Resampler {
  std::vector<float> input;         // samples still needed; input[0] is at base_index
  double ratio = 1.0;               // input samples per output sample
  double scale = 1.0;               // max(ratio, 1)
  double half_width = 12.0;         // half the window, in input samples
  std::uint64_t base_index = 0;
  std::uint64_t total_in = 0;       // real input samples pushed (not the flush's padding)
  std::uint64_t next_out = 0;
  std::shared_ptr<const PhaseTable> phases;  // none: every output uses the direct formula
};

Resampler new_resampler(std::uint32_t device_rate);

// Appends `samples` and returns every output whose window is complete.
std::vector<float> resampler_push(Resampler& resampler, std::span<const float> samples);
// The outputs that can be computed now; with `flush`, every output before
// the end of the real input. Discards input that no later output needs.
std::vector<float> resample_block(Resampler& resampler, bool flush);
// The same outputs, each computed from the sinc and window formulas
// directly: the reference that the precomputed taps must reproduce.
std::vector<float> resample_block_direct(Resampler& resampler, bool flush);

struct CaptureConverter {
  Resampler resampler;
  std::vector<std::int16_t> pending;  // converted, not yet a whole block
};

CaptureConverter new_capture_converter(std::uint32_t device_rate);
std::vector<AudioBlock> convert_capture_chunk(CaptureConverter& converter, std::span<const float> samples);
// The last blocks of a take: completes the windows of the last outputs with
// zeros and cuts the remainder into one short block.
std::vector<AudioBlock> flush_capture_converter(CaptureConverter& converter);
std::vector<AudioBlock> split_into_frames(CaptureConverter& converter, bool flush);

// Clamped to [-1, 1], scaled by 32767, rounded half away from zero; NaN is 0.
std::int16_t float_to_i16(float x);

// A 16 kHz mono 16-bit PCM WAV file: the 44-byte header and the samples.
std::string encode_wav(std::span<const std::int16_t> samples);

}  // namespace qm
