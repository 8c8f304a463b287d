#include "punctuation/mod.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include "fixtures.hpp"
#include "process_environment.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::make_model_folder;
using test::onnx_runtime_library;
using test::TempDir;

// A model folder made from the fixtures, loaded with the real runtime.
class Punctuate : public ::testing::Test {
 protected:
  std::shared_ptr<const PunctuationModel> load(const std::string& model_file = "model.onnx") {
    make_model_folder(dir.path(), model_file);
    auto model = load_punctuation_model(dir.path(), onnx_runtime_library(), 2, kLabelBiases);
    EXPECT_TRUE(model) << model.error().message;
    return model ? *model : nullptr;
  }
  TempDir dir;
};

std::string repeat(const std::string& word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(PunctuationWindows, TileTheWordsWithOverlap) {
  const auto windows = punctuation_windows(std::vector<std::size_t>(300, 1));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], (PunctuationWindow{0, 256, 0, 244}));
  EXPECT_EQ(windows[1], (PunctuationWindow{232, 300, 244, 300}));

  EXPECT_EQ(punctuation_windows({}), std::vector<PunctuationWindow>{});
  EXPECT_EQ(punctuation_windows({3, 1}), (std::vector<PunctuationWindow>{{0, 2, 0, 2}}));
  // A word over the budget still gets a window of its own, and the next
  // window moves on by at least one word.
  EXPECT_EQ(punctuation_windows({300, 300, 1}),
            (std::vector<PunctuationWindow>{{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}}));
}

TEST_F(Punctuate, PutsTheDesignedMarksAfterTheirWords) {
  auto model = load();
  ASSERT_TRUE(model);
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"hello world", "hello\u060c world."},
      // White space of any kind becomes one space.
      {"hello\nworld   cafe", "hello\u060c world. cafe"},
      {"سلام چطوری مثال است", "سلام\u060c چطوری\u061f مثال: است."},
      // A word that already ends in a mark keeps it alone.
      {"wow! چطوری؟ hello,", "wow! چطوری؟ hello,"},
      // Ties go to the lower label; the comma's bias lifts it over a lead
      // of label 0 smaller than 0.5.
      {"tie near far", "tie. near\u060c far"},
      // Words without ids get no mark.
      {"\u200c hello", "\u200c hello\u060c"},
  };
  for (const auto& c : cases) {
    auto result = punctuate(*model, c.text);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

TEST_F(Punctuate, ThreeHundredWordsTakeTheirLabelsFromTheWindowThatKeepsThem) {
  auto model = load();
  ASSERT_TRUE(model);
  // "tile" is ":" before sequence position 100 and "." from there on. Words
  // 0-243 are decided by the first window (position = word + 1), words
  // 244-299 by the second (position = word - 231).
  std::string expected;
  for (int w = 0; w < 300; ++w) {
    const int position = w < 244 ? w + 1 : w - 231;
    expected += (w ? " tile" : "tile") + std::string(position < 100 ? ":" : ".");
  }
  auto result = punctuate(*model, repeat("tile", 300));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, expected);
}

TEST_F(Punctuate, AWordOfMoreThan512TokensIsCutAndStillAnswered) {
  auto model = load();
  ASSERT_TRUE(model);
  // "hello" and 600 one-token dashes make one word and one window of 602
  // positions; the fixture knows only 512 positions, so an uncut run fails.
  const std::string word = "hello" + std::string(600, '-');
  auto result = punctuate(*model, word);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, word + "\u060c");
}

TEST_F(Punctuate, ModelWithTokenTypeIdsGetsThem) {
  auto model = load("model-token-types.onnx");
  ASSERT_TRUE(model);
  auto result = punctuate(*model, "hello world wow");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "hello\u060c world. wow.");
}

TEST_F(Punctuate, WrongLabelCountFailsTheRunNotTheProcess) {
  auto model = load("model-four-labels.onnx");
  ASSERT_TRUE(model);
  auto result = punctuate(*model, "hello world");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unexpected output size 16 for 4 tokens");
}

TEST(LoadPunctuationModel, BadFilesAreRefusedAndDeletedOnlyWhenInvalid) {
  struct Case {
    std::string model, tokenizer;
    ModelError kind;
    std::string message;  // a prefix
  } cases[] = {
      {"model-no-input-ids.onnx", "tokenizer.json", ModelError::invalid, "the punctuation model has no input_ids input"},
      {"model-scores-output.onnx", "tokenizer.json", ModelError::invalid, "the punctuation model has no logits output"},
      {"model-garbage.onnx", "tokenizer.json", ModelError::invalid, "the punctuation model could not be loaded: "},
      {"model.onnx", "tokenizer-lowercase-false.json", ModelError::invalid,
       "tokenizer.json: unsupported normalizer or pre-tokenizer"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_model_folder(dir.path(), c.model, c.tokenizer);
    auto model = load_punctuation_model(dir.path(), onnx_runtime_library(), 2, kLabelBiases);
    ASSERT_FALSE(model) << c.model;
    EXPECT_EQ(model.error().kind, c.kind) << c.model;
    EXPECT_TRUE(model.error().message.starts_with(c.message)) << model.error().message;

    auto blocking = load_punctuation_model_blocking(dir.path(), onnx_runtime_library());
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error(), model.error().message);
    EXPECT_FALSE(fs::exists(dir / "model.onnx")) << c.model;
    EXPECT_FALSE(fs::exists(dir / "tokenizer.json")) << c.model;
  }
}

TEST(LoadPunctuationModel, PassingFailuresKeepTheFiles) {
  TempDir dir;
  make_model_folder(dir.path());
  // tokenizer.json cannot be read (a folder stands in its place).
  fs::remove(dir / "tokenizer.json");
  fs::create_directory(dir / "tokenizer.json");
  auto unreadable = load_punctuation_model_blocking(dir.path(), onnx_runtime_library());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), fmt::format("could not read {}: Is a directory", (dir / "tokenizer.json").string()));
  EXPECT_TRUE(fs::exists(dir / "model.onnx"));

  // model.onnx is missing: what is there stays.
  TempDir other;
  make_model_folder(other.path());
  fs::remove(other / "model.onnx");
  auto missing = load_punctuation_model(other.path(), onnx_runtime_library(), 2, kLabelBiases);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ModelError::unavailable) << missing.error().message;
  EXPECT_TRUE(fs::exists(other / "tokenizer.json"));
}

TEST(OnnxRuntime, AForeignLibraryFailsEveryLoadOfTheProcessAndKeepsTheFiles) {
  TempDir dir;
  make_model_folder(dir.path());
  auto first = load_punctuation_model_blocking(dir.path(), "/etc/hostname");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("ONNX Runtime could not be loaded from /etc/hostname: ")) << first.error();
  EXPECT_TRUE(fs::exists(dir / "model.onnx"));
  EXPECT_TRUE(fs::exists(dir / "tokenizer.json"));
  // The first start's result holds for the life of the process.
  auto second = load_punctuation_model_blocking(dir.path(), onnx_runtime_library());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(init_onnx_runtime(onnx_runtime_library()).error(), first.error());
}

// The runtime's telemetry client never starts: no device id, event
// database or session file in the cache or temporary folders, and the
// switch stays out of the environment of programs we start.
TEST(OnnxRuntime, StartsWithItsTelemetryOff) {
  TempDir dir;
  for (const char* folder : {"home", "cache", "tmp"}) fs::create_directories(dir / folder);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  ::unsetenv("ORT_DISABLE_TELEMETRY");
  make_model_folder(dir / "model");
  ASSERT_TRUE(load_punctuation_model(dir / "model", onnx_runtime_library(), 1, kLabelBiases));

  std::vector<std::string> written;
  for (const char* folder : {"home", "cache", "tmp"})
    for (const auto& entry : fs::recursive_directory_iterator(dir / folder)) written.push_back(entry.path().string());
  EXPECT_EQ(written, std::vector<std::string>{});
  for (const std::string& entry : environment_for_programs())
    EXPECT_FALSE(entry.starts_with("ORT_DISABLE_TELEMETRY=")) << entry;
}

TEST(OnnxRuntime, LibraryIsFoundInOrder) {
  TempDir dir;
  test::write_file(dir / "resources" / std::string(kOnnxRuntimeLibraryName), "stand-in");
  fs::create_directories(dir / "folder");

  ::setenv("QUILLMARSH_ORT_DYLIB", (dir / "nowhere.so").c_str(), 1);
  EXPECT_EQ(find_onnxruntime_dll(dir / "resources"), dir / "resources" / std::string(kOnnxRuntimeLibraryName));
  EXPECT_EQ(find_onnxruntime_dll(std::nullopt), std::nullopt);  // the test program's folder has none
  ::setenv("QUILLMARSH_ORT_DYLIB", (dir / "folder").c_str(), 1);  // a folder is no library
  EXPECT_EQ(find_onnxruntime_dll(std::nullopt), std::nullopt);

  ::setenv("QUILLMARSH_ORT_DYLIB", onnx_runtime_library().c_str(), 1);
  EXPECT_EQ(find_onnxruntime_dll(dir / "resources"), onnx_runtime_library());

  // A relative value is made absolute, so the loader never searches for it.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::setenv("QUILLMARSH_ORT_DYLIB", "resources/libonnxruntime.so.1", 1);
  EXPECT_EQ(find_onnxruntime_dll(std::nullopt), dir / "resources" / std::string(kOnnxRuntimeLibraryName));
}

}  // namespace
}  // namespace qm
