// valid_access_token: the dictation-key thread asks for the token at every
// stream start, while renewals and page commands use the same state.
#include <benchmark/benchmark.h>

#include <thread>

#include "accounts.hpp"
#include "platform/sim/memory_credentials.hpp"

namespace qm {
namespace {

std::shared_ptr<Accounts> signed_in_accounts() {
  auto accounts = make_auth_client({"http://127.0.0.1:1", "key"}, std::make_shared<platform::sim::MemoryCredentialStore>(),
                                   {});
  // A token of the length the service hands out.
  (*accounts)->store_session({std::string(40, 'r'), "user", std::string(900, 'a'), "user@example.com",
                              platform::unix_seconds() + 3600});
  return *accounts;
}

void BM_ValidAccessToken(benchmark::State& state) {
  auto accounts = signed_in_accounts();
  for (auto _ : state) benchmark::DoNotOptimize(accounts->valid_access_token());
}
BENCHMARK(BM_ValidAccessToken);

// The same while another thread keeps reading the account's view (as the
// pages and the renewal task do).
void BM_ValidAccessTokenWhileViewed(benchmark::State& state) {
  auto accounts = signed_in_accounts();
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) benchmark::DoNotOptimize(accounts->view());
  });
  for (auto _ : state) benchmark::DoNotOptimize(accounts->valid_access_token());
  stop = true;
  other.join();
}
BENCHMARK(BM_ValidAccessTokenWhileViewed);

}  // namespace
}  // namespace qm
