#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "download_support.hpp"
#include "log.hpp"
#include "model_download.hpp"
#include "platform/sim/recording_events.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "text/fixtures.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::RecordingEventSink;
using test::read_file;
using test::RecordedWaits;
using test::scenario_url;

constexpr const char* kLoading = R"({"state":"loading"})";
constexpr const char* kReady = R"({"state":"ready"})";
constexpr const char* kOff = R"({"state":"off"})";
constexpr const char* kDownloadStarts = R"({"state":"downloading","done":0,"total":0})";

// Settings, the log and the folders are process-wide: every test runs in its
// own process with its own data folder.
class ModelTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMARSH_DATA_DIR", dir.path().c_str(), 1);
    ::unsetenv("QUILLMARSH_PUNCT_DIR");
    ::setenv("QUILLMARSH_ORT_DYLIB", test::onnx_runtime_library().c_str(), 1);
    ::setenv("QUILLMARSH_MODELS_URL", standin.url("http", "127.0.0.1", "/").c_str(), 1);
    init_data_folder();
    init_log(dir / "logs");
    text = new_text_state(events, load_vocabulary(dir / "vocabulary.json"), std::nullopt);
  }

  fs::path folder() const { return dir / "Models/punctuation"; }
  std::vector<std::string> statuses() const { return events.payloads("punctuation"); }
  bool task_ends_with(const std::string& last) {
    return events.wait_until(
        [&](const auto& all) { return !all.empty() && all.back().payload == last && !text->loading; }, 20s);
  }
  bool logged(const std::string& needle) const {
    return test::eventually_contains(dir / "logs/quillmarsh.log", needle);
  }
  std::shared_ptr<const PunctuationModel> model() {
    std::shared_lock lock(text->model_mutex);
    return text->model;
  }

  test::TempDir dir;
  test::StandIn standin;
  RecordingEventSink events;
  std::shared_ptr<Text> text;
};

TEST_F(ModelTask, DownloadsFromNothingShowingEachStepThenPunctuates) {
  ensure_punctuation_model(text);
  ASSERT_TRUE(task_ends_with(kReady)) << ::testing::PrintToString(statuses());
  EXPECT_EQ(read_file(folder() / "model.onnx"), read_file(test::fixture("model.onnx")));
  EXPECT_EQ(read_file(folder() / "tokenizer.json"), read_file(test::fixture("tokenizer.json")));
  EXPECT_FALSE(fs::exists(folder() / ".staging"));

  // downloading 0 of 0, then rising whole percentages, loading, ready.
  const auto all = statuses();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all.front(), kDownloadStarts);
  EXPECT_EQ(all[all.size() - 2], kLoading);
  std::vector<std::uint64_t> percents;
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 2 < all.size(); ++i) {
    const auto status = json::parse(all[i]);
    ASSERT_TRUE(status && *status->find("state")->as_string() == "downloading") << all[i];
    total = *json::read_u64(*status->find("total"));
    percents.push_back(*json::read_u64(*status->find("done")) * 100 / total);
  }
  EXPECT_EQ(total, fs::file_size(folder() / "model.onnx") + fs::file_size(folder() / "tokenizer.json"));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100u);
  EXPECT_TRUE(std::ranges::adjacent_find(percents, std::greater_equal<>()) == percents.end())
      << ::testing::PrintToString(percents);
  EXPECT_TRUE(logged("[text] punctuation model downloaded in "));
  EXPECT_EQ(clean_up_text(*text, "hello  world\nwow"), "hello\u060c world. wow.");

  // The next start finds both files: no download.
  auto again = new_text_state(events, load_vocabulary(dir / "vocabulary.json"), std::nullopt);
  ensure_punctuation_model(again);
  ASSERT_TRUE(events.wait_until([&](const auto& recorded) { return !again->loading && recorded.size() == all.size() + 2; }, 20s));
  EXPECT_EQ(statuses().back(), kReady);
  EXPECT_EQ(statuses()[all.size()], kLoading);
}

TEST_F(ModelTask, SwitchingPunctuationOffDuringTheDownloadLetsItFinish) {
  ::setenv("QUILLMARSH_MODELS_URL", scenario_url(standin, "slow", "fixture").c_str(), 1);
  ensure_punctuation_model(text);
  ASSERT_TRUE(events.wait_until([](const auto& all) { return !all.empty(); }, 10s));
  EXPECT_EQ(statuses().front(), kDownloadStarts);
  ASSERT_TRUE(set_punctuation_enabled(text, false));
  ASSERT_TRUE(task_ends_with(kOff)) << ::testing::PrintToString(statuses());
  EXPECT_TRUE(model());
  EXPECT_EQ(std::ranges::count(statuses(), std::string(kLoading)), 1);
  EXPECT_TRUE(fs::exists(folder() / "model.onnx"));
}

TEST_F(ModelTask, AFailedDownloadKeepsTheModelThatWasThereAndSaysWhy) {
  test::make_model_folder(folder());
  ensure_punctuation_model(text);
  ASSERT_TRUE(task_ends_with(kReady));
  const auto loaded = model();
  ASSERT_TRUE(loaded);

  // The tokenizer is gone; the server fails every attempt at the model.
  fs::remove(folder() / "tokenizer.json");
  ::setenv("QUILLMARSH_MODELS_URL", scenario_url(standin, "500x6", "fixture").c_str(), 1);
  RecordedWaits waits;
  text->loading = true;
  punctuation_download_task(text, test::onnx_runtime_library(), {.client = {}, .wait = std::ref(waits)});
  const std::string message = "model.onnx: the model server answered 500 Internal Server Error";
  const std::string failed = R"({"state":"failed","message":")" + message + R"("})";
  ASSERT_TRUE(task_ends_with(failed)) << ::testing::PrintToString(statuses());
  EXPECT_EQ(waits.seconds(), (std::vector<int>{2, 4, 8, 16, 20}));
  EXPECT_TRUE(logged("[models] model.onnx attempt 6 failed: the model server answered 500 Internal Server Error"));
  EXPECT_TRUE(logged("[text] punctuation model: " + message));
  EXPECT_EQ(read_file(folder() / "model.onnx"), read_file(test::fixture("model.onnx")));
  EXPECT_EQ(model(), loaded);
  // From downloading straight to failed.
  EXPECT_EQ(std::ranges::count(statuses(), std::string(kLoading)), 1);
}

TEST_F(ModelTask, AnUnusableListFailsWithItsSentence) {
  ::setenv("QUILLMARSH_MODELS_URL", scenario_url(standin, "no-such-mode", "fixture").c_str(), 1);
  ensure_punctuation_model(text);
  const std::string failed = R"({"state":"failed","message":"the model server answered 404"})";
  ASSERT_TRUE(task_ends_with(failed)) << ::testing::PrintToString(statuses());
  EXPECT_EQ(statuses(), (std::vector<std::string>{kDownloadStarts, failed}));
  EXPECT_TRUE(logged("[text] punctuation model: the model server answered 404"));
  EXPECT_FALSE(fs::exists(folder() / ".staging"));
}

TEST_F(ModelTask, ARefusedRangeShowsTheRetryItsWaitAndTheProgressGoingBack) {
  // A third of the model from an earlier run; the server sends the file
  // from its first byte instead of the part asked for.
  const std::string model = read_file(test::fixture("model.onnx"));
  const std::uint64_t third = model.size() / 3;
  test::write_file(folder() / ".staging/model.onnx", model.substr(0, third));
  ::setenv("QUILLMARSH_MODELS_URL", scenario_url(standin, "wrong-range", "fixture").c_str(), 1);
  RecordedWaits waits;
  text->loading = true;
  punctuation_download_task(text, test::onnx_runtime_library(), {.client = {}, .wait = std::ref(waits)});
  ASSERT_TRUE(task_ends_with(kReady)) << ::testing::PrintToString(statuses());
  EXPECT_EQ(waits.seconds(), std::vector<int>{2});

  std::vector<nlohmann::json> downloading;
  for (const std::string& status : statuses()) {
    auto parsed = nlohmann::json::parse(status);
    if (parsed["state"] == "downloading") downloading.push_back(std::move(parsed));
  }
  ASSERT_GE(downloading.size(), 5u);
  const std::uint64_t total = downloading[1]["total"];
  const auto status = [&](std::uint64_t done, std::optional<std::pair<int, int>> retry = std::nullopt) {
    nlohmann::json expected{{"state", "downloading"}, {"done", done}, {"total", total}};
    if (retry) {
      expected["attempt"] = retry->first;
      expected["wait"] = retry->second;
      expected["reason"] = "the model server sent another part of the file than asked for";
    }
    return expected;
  };
  EXPECT_EQ(downloading[0], nlohmann::json::parse(kDownloadStarts));
  EXPECT_EQ(downloading[1], status(third));
  EXPECT_EQ(downloading[2], status(third, std::pair{2, 2}));  // waiting 2 s before the second attempt
  EXPECT_EQ(downloading[3], status(0, std::pair{2, 0}));      // running, from byte 0
  // The second attempt rises to the end of the model; from the tokenizer's
  // first attempt on, no attempt number shows.
  std::uint64_t previous = 0;
  bool retrying = true;
  for (std::size_t i = 3; i < downloading.size(); ++i) {
    const std::uint64_t done = downloading[i]["done"];
    EXPECT_GE(done, previous);
    previous = done;
    retrying = retrying && downloading[i].contains("attempt");
    EXPECT_EQ(downloading[i].contains("attempt"), retrying) << downloading[i];
    if (retrying) {
      EXPECT_LE(done, model.size());
    }
  }
  EXPECT_FALSE(retrying);
  EXPECT_EQ(downloading.back(), status(total));
  EXPECT_LE(downloading.size(), 2u + 2 * 102);  // at most one report per percentage and attempt
}

TEST(DownloadProgressReport, ShowsEveryChangeOfTheWholePercentageAlsoBack) {
  RecordingEventSink events;
  Text text{events, nullptr, std::nullopt};
  DownloadProgressRecord record;
  // Three files of 200 bytes; the last restarts from its first byte.
  for (std::uint64_t done : {0, 0, 1, 2, 3, 50, 51, 100, 150, 120, 121, 150, 151, 152, 200, 200})
    report_download_progress(record, text, done, 200);
  EXPECT_EQ(events.payloads("punctuation"),
            (std::vector<std::string>{
                R"({"state":"downloading","done":0,"total":200})", R"({"state":"downloading","done":2,"total":200})",
                R"({"state":"downloading","done":50,"total":200})", R"({"state":"downloading","done":100,"total":200})",
                R"({"state":"downloading","done":150,"total":200})", R"({"state":"downloading","done":120,"total":200})",
                R"({"state":"downloading","done":150,"total":200})", R"({"state":"downloading","done":152,"total":200})",
                R"({"state":"downloading","done":200,"total":200})"}));

  // A retry shows its wait, then itself running; a first attempt shows nothing by itself.
  report_download_attempt(record, text, 1, 0s, "");
  report_download_attempt(record, text, 3, 4s, "the model server answered 500 Internal Server Error");
  report_download_progress(record, text, 200, 200);
  report_download_progress(record, text, 201, 200);
  report_download_attempt(record, text, 1, 0s, "");
  report_download_progress(record, text, 201, 200);
  const auto shown = events.payloads("punctuation");
  const std::string why = R"("reason":"the model server answered 500 Internal Server Error")";
  EXPECT_EQ(std::vector(shown.end() - 3, shown.end()),
            (std::vector<std::string>{R"({"state":"downloading","done":200,"total":200,"attempt":3,"wait":4,)" + why + "}",
                                      R"({"state":"downloading","done":200,"total":200,"attempt":3,"wait":0,)" + why + "}",
                                      R"({"state":"downloading","done":201,"total":200})"}));

  // No overflow near the top of the range; nothing to count counts as 0 %.
  DownloadProgressRecord huge;
  report_download_progress(huge, text, ~0ull / 2, ~0ull);
  EXPECT_EQ(events.payloads("punctuation").back(),
            fmt::format(R"({{"state":"downloading","done":{},"total":{}}})", ~0ull / 2, ~0ull));
  DownloadProgressRecord empty;
  report_download_progress(empty, text, 0, 0);
  report_download_progress(empty, text, 0, 0);
  EXPECT_EQ(events.payloads("punctuation").back(), R"({"state":"downloading","done":0,"total":0})");
  EXPECT_EQ(events.payloads("punctuation").size(), 14u);
}

}  // namespace
}  // namespace qm
