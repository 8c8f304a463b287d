#pragma once
// A folder for a benchmark program's files, removed at exit.
#include <filesystem>

#include "support/temp_dir.hpp"

namespace qm::bench {

inline const std::filesystem::path& folder() {
  static const test::TempDir dir;
  return dir.path();
}

}  // namespace qm::bench
