// Model download throughput on loopback: a 100 MB file from the stand-in
// model server, fetched, hashed on the way and installed by our client,
// against `curl -o /dev/null` fetching the same file in the same run.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "model_download.hpp"
#include "models.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileBytes = 100ull << 20;

struct Server {
  qm::test::StandIn standin;
  std::string base = standin.url("http", "127.0.0.1", fmt::format("/scenario/range/bytes-{}", kFileBytes));
  std::string file_url;

  Server() {
    // The stand-in makes the file on the first request for its list.
    const auto files = qm::fetch_model_list(qm::make_models_client(), base);
    if (!files || files->size() != 1) throw std::runtime_error("the stand-in lists no test file");
    file_url = base + "/" + files->front().blob;
  }
};

Server& server() {
  static Server* instance = new Server;
  return *instance;
}

void BM_CurlToDevNull100MB(benchmark::State& state) {
  const std::string command = fmt::format("curl -sf -o /dev/null '{}'", server().file_url);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CurlToDevNull100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_DownloadModel100MB(benchmark::State& state) {
  const qm::ModelsClient client = qm::make_models_client();
  qm::test::TempDir dir;
  for (auto _ : state) {
    std::expected<void, std::string> downloaded = std::unexpected(std::string("the download did not end"));
    qm::download_punctuation_model(
        client, server().base, dir / "punctuation", [](std::uint64_t, std::uint64_t) {},
        [](std::chrono::seconds, const std::function<void()>& resume) { resume(); }, {},
        [&](std::expected<void, std::string> ended) { downloaded = std::move(ended); });
    if (!downloaded) state.SkipWithError(downloaded.error().c_str());
    state.PauseTiming();
    fs::remove_all(dir / "punctuation");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadModel100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
