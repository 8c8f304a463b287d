/*
 * Turns microphone samples at the device's rate into 16 kHz signed 16-bit blocks. A Resampler
 * keeps a sliding window of input: resampler_push appends samples, and resample computes every
 * output whose window of taps is held, then drops input that no later output needs. Each output
 * comes from its phase's precomputed taps when the rate has a table, and from the sinc and Hann
 * window formulas otherwise. A CaptureConverter rounds those outputs to 16 bits into pending, and
 * split_into_frames cuts them into 800-sample blocks. At the end of a take,
 * flush_capture_converter pads zeros, computes the outputs up to the end of the real input and
 * emits the short remainder; encode_wav wraps samples in a WAV header.
 */
#include "resample.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>

namespace qm {

// For a rate of P/Q input samples per output (in lowest terms), the outputs
// fall on Q distinct fractional input positions. The sinc and window terms of
// each tap depend only on that position, so they are computed once per rate.
// The sum still multiplies them in the direct formula's order, so that the
// result is the same to the last bit wherever the position is exact.
struct PhaseTable {
  std::uint64_t numerator = 1;    // P
  std::uint64_t denominator = 1;  // Q
  // Taps for one fractional position: tap i applies to input floor(position) + first + i, and both
  // vectors hold one entry per tap up to floor(fraction + half_width).
  struct Phase {
    std::int64_t first = 0;        // first tap, relative to floor(position)
    std::vector<double> sinc;      // per tap, from `first` on
    std::vector<double> window;
  };
  std::vector<Phase> phases;       // Q of them
};

namespace {

// Beyond this many phases the table costs more memory than it saves time.
constexpr std::uint64_t kMaxPhases = 1000;

// The ideal low-pass term sin(pi w)/(pi w) with w = d/scale. Dividing by scale lowers the cutoff
// to the output's Nyquist rate when the device rate is higher, and w == 0 gives the limit 1
// instead of 0/0.
double sinc_term(double d, double scale) {
  const double w = d / scale;
  if (w == 0.0) return 1.0;
  const double a = std::numbers::pi * w;
  return std::sin(a) / a;
}

// A raised-cosine (Hann) window: 1 at d = 0, falling to 0 at |d| = half_width, so the outermost
// taps weigh almost nothing.
double window_term(double d, double half_width) { return 0.5 + 0.5 * std::cos(std::numbers::pi * d / half_width); }

std::shared_ptr<const PhaseTable> build_phase_table(std::uint32_t device_rate, double scale, double half_width) {
  // Reducing the rates by their gcd gives P and Q: 48000 Hz gives 3/1 and one phase, and 44100 Hz
  // gives 441/160 and 160 phases.
  const std::uint64_t divisor = std::gcd<std::uint64_t>(device_rate, kOutputRate);
  auto table = std::make_shared<PhaseTable>();
  table->numerator = device_rate / divisor;
  table->denominator = kOutputRate / divisor;
  // A rate with more than kMaxPhases phases, such as one coprime with 16000 (Q = 16000), gets no
  // table, and every output then uses the direct formula.
  if (table->denominator > kMaxPhases) return nullptr;
  for (std::uint64_t p = 0; p < table->denominator; ++p) {
    // Output c with c % Q == p sits at floor + fraction, fraction = ((p * P) % Q) / Q.
    const double fraction =
        static_cast<double>((p * table->numerator) % table->denominator) / static_cast<double>(table->denominator);
    PhaseTable::Phase phase;
    // The taps cover every integer input within half_width of the position: at 48000 Hz (fraction
    // 0, half_width 36) they run from -36 to 36, 73 taps.
    phase.first = static_cast<std::int64_t>(std::ceil(fraction - half_width));
    const auto last = static_cast<std::int64_t>(std::floor(fraction + half_width));
    for (std::int64_t k = phase.first; k <= last; ++k) {
      const double d = static_cast<double>(k) - fraction;
      phase.sinc.push_back(sinc_term(d, scale));
      phase.window.push_back(window_term(d, half_width));
    }
    table->phases.push_back(std::move(phase));
  }
  return table;
}

// Tables are cached per device rate for the life of the process; new_resampler derives scale and
// half_width from the rate alone, so the rate is the whole key. A null result is cached too, so a
// rate without a table is not rebuilt for each take.
std::shared_ptr<const PhaseTable> phase_table_for(std::uint32_t device_rate, double scale, double half_width) {
  static std::mutex mutex;
  static std::map<std::uint32_t, std::shared_ptr<const PhaseTable>> tables;
  std::lock_guard lock(mutex);
  auto found = tables.find(device_rate);
  if (found == tables.end()) found = tables.emplace(device_rate, build_phase_table(device_rate, scale, half_width)).first;
  return found->second;
}

// One output from the formulas themselves.
double direct_sum(const Resampler& r, double l, std::uint64_t first, std::uint64_t last) {
  double sum = 0.0;
  for (std::uint64_t j = first; j <= last; ++j) {
    const double d = static_cast<double>(j) - l;
    // j - base_index is the input's place in the held buffer; each held input from first to last
    // is weighted by its sinc and window terms at its distance from l.
    sum += sinc_term(d, r.scale) * static_cast<double>(r.input[j - r.base_index]) * window_term(d, r.half_width);
  }
  return sum;
}

// One output from the precomputed taps of its phase; falls back to the
// formulas when rounding put the window's ends outside the table.
double table_sum(const Resampler& r, std::uint64_t c, double l, std::uint64_t first, std::uint64_t last) {
  const PhaseTable& table = *r.phases;
  // whole is floor(c * P / Q), computed as c / Q * P plus the remainder's share so that c * P
  // itself is never formed; for P 441, Q 160 and c 161 this gives 441 + 441 / 160 = 443.
  const std::uint64_t whole = c / table.denominator * table.numerator +
                              (c % table.denominator) * table.numerator / table.denominator;
  const PhaseTable::Phase& phase = table.phases[c % table.denominator];
  // origin is the input index of the phase's first tap, so from and to are offsets into its tap
  // vectors.
  const std::int64_t origin = static_cast<std::int64_t>(whole) + phase.first;
  const std::int64_t from = static_cast<std::int64_t>(first) - origin;
  const std::int64_t to = static_cast<std::int64_t>(last) - origin;
  if (from < 0 || to >= static_cast<std::int64_t>(phase.sinc.size())) return direct_sum(r, l, first, last);
  const float* x = r.input.data() + (first - r.base_index);
  const double* sinc = phase.sinc.data() + from;
  const double* window = phase.window.data() + from;
  double sum = 0.0;
  for (std::int64_t k = 0; k <= to - from; ++k) sum += sinc[k] * static_cast<double>(x[k]) * window[k];
  return sum;
}

template <bool UseTable>
std::vector<float> resample(Resampler& r, bool flush) {
  std::vector<float> out;
  const auto end = r.base_index + r.input.size();  // one past the last input held
  for (std::uint64_t c = r.next_out;; ++c) {
    // l is the output's position in input samples; at ratio 3, output 5 sits on input 15.
    const double l = static_cast<double>(c) * r.ratio;
    // Without flush, an output waits until the last input of its window is held. With flush,
    // outputs continue while their position lies before the end of the real input, and the padding
    // supplies the rest of their windows.
    if (flush ? l >= static_cast<double>(r.total_in) : std::floor(l + r.half_width) >= static_cast<double>(end)) break;
    const double low = std::ceil(l - r.half_width);
    // Taps before base_index, including those before sample 0, contribute nothing; last is
    // likewise kept below end.
    const std::uint64_t first = low > static_cast<double>(r.base_index) ? static_cast<std::uint64_t>(low) : r.base_index;
    const double high = std::floor(l + r.half_width);
    const std::uint64_t last = std::min(static_cast<std::uint64_t>(std::max(high, 0.0)), end - 1);
    double sum = 0.0;
    if (!r.input.empty() && first <= last)
      sum = UseTable && r.phases ? table_sum(r, c, l, first, last) : direct_sum(r, l, first, last);
    // Dividing by scale restores unit gain: at ratio 3 the stretched sinc's taps sum to about 3.
    out.push_back(static_cast<float>(sum / r.scale));
    r.next_out = c + 1;
  }
  // Input before the window of the next output is never needed again.
  const double next = static_cast<double>(r.next_out) * r.ratio;
  // The next output's window starts no earlier than keep_from, so everything before it is erased
  // and base_index advances by the same count, keeping input[0] at base_index.
  const double keep_from = std::max(std::floor(next - r.half_width), 0.0);
  const auto k = static_cast<std::uint64_t>(keep_from);
  if (k > r.base_index) {
    // drop is capped at the number of samples held, so the erase never runs past the buffer.
    const auto drop = std::min<std::uint64_t>(k - r.base_index, r.input.size());
    r.input.erase(r.input.begin(), r.input.begin() + static_cast<std::ptrdiff_t>(drop));
    r.base_index += drop;
  }
  return out;
}

}  // namespace

Resampler new_resampler(std::uint32_t device_rate) {
  Resampler r;
  // ratio is input samples per output: 48000 Hz gives 3, 8000 Hz gives 0.5. scale stays 1 when
  // upsampling, so the cutoff remains at the input's own Nyquist rate. half_width spans 12 zero
  // crossings of the stretched sinc on each side, 36 input samples at 48000 Hz.
  r.ratio = static_cast<double>(device_rate) / static_cast<double>(kOutputRate);
  r.scale = std::max(r.ratio, 1.0);
  r.half_width = r.scale * 12.0;
  // Equal rates need no filter, so they get no table.
  if (r.ratio != 1.0 && device_rate > 0) r.phases = phase_table_for(device_rate, r.scale, r.half_width);
  return r;
}

std::vector<float> resample_block(Resampler& resampler, bool flush) { return resample<true>(resampler, flush); }

std::vector<float> resample_block_direct(Resampler& resampler, bool flush) { return resample<false>(resampler, flush); }

std::vector<float> resampler_push(Resampler& resampler, std::span<const float> samples) {
  // At equal rates samples pass straight through and are neither buffered nor counted in total_in.
  if (resampler.ratio == 1.0) return {samples.begin(), samples.end()};
  resampler.input.insert(resampler.input.end(), samples.begin(), samples.end());
  resampler.total_in += samples.size();
  return resample_block(resampler, false);
}

CaptureConverter new_capture_converter(std::uint32_t device_rate) { return CaptureConverter{new_resampler(device_rate), {}}; }

namespace {

void append_converted(CaptureConverter& converter, const std::vector<float>& samples) {
  converter.pending.reserve(converter.pending.size() + samples.size());
  for (const float x : samples) converter.pending.push_back(float_to_i16(x));
}

}  // namespace

std::vector<AudioBlock> convert_capture_chunk(CaptureConverter& converter, std::span<const float> samples) {
  append_converted(converter, resampler_push(converter.resampler, samples));
  return split_into_frames(converter, false);
}

std::vector<AudioBlock> flush_capture_converter(CaptureConverter& converter) {
  Resampler& r = converter.resampler;
  if (r.ratio != 1.0) {
    // Appends ceil(half_width) + 2 zeros so that the windows of the last outputs are complete.
    // Only outputs before total_in are produced: 4800 real inputs at ratio 3 give outputs 0 to
    // 1599 over the take.
    r.input.resize(r.input.size() + static_cast<std::size_t>(std::ceil(r.half_width)) + 2, 0.0f);
    append_converted(converter, resample_block(r, true));
  }
  return split_into_frames(converter, true);
}

std::vector<AudioBlock> split_into_frames(CaptureConverter& converter, bool flush) {
  std::vector<AudioBlock> blocks;
  auto& pending = converter.pending;
  std::size_t taken = 0;
  // Whole 800-sample blocks are copied out in order, then erased from pending in one step
  // afterwards.
  while (pending.size() - taken >= kBlockSamples) {
    blocks.emplace_back(pending.begin() + static_cast<std::ptrdiff_t>(taken),
                        pending.begin() + static_cast<std::ptrdiff_t>(taken + kBlockSamples));
    taken += kBlockSamples;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  if (flush && !pending.empty()) {
    // A moved-from vector is valid but unspecified; clear() makes pending empty for the next take.
    blocks.push_back(std::move(pending));
    pending.clear();
  }
  return blocks;
}

std::int16_t float_to_i16(float x) {
  if (std::isnan(x)) return 0;
  // Clamping before scaling keeps the result in [-32767, 32767], so -32768 is never produced; 0.5
  // scales to 16383.5 and rounds away from zero to 16384.
  const float scaled = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

namespace {

// Little-endian, the byte order of every WAV field.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

std::string encode_wav(std::span<const std::int16_t> samples) {
  // Two bytes per sample. The RIFF size counts everything after its own 8 bytes, data_len + 36;
  // for 800 samples that is 1600 data bytes, a RIFF size of 1636 and a 1644-byte file.
  const auto data_len = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_len);
  out += "RIFF";
  put_u32(out, data_len + 36);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);      // PCM
  put_u16(out, 1);      // mono
  put_u32(out, kOutputRate);
  // Byte rate: 16000 frames of 2 bytes, 32000 bytes per second.
  put_u32(out, kOutputRate * 2);
  put_u16(out, 2);      // bytes per frame
  put_u16(out, 16);     // bits per sample
  out += "data";
  put_u32(out, data_len);
  // The header is exactly 44 bytes at this point, so the samples are written in place after it,
  // each little-endian.
  out.resize(44 + data_len);
  char* data = out.data() + 44;
  for (const std::int16_t s : samples) {
    const auto v = static_cast<std::uint16_t>(s);
    *data++ = static_cast<char>(v & 0xff);
    *data++ = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace qm
