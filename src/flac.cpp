/*
 * Encodes 16-bit mono samples into a FLAC stream held entirely in a string. libFLAC writes into a
 * MemoryStream through three callbacks (write, seek, tell). encode_flac creates the encoder,
 * applies the fixed settings in configure, starts the stream with those callbacks, feeds the
 * samples block by block and then finishes. At finish the encoder seeks back to rewrite the stream
 * information. The callbacks share the stream's bytes and position, and `failed` records an
 * allocation failure so the error text can tell a write failure from an encoder failure.
 */
#include "flac.hpp"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace qm {
namespace {

// Lets unique_ptr delete the encoder on every return path of encode_flac, including the early
// error returns.
struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};

// The stream grows in memory; the encoder seeks back at the end to write the
// final stream information (total samples, MD5) over the first one.
struct MemoryStream {
  // The whole stream written so far. Its size can exceed position after a seek back.
  std::string bytes;
  // Offset where the next write lands. tell_position reports it and seek_to moves it.
  std::size_t position = 0;
  // Set only when growing `bytes` throws bad_alloc.
  bool failed = false;
};

// Writes count bytes at position, overwriting bytes already held and appending whatever runs past
// the end, then moves position past them.
FLAC__StreamEncoderWriteStatus write_bytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t count,
                                           uint32_t, uint32_t, void* data) {
  auto* stream = static_cast<MemoryStream*>(data);
  const auto* bytes = reinterpret_cast<const char*>(buffer);
  try {
    // Frames are appended; only the final stream information goes back
    // over bytes already written.
    const std::size_t overlap = std::min(count, stream->bytes.size() - stream->position);
    // Example: with 100 bytes held and position sought back to 4, a 34-byte write overwrites bytes
    // 4 to 37 and appends nothing. At position 100 the overlap is 0 and all 34 bytes are appended.
    std::memcpy(stream->bytes.data() + stream->position, bytes, overlap);
    stream->bytes.append(bytes + overlap, count - overlap);
  } catch (const std::bad_alloc&) {
    // Lets encode_flac report "out of memory" as a writing failure instead of the encoder's state
    // text.
    stream->failed = true;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  stream->position += count;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Accepts any offset up to the current size; an offset equal to the size is the end of the stream.
FLAC__StreamEncoderSeekStatus seek_to(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
  auto* stream = static_cast<MemoryStream*>(data);
  if (offset > stream->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  stream->position = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

// Always succeeds: the position is the offset of the next write.
FLAC__StreamEncoderTellStatus tell_position(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
  *offset = static_cast<const MemoryStream*>(data)->position;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

std::string state_text(const FLAC__StreamEncoder* encoder) {
  return FLAC__stream_encoder_get_resolved_state_string(encoder);
}

// Constant, fixed (order up to 4) and LPC subframes (order up to 10, 15-bit
// coefficients, Tukey window 0.4), residuals in up to 16 partitions, no
// exhaustive searches: fast enough for the finishing thread.
bool configure(FLAC__StreamEncoder* encoder, std::size_t total_samples) {
  // The && chain stops at the first setter that returns false, and the caller then reports the
  // encoder's state. libFLAC setters only work before init, so this must run before
  // FLAC__stream_encoder_init_stream.
  return FLAC__stream_encoder_set_verify(encoder, false) && FLAC__stream_encoder_set_streamable_subset(encoder, true) &&
         FLAC__stream_encoder_set_channels(encoder, 1) && FLAC__stream_encoder_set_bits_per_sample(encoder, 16) &&
         FLAC__stream_encoder_set_sample_rate(encoder, kFlacSampleRate) &&
         FLAC__stream_encoder_set_blocksize(encoder, kFlacBlockSize) &&
         FLAC__stream_encoder_set_do_mid_side_stereo(encoder, true) &&
         FLAC__stream_encoder_set_loose_mid_side_stereo(encoder, false) &&
         FLAC__stream_encoder_set_apodization(encoder, "tukey(0.4)") &&
         FLAC__stream_encoder_set_max_lpc_order(encoder, 10) &&
         FLAC__stream_encoder_set_qlp_coeff_precision(encoder, 15) &&
         FLAC__stream_encoder_set_do_qlp_coeff_prec_search(encoder, false) &&
         FLAC__stream_encoder_set_do_escape_coding(encoder, false) &&
         FLAC__stream_encoder_set_do_exhaustive_model_search(encoder, false) &&
         FLAC__stream_encoder_set_min_residual_partition_order(encoder, 0) &&
         FLAC__stream_encoder_set_max_residual_partition_order(encoder, 4) &&
         FLAC__stream_encoder_set_rice_parameter_search_dist(encoder, 0) &&
         FLAC__stream_encoder_set_total_samples_estimate(encoder, total_samples);
}

}  // namespace

std::expected<std::string, std::string> encode_flac(std::span<const std::int16_t> samples) {
  const std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> owner(FLAC__stream_encoder_new());
  // FLAC__stream_encoder_new returns null when it cannot allocate.
  if (!owner) return std::unexpected("FLAC settings: out of memory");
  FLAC__StreamEncoder* encoder = owner.get();
  if (!configure(encoder, samples.size())) return std::unexpected("FLAC settings: " + state_text(encoder));

  MemoryStream stream;
  // Room for the stream at about the size of the raw audio, so it rarely moves.
  stream.bytes.reserve(samples.size() * sizeof(std::int16_t) + 8192);
  const FLAC__StreamEncoderInitStatus init =
      FLAC__stream_encoder_init_stream(encoder, write_bytes, seek_to, tell_position, nullptr, &stream);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    std::string reason = FLAC__StreamEncoderInitStatusString[init];
    // For ENCODER_ERROR the status string says only that the encoder failed, so the encoder's
    // resolved state supplies the cause.
    if (init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) reason = state_text(encoder);
    return std::unexpected("FLAC settings: " + reason);
  }

  // Widened to 32 bits one block at a time.
  std::vector<FLAC__int32> block(kFlacBlockSize);
  // Example: 10,000 samples go in as blocks of 4,096, 4,096 and 1,808.
  for (std::size_t offset = 0; offset < samples.size(); offset += kFlacBlockSize) {
    const std::size_t count = std::min<std::size_t>(kFlacBlockSize, samples.size() - offset);
    // The buffer is reused; only its first count entries are filled and passed on.
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(offset), count, block.begin());
    // With one channel, interleaved is the same as plain, and count is the number of samples in
    // this block.
    if (!FLAC__stream_encoder_process_interleaved(encoder, block.data(), static_cast<uint32_t>(count))) {
      const std::string reason = stream.failed ? "out of memory" : state_text(encoder);
      return std::unexpected((stream.failed ? "FLAC writing failed: " : "FLAC encoding failed: ") + reason);
    }
  }
  // Finishing encodes any buffered samples and writes the final stream information through
  // write_bytes, so it can also fail on memory.
  if (!FLAC__stream_encoder_finish(encoder)) {
    const std::string reason = stream.failed ? "out of memory" : state_text(encoder);
    return std::unexpected((stream.failed ? "FLAC writing failed: " : "FLAC encoding failed: ") + reason);
  }
  // Moved out, so the stream is not copied on return.
  return std::move(stream.bytes);
}

}  // namespace qm
