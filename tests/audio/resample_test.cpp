/*
 * Checks the capture path that resamples device audio to 16 kHz, cuts it into fixed-size 16-bit
 * blocks and flushes the rest at the end of a take, plus the Resampler under it, float_to_i16 and
 * encode_wav. Tests build a converter with new_capture_converter or a bare resampler with
 * new_resampler. They feed it through convert_capture_chunk or resampler_push and end a take with
 * flush_capture_converter. Input comes from the sine and noise helpers, and noise is seeded so
 * each case replays the same samples. The expected counts and block positions follow from the
 * ratio and half_width values that the first test pins down.
 */
#include "resample.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace qm {
namespace {

// Sample i is amplitude x sin(2π x frequency x i / rate), computed in double and narrowed to
// float; with count equal to rate it spans one second.
std::vector<float> sine(std::uint32_t rate, double frequency, std::size_t count, float amplitude = 0.5f) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  return out;
}

// Uniform values in [-1, 1) from a Mersenne Twister seeded by the caller, so a failing case fails
// the same way on every run.
std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> out(count);
  for (auto& x : out) x = value(generator);
  return out;
}

// Sums block lengths so a take's output count can be compared however it was split into blocks.
std::size_t total_samples(const std::vector<AudioBlock>& blocks) {
  std::size_t n = 0;
  for (const auto& b : blocks) n += b.size();
  return n;
}

// The cases show ratio as rate / 16000, scale as that ratio but never below 1, and half_width as
// 12 x scale: 44100 gives 2.75625 and 33.075, while 8000 keeps scale 1 and half_width 12 despite
// its 0.5 ratio.
TEST(ResamplerTest, ParametersFollowTheDeviceRate) {
  struct Case {
    std::uint32_t rate;
    double ratio, scale, half_width;
  };
  for (const Case& c : {Case{48000, 3.0, 3.0, 36.0}, Case{44100, 2.75625, 2.75625, 33.075}, Case{16000, 1.0, 1.0, 12.0},
                        Case{8000, 0.5, 1.0, 12.0}}) {
    const Resampler r = new_capture_converter(c.rate).resampler;
    EXPECT_DOUBLE_EQ(r.ratio, c.ratio) << c.rate;
    EXPECT_DOUBLE_EQ(r.scale, c.scale) << c.rate;
    EXPECT_DOUBLE_EQ(r.half_width, c.half_width) << c.rate;
  }
}

// Fed one sample at a time, the first block appears once the window of
// output 799 is complete, and then one block per 800 x ratio input samples.
TEST(ResamplerTest, FirstBlocksAppearWhereTheirWindowsEnd) {
  struct Case {
    std::uint32_t rate;
    std::size_t first_block_at;   // input samples pushed when block 1 comes out
    std::size_t second_block_at;  // ... and block 2
  };
  // Output c needs input up to index floor(c x ratio + half_width). At 44100, output 799 reaches
  // 2202.24 + 33.075 = 2235.3, so index 2235 must exist and block 1 appears after 2236 samples;
  // output 1599 reaches 4440.3, giving 4441. At 16000 samples pass straight through, so blocks
  // appear at exactly 800 and 1600.
  for (const Case& c : {Case{48000, 2434, 4834}, Case{44100, 2236, 4441}, Case{8000, 412, 812}, Case{16000, 800, 1600}}) {
    CaptureConverter converter = new_capture_converter(c.rate);
    // Only second_block_at samples are fed, so no third block can appear.
    const std::vector<float> input = noise(c.second_block_at, c.rate);
    std::vector<std::size_t> block_at;
    for (std::size_t i = 0; i < input.size(); ++i) {
      // One-sample spans let the call that completes each block be identified by its index.
      const auto blocks = convert_capture_chunk(converter, std::span(input).subspan(i, 1));
      for (const auto& block : blocks) {
        EXPECT_EQ(block.size(), kBlockSamples);
        block_at.push_back(i + 1);
      }
    }
    EXPECT_EQ(block_at, (std::vector<std::size_t>{c.first_block_at, c.second_block_at})) << c.rate;
  }
}

// After the flush a take has ceil(total_in / ratio) samples; only the last
// block may be short, and a take of whole blocks has no short block.
TEST(ResamplerTest, FlushCompletesTheTake) {
  struct Case {
    std::uint32_t rate;
    std::size_t input;
    std::size_t output;
  };
  // Output counts are ceil(input / ratio): 1000 / 3 = 333.3 gives 334, 12345 / 2.75625 = 4478.9
  // gives 4479, 401 / 0.5 gives 802, and 2 / 3 still yields one sample. Empty takes must produce
  // no block at all.
  for (const Case& c : {Case{48000, 48000, 16000}, Case{44100, 44100, 16000}, Case{48000, 1000, 334},
                        Case{44100, 12345, 4479}, Case{8000, 401, 802}, Case{16000, 1601, 1601}, Case{48000, 0, 0},
                        Case{16000, 0, 0}, Case{48000, 2, 1}}) {
    CaptureConverter converter = new_capture_converter(c.rate);
    const std::vector<float> input = noise(c.input, 7);
    std::vector<AudioBlock> blocks;
    // Fixed 441-sample chunks with a short last one, so block boundaries fall inside chunks rather
    // than between them.
    for (std::size_t at = 0; at < input.size(); at += 441) {
      auto part = convert_capture_chunk(converter, std::span(input).subspan(at, std::min<std::size_t>(441, input.size() - at)));
      blocks.insert(blocks.end(), part.begin(), part.end());
    }
    auto last = flush_capture_converter(converter);
    blocks.insert(blocks.end(), last.begin(), last.end());
    EXPECT_EQ(total_samples(blocks), c.output) << c.rate << " " << c.input;
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i].size(), kBlockSamples);
    if (!blocks.empty()) {
      EXPECT_GE(blocks.back().size(), 1u);
      EXPECT_LE(blocks.back().size(), kBlockSamples);
    }
    // At 16000 the resampler is never fed, so its input count stays zero; at other rates it has
    // counted every sample. Either way the flush must leave nothing pending.
    EXPECT_EQ(converter.resampler.total_in, c.rate == 16000 ? 0u : c.input);
    EXPECT_TRUE(converter.pending.empty());
  }
}

TEST(ResamplerTest, SixteenKilohertzPassesThroughUnfiltered) {
  CaptureConverter converter = new_capture_converter(16000);
  const std::vector<float> input = noise(1700, 3);
  // 1700 samples make two full 800-sample blocks and leave 100 pending for the flush.
  auto blocks = convert_capture_chunk(converter, input);
  ASSERT_EQ(blocks.size(), 2u);
  auto last = flush_capture_converter(converter);
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(last[0].size(), 100u);
  blocks.push_back(last[0]);
  std::size_t i = 0;
  // Each output sample must equal the direct conversion of the matching input sample, so this rate
  // has neither filtering nor delay.
  for (const auto& block : blocks)
    for (const std::int16_t s : block) EXPECT_EQ(s, float_to_i16(input[i++]));
}

// The filter keeps unit gain well below 8 kHz and removes what lies above it.
TEST(ResamplerTest, PassesSpeechBandAndRemovesWhatCannotBeRepresented) {
  // One second of a 0.5-amplitude sine per case: 440 Hz and 3000 Hz must keep that peak within 2
  // %, while 12000 Hz, above the 8 kHz limit of a 16 kHz output, must fall below 0.01.
  for (const std::uint32_t rate : {48000u, 44100u}) {
    for (const auto& [frequency, low, high] :
         {std::tuple{440.0, 0.49, 0.51}, std::tuple{3000.0, 0.49, 0.51}, std::tuple{12000.0, 0.0, 0.01}}) {
      Resampler r = new_resampler(rate);
      const auto out = resampler_push(r, sine(rate, frequency, rate));
      double peak = 0.0;
      // The first and last 2000 outputs are skipped, where filter windows run past the edges of
      // the input.
      for (std::size_t i = 2000; i < out.size() - 2000; ++i) peak = std::max(peak, std::abs(double(out[i])));
      EXPECT_GE(peak, low) << rate << " " << frequency;
      EXPECT_LE(peak, high) << rate << " " << frequency;
    }
  }
}

// The precomputed taps reproduce the formulas: to the bit where the output
// positions are exact binary fractions; elsewhere the float sums differ by
// rounding only, which changes none of the 16-bit samples sent.
TEST(ResamplerTest, PrecomputedTapsMatchTheDirectFormula) {
  struct Case {
    std::uint32_t rate;
    bool exact;
  };
  // Ratios 3, 0.5, 2 and 6 put every output position on an exact binary fraction, so the two paths
  // must agree bit for bit; 44100, 22050 and 11025 give ratios such as 2.75625 that are not.
  for (const Case& c : {Case{48000, true}, Case{8000, true}, Case{32000, true}, Case{96000, true}, Case{44100, false},
                        Case{22050, false}, Case{11025, false}}) {
    Resampler fast = new_resampler(c.rate);
    ASSERT_NE(fast.phases, nullptr) << c.rate;
    // direct starts from the same state as fast, so any difference in output comes from how taps
    // are obtained.
    Resampler direct = fast;
    const std::vector<float> input = noise(c.rate * 3, c.rate);
    std::mt19937 sizes(1);
    std::vector<float> out_fast, out_direct;
    for (std::size_t at = 0; at < input.size();) {
      // Chunk sizes from 1 to 2000, drawn from a fixed seed, leave windows half-filled at many
      // different positions.
      const std::size_t n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 2000)(sizes), input.size() - at);
      const auto chunk = std::span(input).subspan(at, n);
      at += n;
      for (Resampler* r : {&fast, &direct}) {
        // Each chunk is appended and counted by hand so that resample_block and
        // resample_block_direct are tested alone, without resampler_push.
        r->input.insert(r->input.end(), chunk.begin(), chunk.end());
        r->total_in += n;
      }
      auto a = resample_block(fast, false);
      auto b = resample_block_direct(direct, false);
      out_fast.insert(out_fast.end(), a.begin(), a.end());
      out_direct.insert(out_direct.end(), b.begin(), b.end());
    }
    // Zero padding of 40 plus half_width samples lets the final pass complete the windows of the
    // last outputs.
    for (Resampler* r : {&fast, &direct}) r->input.resize(r->input.size() + 40 + static_cast<std::size_t>(r->half_width), 0.0f);
    auto a = resample_block(fast, true);
    auto b = resample_block_direct(direct, true);
    out_fast.insert(out_fast.end(), a.begin(), a.end());
    out_direct.insert(out_direct.end(), b.begin(), b.end());

    ASSERT_EQ(out_fast.size(), out_direct.size()) << c.rate;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < out_fast.size(); ++i) {
      if (c.exact) {
        ASSERT_EQ(out_fast[i], out_direct[i]) << c.rate << " at " << i;
      } else {
        ASSERT_NEAR(out_fast[i], out_direct[i], 1e-6) << c.rate << " at " << i;
        // Being within 1e-6 is not enough; the rounded 16-bit samples must also be identical.
        if (float_to_i16(out_fast[i]) != float_to_i16(out_direct[i])) ++differing;
      }
    }
    EXPECT_EQ(differing, 0u) << c.rate;
  }
}

TEST(ResamplerTest, KeepsOnlyTheInputThatLaterOutputsNeed) {
  Resampler r = new_resampler(44100);
  const std::vector<float> chunk = noise(441, 5);
  // 2000 pushes of 441 samples (882,000 in all) must leave only about two half-widths plus one
  // chunk buffered.
  for (int i = 0; i < 2000; ++i) resampler_push(r, chunk);
  EXPECT_LE(r.input.size(), static_cast<std::size_t>(2 * r.half_width) + chunk.size() + 2);
  // base_index counts samples already dropped from the front, so together with the buffer it
  // accounts for every sample pushed.
  EXPECT_EQ(r.base_index + r.input.size(), r.total_in);
}

TEST(ResamplerTest, NanPoisonsOnlyTheWindowsThatHoldIt) {
  std::vector<float> input = sine(48000, 440.0, 4800);
  input[2400] = std::numeric_limits<float>::quiet_NaN();  // output 800 sits on it
  Resampler r = new_resampler(48000);
  const auto out = resampler_push(r, input);
  for (std::size_t c = 0; c < out.size(); ++c) {
    // Output c sits at input 3c and reads 36 samples to each side, so exactly outputs 788 through
    // 812 reach index 2400 and must be NaN.
    const bool in_window = std::abs(static_cast<double>(c) * 3.0 - 2400.0) <= 36.0;
    EXPECT_EQ(std::isnan(out[c]), in_window) << c;
    if (std::isnan(out[c])) {
      // A NaN output must convert to silence rather than to an arbitrary sample.
      EXPECT_EQ(float_to_i16(out[c]), 0);
    }
  }
}

TEST(FloatToI16Test, ClampsScalesAndRoundsHalfAwayFromZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Values scale by 32767 and clamp to ±32767, so -1 and -inf give -32767, not -32768. 0.5 scales
  // to 16383.5 and rounds away from zero to 16384, and NaN gives 0.
  const std::vector<std::pair<float, std::int16_t>> cases{
      {0.0f, 0},      {1.0f, 32767},     {-1.0f, -32767}, {1.5f, 32767}, {-7.0f, -32767}, {inf, 32767},
      {-inf, -32767}, {nan, 0},          {0.5f, 16384},   {-0.5f, -16384}, {1.0f / 32767.0f, 1},
      {0.4f / 32767.0f, 0}, {-0.6f / 32767.0f, -1}};
  for (const auto& [x, expected] : cases) EXPECT_EQ(float_to_i16(x), expected) << x;
}

TEST(EncodeWavTest, WritesTheHeaderAndLittleEndianSamples) {
  const std::string empty = encode_wav({});
  // An empty take encodes to the 44-byte header alone.
  const std::string header("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44);
  EXPECT_EQ(empty, header);

  const std::vector<std::int16_t> samples{1, -2, 32767, -32768};
  const std::string wav = encode_wav(samples);
  // Four 16-bit samples add 8 bytes after the 44-byte header, and the length fields at offsets 4
  // and 40 must grow to match.
  ASSERT_EQ(wav.size(), 52u);
  EXPECT_EQ(wav.substr(4, 4), std::string("\x2c\0\0\0", 4));   // 8 + 36
  EXPECT_EQ(wav.substr(40, 4), std::string("\x08\0\0\0", 4));  // data_len
  // Samples are written low byte first, including the extremes 32767 and -32768.
  EXPECT_EQ(wav.substr(44), std::string("\x01\x00\xfe\xff\xff\x7f\x00\x80", 8));
}

}  // namespace
}  // namespace qm
