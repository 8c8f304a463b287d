#pragma once
// The committed punctuation fixtures (made by fixtures/make_fixtures.py) and
// a model folder assembled from them.
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace qm::test {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QM_SOURCE_DIR) / "tests/text/fixtures" / name;
}

// The pinned ONNX Runtime library that scripts/install-deps unpacks.
inline std::filesystem::path onnx_runtime_library() { return QM_ORT_LIBRARY; }

// Copies a model and a tokenizer fixture into `folder` as model.onnx and
// tokenizer.json.
inline void make_model_folder(const std::filesystem::path& folder, const std::string& model = "model.onnx",
                              const std::string& tokenizer = "tokenizer.json") {
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(fixture(model), folder / "model.onnx", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(fixture(tokenizer), folder / "tokenizer.json",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace qm::test
