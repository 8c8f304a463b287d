#pragma once
// What the benchmarks on an X11 desktop share: waiting for a program to
// show something, and running on a private display (on_display.hpp) when
// there is none.
#include <chrono>
#include <thread>

#include "on_display.hpp"

namespace qm::bench {

template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit,
                std::chrono::microseconds poll = std::chrono::microseconds(200)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace qm::bench
