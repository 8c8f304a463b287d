#pragma once
// Points the process-wide data folder (settings, logs, stores) at `path`.
#include <cstdlib>
#include <filesystem>

#include "log.hpp"

namespace qm::test {

inline void use_data_folder(const std::filesystem::path& path) {
  ::setenv("QUILLMARSH_DATA_DIR", path.c_str(), 1);
  init_data_folder();
}

}  // namespace qm::test
