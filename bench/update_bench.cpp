// Verifying an update package's minisign signature: a 100 MB package from
// the disk (the cache warm), hashed with BLAKE2b-512 and checked. The target
// is under one second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "minisign.hpp"
#include "updates/package_support.hpp"

namespace {

using namespace qm;

void BM_VerifyPackage100MB(benchmark::State& state) {
  test::TempDir dir;
  const auto key = test::make_key_pair(dir / "keys");
  const auto package = dir / "package.tar.gz";
  {
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(package, std::ios::binary);
    for (int i = 0; i < 100; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const auto public_key = *parse_minisign_public_key(key.public_text);
  const auto signature = *parse_minisign_signature(test::sign_file(key, package));
  for (auto _ : state) {
    auto verified = verify_minisign_file(package, public_key, signature);
    if (!verified) state.SkipWithError(verified.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * 8 * (1 << 17));
}
BENCHMARK(BM_VerifyPackage100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
