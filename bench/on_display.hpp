#pragma once
// Benchmarks of the X11 desktop: without a display, the benchmark program
// runs itself again on a private one (tests/env/with-display).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qm::bench {

// Returns when a display is set; otherwise the process becomes the same
// program under the display wrapper.
inline void run_on_a_display(int argc, char** argv) {
  if (std::getenv("DISPLAY")) return;
  std::vector<char*> args{const_cast<char*>(QM_SOURCE_DIR "/tests/env/with-display")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::perror("tests/env/with-display");
  std::exit(1);
}

}  // namespace qm::bench
