/*
 * Adds punctuation to transcribed text with a token-classification model run through ONNX Runtime,
 * which is loaded from a shared library at run time and reached through its function table. The
 * runtime is started once per process and kept. load_punctuation_model checks the tokenizer and
 * the session's input and output names and wraps them in a PunctuationModel that owns the session.
 * punctuate splits text at white space and tokenizes each word. It cuts the word list into
 * overlapping windows by piece count, labels each window with one locked model run, keeps each
 * word's label from one window, and rejoins the words with their marks.
 */
#include "punctuation/mod.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "log.hpp"
#include "process_environment.hpp"
#include "punctuation/tokenizer.hpp"
#include "unicode.hpp"

namespace qm {
namespace fs = std::filesystem;

// --- The part of ONNX Runtime's C interface this module uses ----------------
// Declared here rather than taken from the runtime's headers: the library is
// loaded at run time, and its function table only ever grows at the end, so
// the positions below stay valid for every later version.
namespace {

// Opaque runtime handles, only ever used through pointers.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;

// The entry point the library exports: GetApi hands out the function table for one interface
// version, and a null table is read as that version not being offered.
struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

constexpr std::uint32_t kOrtApiVersion = 22;
constexpr int kLoggingLevelFatal = 4;  // keeps the runtime's own lines off standard error
constexpr int kGraphOptimizationAll = 99;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kArenaAllocator = 1;
constexpr int kDefaultMemory = 0;

// Error codes of a status.
enum OrtErrorCode : int {
  kOrtOk = 0,
  kOrtFail = 1,
  kOrtInvalidArgument = 2,
  kOrtNoSuchFile = 3,
  kOrtNoModel = 4,
  kOrtEngineError = 5,
  kOrtRuntimeException = 6,
  kOrtInvalidProtobuf = 7,
  kOrtModelLoaded = 8,
  kOrtNotImplemented = 9,
  kOrtInvalidGraph = 10,
};

// Typed slots for the table entries this module calls. functions_from fills them by position, so a
// slot's type must match the entry at its index, since nothing checks it.
struct OrtFunctions {
  OrtErrorCode (*GetErrorCode)(const OrtStatus*);
  const char* (*GetErrorMessage)(const OrtStatus*);
  OrtStatus* (*CreateEnv)(int logging_level, const char* log_id, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out);
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs,
                    std::size_t input_count, const char* const* output_names, std::size_t output_count,
                    OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int threads);
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int threads);
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t* out);
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);
  OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, std::size_t bytes,
                                               const std::int64_t* shape, std::size_t shape_length, int element_type,
                                               OrtValue** out);
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int memory_type, OrtMemoryInfo** out);
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* pointer);
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);
};

// Reads the entry at `index` of the table and casts it to the slot's function type.
template <class Function>
void take(const void* const* table, std::size_t index, Function& slot) {
  slot = reinterpret_cast<Function>(const_cast<void*>(table[index]));
}

// Every slot is filled from a fixed position in the table that GetApi returned; entries at other
// positions are never read.
OrtFunctions functions_from(const void* api) {
  const auto* table = static_cast<const void* const*>(api);
  OrtFunctions f{};
  take(table, 1, f.GetErrorCode);
  take(table, 2, f.GetErrorMessage);
  take(table, 3, f.CreateEnv);
  take(table, 7, f.CreateSession);
  take(table, 9, f.Run);
  take(table, 10, f.CreateSessionOptions);
  take(table, 23, f.SetSessionGraphOptimizationLevel);
  take(table, 24, f.SetIntraOpNumThreads);
  take(table, 25, f.SetInterOpNumThreads);
  take(table, 30, f.SessionGetInputCount);
  take(table, 31, f.SessionGetOutputCount);
  take(table, 36, f.SessionGetInputName);
  take(table, 37, f.SessionGetOutputName);
  take(table, 49, f.CreateTensorWithDataAsOrtValue);
  take(table, 51, f.GetTensorMutableData);
  take(table, 60, f.GetTensorElementType);
  take(table, 64, f.GetTensorShapeElementCount);
  take(table, 65, f.GetTensorTypeAndShape);
  take(table, 69, f.CreateCpuMemoryInfo);
  take(table, 76, f.AllocatorFree);
  take(table, 78, f.GetAllocatorWithDefaultOptions);
  take(table, 93, f.ReleaseStatus);
  take(table, 94, f.ReleaseMemoryInfo);
  take(table, 95, f.ReleaseSession);
  take(table, 96, f.ReleaseValue);
  take(table, 99, f.ReleaseTensorTypeAndShapeInfo);
  take(table, 100, f.ReleaseSessionOptions);
  return f;
}

// The started runtime: the library stays loaded and the environment lives
// until the process ends.
struct OrtRuntime {
  OrtFunctions api;
  // Created once by CreateEnv; every session is created in it.
  OrtEnv* env = nullptr;
  // The CPU memory description that every input tensor is created with.
  OrtMemoryInfo* cpu_memory = nullptr;
};

// Guards the single start; runtime_result keeps its outcome, success or error, for every later
// caller.
std::once_flag runtime_once;
std::expected<OrtRuntime*, std::string> runtime_result = std::unexpected("ONNX Runtime was not started");

// A status's code and message, copied out so that the status itself can be released at once.
struct StatusError {
  OrtErrorCode code;
  std::string message;
};

// Takes ownership of a status: none when it reports success.
std::optional<StatusError> check(const OrtFunctions& api, OrtStatus* status) {
  // A null status means success, and there is nothing to release.
  if (!status) return std::nullopt;
  // The message is copied into a std::string before the status it belongs to is released.
  StatusError error{api.GetErrorCode(status), api.GetErrorMessage(status)};
  api.ReleaseStatus(status);
  return error;
}

// Loads the library, fetches the interface table for kOrtApiVersion, and creates the environment
// and the CPU memory info. Each failure comes back as a sentence naming the library path.
std::expected<OrtRuntime*, std::string> start_runtime(const fs::path& library) {
  // Done first, before the library is loaded or any environment is created.
  turn_off_onnx_runtime_telemetry();
  ::dlerror();
  // RTLD_NOW resolves every symbol now, so a library with unresolved dependencies fails here
  // rather than at a later call. RTLD_LOCAL keeps its symbols out of the global namespace for
  // later loads.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto not_loaded = [&](std::string_view why) {
    return std::unexpected(fmt::format("ONNX Runtime could not be loaded from {}: {}", library.string(), why));
  };
  if (!handle) {
    const char* why = ::dlerror();
    return not_loaded(why ? why : "unknown error");
  }
  auto get_api_base = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_api_base) return not_loaded("it has no OrtGetApiBase");
  const OrtApiBase* base = get_api_base();
  const void* api = base ? base->GetApi(kOrtApiVersion) : nullptr;
  if (!api) return not_loaded(fmt::format("it does not offer version {} of its interface", kOrtApiVersion));

  // Held by a unique_ptr until every step has worked, so an early return frees the struct; on
  // success it is released and never freed.
  auto runtime = std::make_unique<OrtRuntime>();
  runtime->api = functions_from(api);
  if (auto error = check(runtime->api, runtime->api.CreateEnv(kLoggingLevelFatal, "quillmarsh", &runtime->env)))
    return std::unexpected(fmt::format("ONNX Runtime could not start: {}", error->message));
  if (auto error = check(runtime->api,
                         runtime->api.CreateCpuMemoryInfo(kArenaAllocator, kDefaultMemory, &runtime->cpu_memory)))
    return std::unexpected(fmt::format("ONNX Runtime could not start: {}", error->message));
  return runtime.release();
}

// Only the first call's library path is ever used. Later calls, whatever path they pass, get that
// first outcome, a failure included, without trying again.
std::expected<OrtRuntime*, std::string> started_runtime(const fs::path& library) {
  std::call_once(runtime_once, [&] { runtime_result = start_runtime(library); });
  return runtime_result;
}

// The folder of this program's executable, read through the /proc/self/exe link; none when the
// link can't be read.
std::optional<fs::path> executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

// False for an empty path and on any error; a symbolic link counts when its target is a regular
// file.
bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// A session's input or output names.
std::expected<std::vector<std::string>, std::string> session_names(const OrtFunctions& api, const OrtSession* session,
                                                                   bool inputs) {
  // Names come from the runtime's default allocator; each one is copied into a std::string and
  // then freed with that same allocator. `inputs` picks the input or output version of each call.
  OrtAllocator* allocator = nullptr;
  if (auto error = check(api, api.GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(error->message);
  std::size_t count = 0;
  auto counted = inputs ? api.SessionGetInputCount(session, &count) : api.SessionGetOutputCount(session, &count);
  if (auto error = check(api, counted)) return std::unexpected(error->message);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    auto named = inputs ? api.SessionGetInputName(session, i, allocator, &name)
                        : api.SessionGetOutputName(session, i, allocator, &name);
    if (auto error = check(api, named)) return std::unexpected(error->message);
    names.emplace_back(name);
    // The free's own status is checked only so that it gets released.
    check(api, api.AllocatorFree(allocator, name));
  }
  return names;
}

// Whether the runtime refused the model file itself (as opposed to failing
// to read it or running out of memory).
bool model_is_at_fault(OrtErrorCode code) {
  // Any other code, a missing file or a generic or engine failure among them, counts as a reading
  // or passing failure, not as a bad model.
  return code == kOrtInvalidArgument || code == kOrtNoModel || code == kOrtInvalidProtobuf ||
         code == kOrtNotImplemented || code == kOrtInvalidGraph;
}

// Whether the word's last character is already a mark, in which case punctuate adds none. The word
// must not be empty.
bool ends_in_mark(std::u32string_view word) {
  switch (word.back()) {
    case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case U'\u060C': case U'\u061B': case U'\u061F': case U'\u2026':
      return true;
    default:
      return false;
  }
}

// Word pieces one window may hold after its first word, the overlap between neighbouring windows
// counted in words, and the most positions one run gets, the two special tokens included.
constexpr std::size_t kWindowBudget = 256;
constexpr std::size_t kWindowOverlap = 24;
constexpr std::size_t kMaxPositions = 512;

}  // namespace

// Owns one session, which its destructor releases, together with the tokenizer it needs. It refers
// to the process-wide runtime, which is never freed, so that reference stays valid. It cannot be
// copied, since two copies would release the same session.
class PunctuationModel {
 public:
  PunctuationModel(WordPieceTokenizer tokenizer, const OrtRuntime& runtime, OrtSession* session, LabelBiases biases,
                   bool has_token_type_ids)
      : tokenizer_(std::move(tokenizer)),
        runtime_(runtime),
        session_(session),
        biases_(biases),
        has_token_type_ids_(has_token_type_ids) {}
  ~PunctuationModel() { runtime_.api.ReleaseSession(session_); }
  PunctuationModel(const PunctuationModel&) = delete;
  PunctuationModel& operator=(const PunctuationModel&) = delete;

  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }

  // Labels of the words of one window, each the best of its first position.
  std::expected<std::vector<std::size_t>, std::string> label_window(
      const std::vector<std::vector<std::int64_t>>& word_ids) const;

 private:
  WordPieceTokenizer tokenizer_;
  const OrtRuntime& runtime_;
  OrtSession* session_;
  mutable std::mutex session_mutex_;  // one run at a time
  LabelBiases biases_;
  // Whether the model takes a third input; when set, an all-zero token_type_ids tensor is passed
  // with every run.
  bool has_token_type_ids_;
};

// Lays out the words' pieces as one sequence between cls_id and sep_id, with word_of giving each
// position's word (-1 for the two specials). It then runs the model once and reads one row of
// kPunctuationLabels logits per position.
std::expected<std::vector<std::size_t>, std::string> PunctuationModel::label_window(
    const std::vector<std::vector<std::int64_t>>& word_ids) const {
  const OrtFunctions& api = runtime_.api;
  std::vector<std::int64_t> ids{tokenizer_.cls_id};
  std::vector<std::ptrdiff_t> word_of{-1};
  for (std::size_t w = 0; w < word_ids.size(); ++w) {
    ids.insert(ids.end(), word_ids[w].begin(), word_ids[w].end());
    word_of.insert(word_of.end(), word_ids[w].size(), static_cast<std::ptrdiff_t>(w));
  }
  ids.push_back(tokenizer_.sep_id);
  word_of.push_back(-1);
  // Only a window whose first word alone has more than kMaxPositions - 2 pieces can pass the
  // limit, since punctuation_windows adds later words only within kWindowBudget. The cut then
  // drops sep_id and the word's trailing pieces.
  if (ids.size() > kMaxPositions) {
    ids.resize(kMaxPositions);
    word_of.resize(kMaxPositions);
  }
  const std::size_t n = ids.size();
  // Every position is attended to, and all positions belong to segment 0.
  std::vector<std::int64_t> mask(n, 1);
  std::vector<std::int64_t> types(n, 0);
  // Shape [1, n]: a batch holding one sequence.
  const std::int64_t shape[2] = {1, static_cast<std::int64_t>(n)};

  // Every value made here is released when this function returns.
  std::vector<OrtValue*> values;
  // Declared after ids, mask and types, so the tensors made over their buffers are released before
  // those vectors are destroyed. It also releases the output pushed below.
  struct Release {
    const OrtFunctions& api;
    std::vector<OrtValue*>& values;
    ~Release() {
      for (OrtValue* v : values) api.ReleaseValue(v);
    }
  } release{api, values};

  // names and buffers stay index-aligned, which gives Run its inputs in this order.
  std::vector<const char*> names{"input_ids", "attention_mask"};
  std::vector<std::vector<std::int64_t>*> buffers{&ids, &mask};
  if (has_token_type_ids_) {
    names.push_back("token_type_ids");
    buffers.push_back(&types);
  }
  for (auto* buffer : buffers) {
    OrtValue* value = nullptr;
    // The tensor is created over the vector's own buffer of n int64 values, with the shared CPU
    // memory info.
    if (auto error = check(api, api.CreateTensorWithDataAsOrtValue(runtime_.cpu_memory, buffer->data(),
                                                                   n * sizeof(std::int64_t), shape, 2,
                                                                   kElementInt64, &value)))
      return std::unexpected(error->message);
    values.push_back(value);
  }

  std::vector<float> logits;
  {
    std::lock_guard lock(session_mutex_);
    const char* output_name = "logits";
    OrtValue* output = nullptr;
    // Asks for the logits output alone.
    if (auto error = check(api, api.Run(session_, nullptr, names.data(), values.data(), values.size(), &output_name,
                                        1, &output)))
      return std::unexpected(fmt::format("punctuation failed: {}", error->message));
    // Pushed at once, so Release frees it on every later return.
    values.push_back(output);
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto error = check(api, api.GetTensorTypeAndShape(output, &info))) return std::unexpected(error->message);
    int element_type = 0;
    std::size_t count = 0;
    // A failed element-type query skips the count query. Either error is returned only after info
    // has been released.
    auto typed = check(api, api.GetTensorElementType(info, &element_type));
    auto counted = typed ? typed : check(api, api.GetTensorShapeElementCount(info, &count));
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (counted) return std::unexpected(counted->message);
    if (element_type != kElementFloat)
      return std::unexpected(fmt::format("the model's logits are of element type {}, not 32-bit floats", element_type));
    // The row of position p starts at p * kPunctuationLabels.
    if (count != n * kPunctuationLabels)
      return std::unexpected(fmt::format("unexpected output size {} for {} tokens", count, n));
    void* data = nullptr;
    if (auto error = check(api, api.GetTensorMutableData(output, &data))) return std::unexpected(error->message);
    const auto* floats = static_cast<const float*>(data);
    logits.assign(floats, floats + count);
  }

  std::vector<std::size_t> labels(word_ids.size(), 0);
  std::vector<bool> seen(word_ids.size(), false);
  // Specials (word_of -1) and a word's later pieces are skipped. A word with no pieces has no
  // position and keeps label 0.
  for (std::size_t p = 0; p < n; ++p) {
    if (word_of[p] < 0 || seen[static_cast<std::size_t>(word_of[p])]) continue;
    const auto w = static_cast<std::size_t>(word_of[p]);
    seen[w] = true;
    std::size_t best = 0;
    // Each score is the logit plus that label's bias, and with strict > a tie keeps the lower
    // label. For example, logits 1.0 and 2.0 with biases 0.5 and -0.5 both score 1.5, and label 0
    // wins.
    float best_score = logits[p * kPunctuationLabels] + biases_[0];
    for (std::size_t k = 1; k < kPunctuationLabels; ++k) {
      const float score = logits[p * kPunctuationLabels + k] + biases_[k];
      if (score > best_score) best = k, best_score = score;
    }
    labels[w] = best;
  }
  return labels;
}

// Tries QUILLMARSH_ORT_DYLIB, then the resource folder, then the executable's folder, and the
// first regular file found wins. A variable that is set but empty is skipped, because empty paths
// are refused.
std::optional<fs::path> find_onnxruntime_dll(const std::optional<fs::path>& resource_folder) {
  std::vector<fs::path> candidates;
  if (const char* configured = std::getenv("QUILLMARSH_ORT_DYLIB")) candidates.emplace_back(configured);
  if (resource_folder) candidates.push_back(*resource_folder / kOnnxRuntimeLibraryName);
  if (auto folder = executable_folder()) candidates.push_back(*folder / kOnnxRuntimeLibraryName);
  for (const auto& candidate : candidates) {
    // Loaded by absolute path only, so the loader never searches for it.
    if (is_existing_file(candidate)) return fs::absolute(candidate);
  }
  return std::nullopt;
}

// Leaves the variable alone when it is already "1". Otherwise it is set for this process only, so
// programs it starts still see the user's value.
void turn_off_onnx_runtime_telemetry() {
  constexpr const char* kSwitch = "ORT_DISABLE_TELEMETRY";
  const char* value = std::getenv(kSwitch);
  if (!value || std::string_view(value) != "1") set_for_this_process_only(kSwitch, "1");
}

// Starts the runtime, or gets the first start's outcome, and keeps only success or the error.
std::expected<void, std::string> init_onnx_runtime(const fs::path& library) {
  auto runtime = started_runtime(library);
  if (!runtime) return std::unexpected(runtime.error());
  return {};
}

// Failures are sorted by kind. A tokenizer reported invalid, a model the runtime refuses or a
// missing input_ids or logits name is invalid. A runtime that does not start is runtime, and
// anything else is unavailable.
std::expected<std::shared_ptr<const PunctuationModel>, ModelFailure> load_punctuation_model(
    const fs::path& folder, const fs::path& library, int intra_op_threads, const LabelBiases& biases) {
  auto tokenizer = load_tokenizer(folder / "tokenizer.json");
  if (!tokenizer) {
    const auto kind =
        tokenizer.error().kind == TokenizerError::invalid ? ModelError::invalid : ModelError::unavailable;
    return std::unexpected(ModelFailure{kind, std::move(tokenizer.error().message)});
  }
  auto runtime = started_runtime(library);
  if (!runtime) return std::unexpected(ModelFailure{ModelError::runtime, runtime.error()});
  const OrtFunctions& api = (*runtime)->api;

  auto not_loaded = [](const StatusError& error) {
    return std::unexpected(ModelFailure{model_is_at_fault(error.code) ? ModelError::invalid : ModelError::unavailable,
                                        fmt::format("the punctuation model could not be loaded: {}", error.message)});
  };
  OrtSessionOptions* options = nullptr;
  if (auto error = check(api, api.CreateSessionOptions(&options))) return not_loaded(*error);
  // From here on the options are released on every return.
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options_owner(options, api.ReleaseSessionOptions);
  OrtSession* session = nullptr;
  // The steps run in order and stop at the first error, which not_loaded then sorts with
  // model_is_at_fault; inter-op work is held to one thread.
  std::optional<StatusError> error = check(api, api.SetIntraOpNumThreads(options, intra_op_threads));
  if (!error) error = check(api, api.SetInterOpNumThreads(options, 1));
  if (!error) error = check(api, api.SetSessionGraphOptimizationLevel(options, kGraphOptimizationAll));
  if (!error) error = check(api, api.CreateSession((*runtime)->env, (folder / "model.onnx").c_str(), options, &session));
  if (error) return not_loaded(*error);
  // Releases the session if a check below fails; on success, ownership passes to the
  // PunctuationModel.
  std::unique_ptr<OrtSession, void (*)(OrtSession*)> session_owner(session, api.ReleaseSession);

  auto inputs = session_names(api, session, true);
  // When reading the input names failed, outputs copies that error, so one check covers both.
  auto outputs = inputs ? session_names(api, session, false) : inputs;
  if (!outputs)
    return std::unexpected(ModelFailure{ModelError::unavailable,
                                        fmt::format("the punctuation model could not be loaded: {}", outputs.error())});
  if (std::ranges::find(*inputs, "input_ids") == inputs->end())
    return std::unexpected(ModelFailure{ModelError::invalid, "the punctuation model has no input_ids input"});
  if (std::ranges::find(*outputs, "logits") == outputs->end())
    return std::unexpected(ModelFailure{ModelError::invalid, "the punctuation model has no logits output"});
  // token_type_ids is optional: a model without it gets two inputs per run.
  const bool has_token_type_ids = std::ranges::find(*inputs, "token_type_ids") != inputs->end();
  return std::make_shared<const PunctuationModel>(std::move(*tokenizer), **runtime, session_owner.release(), biases,
                                                  has_token_type_ids);
}

// Loads with two intra-op threads and kLabelBiases, and logs how long a load that worked took.
std::expected<std::shared_ptr<const PunctuationModel>, std::string> load_punctuation_model_blocking(
    const fs::path& folder, const fs::path& library) {
  const auto started = std::chrono::steady_clock::now();
  auto model = load_punctuation_model(folder, library, 2, kLabelBiases);
  if (model) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log_message(fmt::format("[text] punctuation model loaded in {} ms", ms.count()));
    return std::move(*model);
  }
  // Only files the model cannot use are deleted (and so fetched again): a
  // runtime failure or a passing one (a read error, memory) must not cost
  // the user a new download.
  if (model.error().kind == ModelError::invalid) {
    std::error_code ignored;
    fs::remove(folder / "model.onnx", ignored);
    fs::remove(folder / "tokenizer.json", ignored);
  }
  return std::unexpected(std::move(model.error().message));
}

// Greedily packs words into windows of at most kWindowBudget pieces; a larger first word still
// gets a window to itself. The next window starts kWindowOverlap words before the end, and
// neighbours split their shared words at the middle into keep ranges. For example, 600 one-piece
// words give windows [0,256), [232,488) and [464,600) with middles 244 and 476. They therefore
// keep [0,244), [244,476) and [476,600).
std::vector<PunctuationWindow> punctuation_windows(const std::vector<std::size_t>& budgets) {
  std::vector<PunctuationWindow> windows;
  std::size_t start = 0;
  while (start < budgets.size()) {
    std::size_t end = start + 1;
    std::size_t used = budgets[start];
    while (end < budgets.size() && used + budgets[end] <= kWindowBudget) used += budgets[end++];
    windows.push_back({start, end, 0, end});
    // The loop ends with the window that reaches the last word, so the last window always ends at
    // budgets.size().
    if (end == budgets.size()) break;
    // start + 1 ensures progress when a window holds kWindowOverlap words or fewer, such as one
    // oversized word.
    start = std::max(end > kWindowOverlap ? end - kWindowOverlap : 0, start + 1);
  }
  for (std::size_t i = 1; i < windows.size(); ++i) {
    // Neighbouring keep ranges meet at this middle, so they follow one another without gap or
    // overlap.
    const std::size_t middle = (windows[i].start + windows[i - 1].end) / 2;
    windows[i].keep_start = middle;
    windows[i - 1].keep_end = middle;
  }
  return windows;
}

std::expected<std::string, std::string> punctuate(const PunctuationModel& model, std::string_view text) {
  const std::u32string chars = unicode::decode_utf8(text);
  const auto words = unicode::split_white_space(chars);
  // Empty or all-white-space text gives an empty string.
  if (words.empty()) return std::string();

  std::vector<std::vector<std::int64_t>> ids;
  std::vector<std::size_t> budgets;
  ids.reserve(words.size());
  budgets.reserve(words.size());
  for (auto word : words) {
    ids.push_back(tokenize_word(model.tokenizer(), word));
    // Counted as at least one piece, so a word without pieces still takes room in a window.
    budgets.push_back(std::max<std::size_t>(ids.back().size(), 1));
  }

  std::vector<std::size_t> labels(words.size(), 0);
  // Windows run one after another; each fills only its keep range, indexed relative to
  // window.start.
  for (const auto& window : punctuation_windows(budgets)) {
    const std::vector<std::vector<std::int64_t>> window_ids(ids.begin() + static_cast<std::ptrdiff_t>(window.start),
                                                            ids.begin() + static_cast<std::ptrdiff_t>(window.end));
    auto window_labels = model.label_window(window_ids);
    // The first failing window fails the whole text, and no partial result is returned.
    if (!window_labels) return std::unexpected(std::move(window_labels.error()));
    for (std::size_t w = window.keep_start; w < window.keep_end; ++w) labels[w] = (*window_labels)[w - window.start];
  }

  // White space is normalised: the words are rejoined with single spaces.
  std::string out;
  out.reserve(text.size() + words.size());
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) out.push_back(' ');
    out += unicode::encode_utf8(words[w]);
    // Label 0 adds nothing; any other label appends kPunctuationMarks[label] unless the word
    // already ends in a mark.
    if (labels[w] != 0 && !ends_in_mark(words[w])) out += kPunctuationMarks[labels[w]];
  }
  return out;
}

}  // namespace qm
