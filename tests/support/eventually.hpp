#pragma once
// Waits (bounded) for what another thread or process does.
#include <chrono>
#include <thread>

namespace qm::test {

// Polls `predicate` until it holds or `limit` passes; its last answer.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

}  // namespace qm::test
