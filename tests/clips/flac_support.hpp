/*
 * Test helpers for FLAC. decode_flac feeds an in-memory string to libFLAC's stream decoder through
 * four callbacks that share one Source record, which holds the read position and the result being
 * filled. test_audio builds repeatable 16-bit samples to encode. Callers check ok before trusting
 * the other fields.
 */
#pragma once
// Decodes a FLAC stream with libFLAC for the tests: its samples, the size of
// every block and the stream information.
#include <FLAC/stream_decoder.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

// ok is true only when init, decoding to the end and the MD5 check all succeed and no error
// callback fired. samples holds the first channel only.
struct DecodedFlac {
  bool ok = false;
  std::vector<std::int16_t> samples;
  std::vector<unsigned> block_sizes;
  unsigned channels = 0, bits = 0, rate = 0, min_block = 0, max_block = 0;
  std::uint64_t total_samples = 0;
  bool md5_set = false;
};

inline DecodedFlac decode_flac(const std::string& bytes) {
  struct Source {
    const std::string* bytes;
    std::size_t at = 0;
    DecodedFlac out;
  } source{&bytes};
  // Copies at most count bytes from the current position, and reports end of stream once nothing
  // is left.
  auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* count, void* data) {
    auto* s = static_cast<Source*>(data);
    const std::size_t n = std::min(*count, s->bytes->size() - s->at);
    std::copy_n(s->bytes->data() + s->at, n, buffer);
    s->at += n;
    *count = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  };
  // Records each frame's block size and appends channel 0's samples, narrowed to 16 bits.
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                  void* data) {
    auto* s = static_cast<Source*>(data);
    s->out.block_sizes.push_back(frame->header.blocksize);
    for (unsigned i = 0; i < frame->header.blocksize; ++i)
      s->out.samples.push_back(static_cast<std::int16_t>(buffer[0][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    auto& out = static_cast<Source*>(data)->out;
    const auto& info = m->data.stream_info;
    out.channels = info.channels;
    out.bits = info.bits_per_sample;
    out.rate = info.sample_rate;
    out.min_block = info.min_blocksize;
    out.max_block = info.max_blocksize;
    out.total_samples = info.total_samples;
    // md5_set turns true when any byte of the stored MD5 is non-zero.
    for (unsigned char byte : info.md5sum) out.md5_set |= byte != 0;
  };
  // Any decode error clears ok, and the final combination below cannot set it again.
  auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    static_cast<Source*>(data)->out.ok = false;
  };
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  FLAC__stream_decoder_set_md5_checking(decoder, true);
  // Here ok reflects only the init status. The null seek, tell, length and eof callbacks make the
  // decoder read the stream strictly forward.
  source.out.ok = FLAC__stream_decoder_init_stream(decoder, read, nullptr, nullptr, nullptr, nullptr, write, metadata,
                                                   error, &source) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
  const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(decoder);
  // finish() checks the MD5 of the decoded samples against the stream's.
  const bool md5_matches = FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  source.out.ok = source.out.ok && decoded && md5_matches;
  return source.out;
}

// Speech-like test audio: a few tones and a little deterministic noise.
inline std::vector<std::int16_t> test_audio(std::size_t count) {
  std::vector<std::int16_t> samples(count);
  // A fixed seed and a linear congruential step make the noise the same on every run. noise >> 22
  // is 0 to 1023, so the added term is -512 to 511, and with both tones the value stays within
  // ±9011.
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    const double value = 6000 * std::sin(2 * M_PI * 220 * t) + 2500 * std::sin(2 * M_PI * 1375 * t) +
                         static_cast<double>(static_cast<int>(noise >> 22) - 512);
    samples[i] = static_cast<std::int16_t>(value);
  }
  // Lengths above two start with the two 16-bit extremes, which the tones alone never reach.
  if (count > 2) {
    samples[0] = INT16_MIN;
    samples[1] = INT16_MAX;
  }
  return samples;
}

}  // namespace qm::test
