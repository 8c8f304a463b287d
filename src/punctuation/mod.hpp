#pragma once
// The punctuation model: finds the ONNX Runtime library, starts the runtime
// once per process, loads model.onnx with its tokenizer, and predicts for
// each word which mark (if any) follows it.
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The runtime's library file, looked for in the resource folder and beside
// the executable.
inline constexpr std::string_view kOnnxRuntimeLibraryName = "libonnxruntime.so.1";

inline constexpr std::size_t kPunctuationLabels = 5;
// Label -> the text appended to a word: nothing, ".", ":", Arabic comma, Arabic question mark.
inline constexpr std::array<std::string_view, kPunctuationLabels> kPunctuationMarks{"", ".", ":", "\u060c", "\u061f"};
using LabelBiases = std::array<float, kPunctuationLabels>;
// Only the Arabic comma is favoured.
inline constexpr LabelBiases kLabelBiases{0.0f, 0.0f, 0.0f, 0.5f, 0.0f};

// Why a load failed, which decides what happens to the model files:
// - runtime: ONNX Runtime itself could not be loaded or started; the files
//   are not at fault;
// - unavailable: a passing failure (a read error, out of memory, a missing
//   file); the files may be fine and are kept;
// - invalid: the files are not a model this program can use; they are
//   deleted so the next attempt fetches them again.
enum class ModelError { runtime, unavailable, invalid };

struct ModelFailure {
  ModelError kind;
  std::string message;
};

class PunctuationModel;

// The library: QUILLMARSH_ORT_DYLIB when set, then the resource folder, then
// the executable's folder; the first that is a regular file, as an absolute
// path.
std::optional<std::filesystem::path> find_onnxruntime_dll(const std::optional<std::filesystem::path>& resource_folder);

// Keeps the runtime's telemetry client from ever starting: otherwise it
// looks up its collector's host on the internet, uploads facts about the
// device and keeps a device id and an event database outside our folders.
// The runtime reads ORT_DISABLE_TELEMETRY when its environment is created;
// it is set for this process only. Call it before other threads start
// (starting the runtime calls it too).
void turn_off_onnx_runtime_telemetry();

// Loads the library and starts the runtime once per process; every later
// call gets the first call's result, whatever its path.
std::expected<void, std::string> init_onnx_runtime(const std::filesystem::path& library);

std::expected<std::shared_ptr<const PunctuationModel>, ModelFailure> load_punctuation_model(
    const std::filesystem::path& folder, const std::filesystem::path& library, int intra_op_threads,
    const LabelBiases& biases);

// The load as the background task runs it: fixed settings, a log line on
// success, and invalid model files deleted.
std::expected<std::shared_ptr<const PunctuationModel>, std::string> load_punctuation_model_blocking(
    const std::filesystem::path& folder, const std::filesystem::path& library);

std::expected<std::string, std::string> punctuate(const PunctuationModel& model, std::string_view text);

// The windows a text of words with these token budgets is cut into: the
// words [start, end) go to the model, whose labels for [keep_start,
// keep_end) are used.
struct PunctuationWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t keep_start = 0;
  std::size_t keep_end = 0;
  bool operator==(const PunctuationWindow&) const = default;
};
std::vector<PunctuationWindow> punctuation_windows(const std::vector<std::size_t>& budgets);

}  // namespace qm
