#pragma once
// FLAC encoding of a dictation's audio in memory: one channel, 16 bits,
// 16 kHz, fixed blocks of 4,096 samples (the last one shorter). The stream
// information block carries the total sample count and the audio's MD5.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qm {

inline constexpr unsigned kFlacBlockSize = 4096;
inline constexpr unsigned kFlacSampleRate = 16000;

// The encoded stream, or a sentence beginning "FLAC settings: ",
// "FLAC encoding failed: " or "FLAC writing failed: ".
std::expected<std::string, std::string> encode_flac(std::span<const std::int16_t> samples);

}  // namespace qm
