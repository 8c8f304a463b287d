#pragma once
// What the benchmarks on an X11 desktop share: waiting for a program to
// show something, and running on a private display (on_display.hpp) when
// there is none.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "on_display.hpp"
#include "platform/desktop.hpp"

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

// Waits until the window of process `pid` is mapped and focused (a loaded
// machine may take seconds), then for its text widget to take the focus.
inline bool wait_for_focus(platform::Desktop& desktop, pid_t pid) {
  const bool focused = wait_until(
      [&] {
        const auto window = desktop.foreground_window();
        return window != 0 && desktop.window_process(window) == static_cast<std::uint32_t>(pid);
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return focused;
}

}  // namespace qm::bench
