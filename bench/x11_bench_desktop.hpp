#pragma once
// What the benchmarks on an X11 desktop share: waiting for a program to
// show something, and running on a private display (tests/env/with-display)
// when there is none.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// Without a display, runs this program again on a private one; returns only
// when there is a display.
inline void run_on_a_display(int argc, char** argv) {
  if (std::getenv("DISPLAY")) return;
  std::vector<char*> args{const_cast<char*>(QM_SOURCE_DIR "/tests/env/with-display")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::exit(1);
}

}  // namespace qm::bench
