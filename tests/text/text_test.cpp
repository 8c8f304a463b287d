/*
 * Tests the text state, which spells vocabulary words and punctuates with a model loaded on a
 * background task. Each test builds a Text through new_text_state with a recording event sink,
 * then calls ensure_punctuation_model or set_punctuation_enabled. It then waits on the recorded
 * "punctuation" payloads and the log file before it checks clean_up_text. The fixture points the
 * data folder, the model folder and the runtime library at per-test places through environment
 * variables, and only then calls init_data_folder and init_log, so that order must hold.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fixtures.hpp"
#include "log.hpp"
#include "platform/sim/recording_events.hpp"
#include "settings.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::RecordingEventSink;
using test::make_model_folder;
using test::read_file;
using test::TempDir;

// The expected "punctuation" payloads are compared byte for byte with the compact JSON the state
// emits, so key order and spacing matter.
constexpr const char* kLoading = R"({"state":"loading"})";
constexpr const char* kReady = R"({"state":"ready"})";
constexpr const char* kOff = R"({"state":"off"})";
constexpr const char* kUnsupported = R"({"state":"unsupported"})";

// Settings, the log and the model folder are process-wide: every test runs
// in its own process with its own data folder.
class TextState : public ::testing::Test {
 protected:
  // The environment variables are set first so that init_data_folder, init_log and the model
  // lookup read this test's temporary folder. The vocabulary is loaded last, from that same
  // folder.
  void SetUp() override {
    ::setenv("QUILLMARSH_DATA_DIR", dir.path().c_str(), 1);
    ::setenv("QUILLMARSH_PUNCT_DIR", model_folder().c_str(), 1);
    ::setenv("QUILLMARSH_ORT_DYLIB", test::onnx_runtime_library().c_str(), 1);
    init_data_folder();
    init_log(dir / "logs");
    vocabulary = load_vocabulary(dir / "vocabulary.json");
  }

  fs::path model_folder() const { return dir / "Models/punctuation"; }
  // Every call builds a new Text on the fixture's one sink, so statuses from several Text objects
  // pile up in a single list.
  std::shared_ptr<Text> make_text() { return new_text_state(events, vocabulary, std::nullopt); }
  std::vector<std::string> statuses() const { return events.payloads("punctuation"); }

  // Waits until the model task has ended with the status `last`.
  bool task_ends_with(Text& text, const std::string& last) {
    // The model task runs on another thread. The condition needs both the expected last payload
    // and a cleared loading flag before it counts the task as ended.
    const bool ended = events.wait_until(
        [&](const auto& all) { return !all.empty() && all.back().payload == last && !text.loading; }, 10s);
    return ended;
  }

  // Waits until the log file holds `needle` (the "log" thread writes it).
  bool logged(const std::string& needle) const {
    // Polls 500 times, 10 ms apart, which is about five seconds, because a separate thread writes
    // the log file.
    for (int i = 0; i < 500; ++i) {
      if (read_file(dir / "logs/quillmarsh.log").find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir;
  RecordingEventSink events;
  std::shared_ptr<Vocabulary> vocabulary;
};

// A failed status carries a message, a downloading status carries done and total, and off carries
// only its state.
TEST(PunctuationStatusJson, HasTheFrontEndsShape) {
  using S = PunctuationStatus;
  EXPECT_EQ(json::dump_compact(punctuation_status_to_json(S::off())), kOff);
  EXPECT_EQ(json::dump_compact(punctuation_status_to_json(S::downloading(5, 200))),
            R"({"state":"downloading","done":5,"total":200})");
  EXPECT_EQ(json::dump_compact(punctuation_status_to_json(S::failed("It broke."))),
            R"({"state":"failed","message":"It broke."})");
}

// A fresh Text reports loading or off from the saved setting without emitting anything. Only
// ensure_punctuation_model emits, and with the setting off it reports off without starting a load.
TEST_F(TextState, StartsLoadingOrOffWithoutEmittingAndStaysOffWhileSwitchedOff) {
  EXPECT_EQ(get_punctuation_status(*make_text()), PunctuationStatus::loading());
  ASSERT_TRUE(save_punctuation_setting(false));
  EXPECT_EQ(get_punctuation_status(*make_text()), PunctuationStatus::off());
  EXPECT_TRUE(statuses().empty());
  ensure_punctuation_model(make_text());
  EXPECT_EQ(statuses(), std::vector<std::string>{kOff});
}

// With the runtime path on a missing file, each call reports unsupported at once and leaves
// loading false. clean_up_text then returns the words unchanged.
TEST_F(TextState, WithoutTheLibraryPunctuationIsUnsupportedEveryTime) {
  ::setenv("QUILLMARSH_ORT_DYLIB", (dir / "missing.so").c_str(), 1);
  auto text = make_text();
  ensure_punctuation_model(text);
  ensure_punctuation_model(text);  // as "Try again" does
  EXPECT_EQ(statuses(), (std::vector<std::string>{kUnsupported, kUnsupported}));
  EXPECT_TRUE(logged("[text] punctuation is not available: libonnxruntime.so.1 is missing from the installation"));
  EXPECT_FALSE(text->loading);
  EXPECT_EQ(clean_up_text(*text, "hello world wow"), "hello world wow");
}

TEST_F(TextState, LoadsTheModelOnceAndPunctuatesThreeWordsOrMore) {
  make_model_folder(model_folder());
  ASSERT_TRUE(add_vocabulary_word(*vocabulary, "World"));
  auto text = make_text();
  ensure_punctuation_model(text);
  ensure_punctuation_model(text);  // while the task runs (or after it): no second load
  ASSERT_TRUE(task_ends_with(*text, kReady)) << ::testing::PrintToString(statuses());
  EXPECT_EQ(std::ranges::count(statuses(), std::string(kLoading)), 1);
  EXPECT_TRUE(logged("[text] punctuation model loaded in "));

  // A loaded model only reports "ready" again.
  const auto before = statuses().size();
  // Once the model is loaded, a further call emits only a single ready status.
  ensure_punctuation_model(text);
  const auto after = statuses();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
            std::vector<std::string>{kReady});

  // With fewer than three words only the vocabulary applies. From three words on, the model adds
  // marks, and the doubled space and the newline come out as single spaces.
  EXPECT_EQ(clean_up_text(*text, "hello world"), "hello World");  // two words: spelling only
  EXPECT_EQ(clean_up_text(*text, "hello  world\nwow"), "hello\u060c World. wow.");
  EXPECT_TRUE(logged("[text] punctuation took "));
}

// A model lacking an input_ids input fails with that sentence. Its files are removed from the
// folder, and loading is cleared so that a later call starts over.
TEST_F(TextState, ABadModelFailsWithItsSentenceAndCanBeRetried) {
  make_model_folder(model_folder(), "model-no-input-ids.onnx");
  auto text = make_text();
  ensure_punctuation_model(text);
  const std::string failed = R"({"state":"failed","message":"the punctuation model has no input_ids input"})";
  ASSERT_TRUE(task_ends_with(*text, failed)) << ::testing::PrintToString(statuses());
  EXPECT_EQ(statuses(), (std::vector<std::string>{kLoading, failed}));
  EXPECT_TRUE(logged("[text] punctuation model: the punctuation model has no input_ids input"));
  EXPECT_FALSE(fs::exists(model_folder() / "model.onnx"));
  EXPECT_FALSE(fs::exists(model_folder() / "tokenizer.json"));
  EXPECT_EQ(clean_up_text(*text, "hello world wow"), "hello world wow");

  // The loading flag is clear again: a retry starts a new attempt.
  make_model_folder(model_folder());
  ensure_punctuation_model(text);
  ASSERT_TRUE(task_ends_with(*text, kReady)) << ::testing::PrintToString(statuses());
}

TEST_F(TextState, AFailedRunKeepsTheSpelledText) {
  // The fixture model loads, but every run yields 20 values for 5 tokens, which is four per token,
  // so punctuation fails. The vocabulary spelling is still returned.
  make_model_folder(model_folder(), "model-four-labels.onnx");  // loads, but every run fails
  ASSERT_TRUE(add_vocabulary_word(*vocabulary, "GitHub"));
  auto text = make_text();
  ensure_punctuation_model(text);
  ASSERT_TRUE(task_ends_with(*text, kReady)) << ::testing::PrintToString(statuses());
  EXPECT_EQ(clean_up_text(*text, "i use github"), "i use GitHub");
  EXPECT_TRUE(logged("[text] punctuation failed: unexpected output size 20 for 5 tokens"));
}

// A file that is not a runtime library fails the load with a message naming the path. Unlike a bad
// model, this failure leaves model.onnx and tokenizer.json in place.
TEST_F(TextState, AForeignRuntimeLibraryFailsAndLeavesTheModelFiles) {
  make_model_folder(model_folder());
  ::setenv("QUILLMARSH_ORT_DYLIB", "/etc/hostname", 1);
  auto text = make_text();
  ensure_punctuation_model(text);
  // Two payloads are expected: loading, then the failure.
  ASSERT_TRUE(events.wait_until([&](const auto& all) { return !text->loading && all.size() == 2; }, 10s));
  const auto status = get_punctuation_status(*text);
  EXPECT_EQ(status.state, PunctuationStatus::State::failed);
  EXPECT_TRUE(status.message.starts_with("ONNX Runtime could not be loaded from /etc/hostname: ")) << status.message;
  EXPECT_TRUE(fs::exists(model_folder() / "model.onnx"));
  EXPECT_TRUE(fs::exists(model_folder() / "tokenizer.json"));
}

// Switches punctuation off the moment the model starts loading, as a user
// could while the load runs.
class SwitchOffWhileLoading final : public EventSink {
 public:
  // The setting is saved as off on the emitting thread the moment loading is reported, before the
  // load completes. Recording comes after that save, so the recorded order matches what was
  // emitted.
  void emit(std::string_view event, std::string payload) override {
    if (payload == kLoading) save_punctuation_setting(false);
    recorded.emit(event, std::move(payload));
  }
  RecordingEventSink recorded;
};

// When the load finishes with the setting off, it reports off but keeps the model. Switching back
// on then reports ready at once, without a second loading status.
TEST_F(TextState, SwitchingOffDuringTheLoadEndsOffWithTheModelKept) {
  make_model_folder(model_folder());
  SwitchOffWhileLoading sink;
  auto text = new_text_state(sink, vocabulary, std::nullopt);
  ensure_punctuation_model(text);
  ASSERT_TRUE(sink.recorded.wait_until(
      [&](const auto& all) { return !all.empty() && all.back().payload == kOff && !text->loading; }, 10s));
  EXPECT_EQ(sink.recorded.payloads("punctuation"), (std::vector<std::string>{kLoading, kOff}));
  EXPECT_EQ(clean_up_text(*text, "hello world wow"), "hello world wow");

  // Switched on again: ready at once, no second load.
  ASSERT_TRUE(set_punctuation_enabled(text, true));
  EXPECT_EQ(sink.recorded.payloads("punctuation"), (std::vector<std::string>{kLoading, kOff, kReady}));
  EXPECT_EQ(clean_up_text(*text, "hello world wow"), "hello\u060c world. wow.");
}

TEST_F(TextState, SwitchingOffReportsOffEvenWhenTheSettingCannotBeSaved) {
  // A folder standing where the settings temporary file goes makes the save fail.
  // set_punctuation_enabled returns false, yet it still emits off, and the vocabulary keeps
  // working.
  fs::create_directories(dir / "settings.tmp/blocker");  // the save's temporary file cannot be written
  auto text = make_text();
  auto saved = set_punctuation_enabled(text, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(statuses(), std::vector<std::string>{kOff});
  // With punctuation off the vocabulary still applies.
  ASSERT_TRUE(add_vocabulary_word(*vocabulary, "GitHub"));
  EXPECT_EQ(clean_up_text(*text, "i use github daily"), "i use GitHub daily");
}

}  // namespace
}  // namespace qm
