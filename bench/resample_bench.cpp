// CPU time to turn one second of mono float audio at the device rate into
// 16 kHz blocks: taps precomputed per phase against the direct formula.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "resample.hpp"

namespace {

void convert_one_second(benchmark::State& state, bool precomputed) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  std::vector<float> second(rate);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  const std::size_t chunk = rate / 100;  // 10 ms, as the capture callbacks deliver
  for (auto _ : state) {
    qm::CaptureConverter converter = qm::new_capture_converter(rate);
    if (!precomputed) converter.resampler.phases.reset();  // every output from the formulas
    std::size_t blocks = 0;
    for (std::size_t at = 0; at < second.size(); at += chunk)
      blocks += qm::convert_capture_chunk(converter, std::span(second).subspan(at, chunk)).size();
    benchmark::DoNotOptimize(blocks);
  }
  state.SetLabel("per second of audio");
}

void BM_ConvertSecondPrecomputed(benchmark::State& state) { convert_one_second(state, true); }
void BM_ConvertSecondDirect(benchmark::State& state) { convert_one_second(state, false); }

BENCHMARK(BM_ConvertSecondPrecomputed)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertSecondDirect)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

}  // namespace
