#include "model_download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "download_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "text/fixtures.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::error_of;
using test::blob_ranges;
using test::generated_bytes;
using test::read_file;
using test::RecordedWaits;
using test::scenario_url;
using test::write_file;

class ModelDownload : public ::testing::Test {
 protected:
  fs::path folder() const { return dir / "punctuation"; }
  fs::path staging() const { return folder() / ".staging"; }

  std::expected<void, std::string> download(const std::string& mode, const std::string& files = "bytes-5000") {
    return download_from(mode, files, waits);
  }
  std::expected<void, std::string> download_from(const std::string& mode, const std::string& files,
                                                 RecordedWaits& recorded) {
    std::optional<std::expected<void, std::string>> outcome;
    start_download(mode, files, recorded, outcome);
    if (!outcome) throw std::logic_error("the download did not end");
    return *outcome;
  }
  void start_download(const std::string& mode, const std::string& files, RecordedWaits& recorded,
                      std::optional<std::expected<void, std::string>>& outcome) {
    download_punctuation_model(
        client, scenario_url(standin, mode, files), folder(),
        [this](std::uint64_t done, std::uint64_t total) {
          reports.emplace_back(done, total);
          if (on_progress) on_progress();
        },
        std::ref(recorded),
        [this](std::uint32_t attempt, std::chrono::seconds, std::string_view why) {
          if (attempt > 1) told.emplace_back(why);
        },
        [&outcome](std::expected<void, std::string> ended) { outcome = std::move(ended); });
  }

  std::vector<std::string> attempt_lines() const {
    std::vector<std::string> lines;
    const std::string text = log.text();
    for (std::size_t at = text.find("[models] "); at != std::string::npos; at = text.find("[models] ", at + 1))
      lines.push_back(text.substr(at, text.find('\n', at) - at));
    return lines;
  }

  test::TempDir dir;
  test::LogCapture log;
  test::StandIn standin;
  ModelsClient client = make_models_client({.read_timeout = 1s});
  RecordedWaits waits;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  std::vector<std::string> told;  // why each retry was needed, as the user is told
  std::function<void()> on_progress;  // runs at each progress report
};

TEST_F(ModelDownload, FetchesVerifiesAndInstallsEveryListedFile) {
  ASSERT_TRUE(download("range", "fixture"));
  EXPECT_EQ(read_file(folder() / "model.onnx"), read_file(test::fixture("model.onnx")));
  EXPECT_EQ(read_file(folder() / "tokenizer.json"), read_file(test::fixture("tokenizer.json")));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(blob_ranges(standin), (std::vector<std::string>{"bytes=0-", "bytes=0-"}));
  for (const auto& entry : standin.log()) EXPECT_EQ(test::log_field(entry, "user_agent"), "Quillmarsh-Windows/0.1.1");

  const std::uint64_t total = fs::file_size(folder() / "model.onnx") + fs::file_size(folder() / "tokenizer.json");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, total));
  EXPECT_EQ(reports.back(), std::make_pair(total, total));
  EXPECT_TRUE(std::ranges::is_sorted(reports));
  EXPECT_TRUE(waits.seconds().empty());
}

// A staging file left by an earlier run, and how the server answers.
TEST_F(ModelDownload, ContinuesOrRestartsAStagingFileAndEndsWithTheRightBytes) {
  struct Case {
    std::string mode;
    std::string staged;
    std::vector<std::string> ranges;
    std::vector<int> waits;
  };
  const std::string right = generated_bytes(5000);
  const Case cases[] = {
      {"range", right.substr(0, 1000), {"bytes=1000-"}, {}},
      {"ignore-range", std::string(1000, 'x'), {"bytes=1000-"}, {}},  // 200: truncated, whole file
      {"range", std::string(6000, 'x'), {"bytes=0-"}, {}},            // longer than the file
      {"wrong-range", right.substr(0, 1000), {"bytes=1000-", "bytes=0-"}, {2}},  // told: another part was sent
      {"range", right, {}, {}},  // complete: verified without a request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.staged.size()));
    write_file(staging() / "data.bin", c.staged);
    RecordedWaits case_waits;
    const std::size_t logged_before = standin.log().size();
    const auto outcome = download_from(c.mode, "bytes-5000", case_waits);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(folder() / "data.bin"), right);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(blob_ranges(standin, logged_before), c.ranges);
    EXPECT_EQ(case_waits.seconds(), c.waits);
  }
  EXPECT_EQ(told, std::vector<std::string>{"the model server sent another part of the file than asked for"});
}

TEST_F(ModelDownload, RetriesABodyTooLongTooShortOrStalledAndContinuesFromWhatWasWritten) {
  struct Case {
    std::string mode;
    std::string error;
    std::string second_range;
    std::string told;
  };
  const Case cases[] = {
      {"longer", "the server sent more than the file's size", "", "the server sent more than the file's size"},
      {"shorter", "the download stopped at 2500 of 5000 bytes", "bytes=2500-", "the download stopped at 2500 of 5000 bytes"},
      {"stall", "error decoding response body", "bytes=2500-", "the download was interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    told.clear();
    RecordedWaits case_waits;
    const std::size_t logged_before = standin.log().size();
    const auto outcome = download_from(c.mode, "bytes-5000", case_waits);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(folder() / "data.bin"), generated_bytes(5000));
    EXPECT_TRUE(log.contains("[models] data.bin attempt 1 failed: " + c.error));
    EXPECT_EQ(told, std::vector<std::string>{c.told});
    EXPECT_EQ(case_waits.seconds(), std::vector<int>{2});
    const auto ranges = blob_ranges(standin, logged_before);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "bytes=0-");
    // The bytes before the surplus piece stay; where they end depends on how the body was cut.
    if (!c.second_range.empty()) {
      EXPECT_EQ(ranges[1], c.second_range);
    }
  }
}

// The wait between attempts is a timer's: the download gives its thread back
// and goes on from where it was when the wait resumes it.
TEST_F(ModelDownload, AWaitHoldsNoThreadAndTheNextAttemptContinuesTheFile) {
  waits.hold = true;
  std::optional<std::expected<void, std::string>> outcome;
  start_download("shorter", "bytes-5000", waits, outcome);
  EXPECT_FALSE(outcome) << "returned while waiting";
  ASSERT_EQ(waits.seconds(), std::vector<int>{2});
  ASSERT_TRUE(waits.held);
  EXPECT_EQ(blob_ranges(standin), std::vector<std::string>{"bytes=0-"});
  std::exchange(waits.held, nullptr)();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(blob_ranges(standin), (std::vector<std::string>{"bytes=0-", "bytes=2500-"}));
  EXPECT_EQ(read_file(folder() / "data.bin"), generated_bytes(5000));
}

TEST_F(ModelDownload, SixServerErrorsWaitBetweenAttemptsAndLeaveTheModelFolderAlone) {
  write_file(folder() / "data.bin", "the model we had");
  const auto outcome = download("500x6");
  EXPECT_EQ(error_of(outcome), "data.bin: the model server answered 500 Internal Server Error");
  EXPECT_EQ(waits.seconds(), (std::vector<int>{2, 4, 8, 16, 20}));
  EXPECT_EQ(blob_ranges(standin), std::vector<std::string>(6, "bytes=0-"));
  ASSERT_TRUE(log.contains("attempt 6 failed"));
  std::vector<std::string> expected;
  for (int k = 1; k <= 6; ++k)
    expected.push_back(
        fmt::format("[models] data.bin attempt {} failed: the model server answered 500 Internal Server Error", k));
  EXPECT_EQ(attempt_lines(), expected);
  EXPECT_EQ(told, std::vector<std::string>(5, "the model server answered 500 Internal Server Error"));
  EXPECT_EQ(read_file(folder() / "data.bin"), "the model we had");
  EXPECT_TRUE(fs::is_directory(staging()));  // kept for the next run
}

TEST_F(ModelDownload, MissingFileEndsAtOnceAndABadDigestDeletesTheStagingFile) {
  EXPECT_EQ(error_of(download("404")), "data.bin: the model server answered 404 Not Found");
  EXPECT_EQ(blob_ranges(standin).size(), 1u);
  EXPECT_TRUE(waits.seconds().empty());

  write_file(folder() / "model.onnx", "old model");
  EXPECT_EQ(error_of(download("wrong-sha", "fixture")),
            "model.onnx did not verify (size or checksum); it will be downloaded again");
  EXPECT_FALSE(fs::exists(staging() / "model.onnx"));
  EXPECT_FALSE(fs::exists(folder() / "tokenizer.json"));
  EXPECT_EQ(read_file(folder() / "model.onnx"), "old model");
  EXPECT_TRUE(attempt_lines().empty());
}

// The staging folder holds only what the download puts there. A link in
// its place goes (the link, never what it points to) and a real folder is
// made: nothing where it points is read, written, removed or moved into the
// model folder.
TEST_F(ModelDownload, ALinkInPlaceOfTheStagingFolderIsReplacedByARealFolder) {
  const fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere / "data.bin", "someone's file, longer than the download's");
  fs::create_directories(folder());
  fs::create_directory_symlink(elsewhere, staging());
  ASSERT_TRUE(download("range")) << "no longer fails with \"Not a directory\" at every attempt";
  EXPECT_EQ(read_file(elsewhere / "data.bin"), "someone's file, longer than the download's");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(folder() / "data.bin"));
  EXPECT_EQ(read_file(folder() / "data.bin"), generated_bytes(5000));
  EXPECT_EQ(blob_ranges(standin), std::vector<std::string>{"bytes=0-"});
  EXPECT_TRUE(log.contains("[models] removed \"" + staging().string() + "\""));
}

// A link put in place of the staging folder while a file downloads is not
// acted through when the file then fails its check.
TEST_F(ModelDownload, ABadDigestRemovesNothingThroughALinkPutInPlaceOfTheStagingFolder) {
  const fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere / "model.onnx", "someone's file");
  bool swapped = false;
  on_progress = [&] {
    if (swapped || !fs::exists(staging() / "model.onnx")) return;
    swapped = true;
    fs::rename(staging(), dir / "moved-staging");
    fs::create_directory_symlink(elsewhere, staging());
  };
  EXPECT_EQ(error_of(download("wrong-sha", "fixture")),
            "model.onnx did not verify (size or checksum); it will be downloaded again");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(read_file(elsewhere / "model.onnx"), "someone's file");
}

// A link put in place of the staging folder during the download goes too,
// at the next attempt, and the download goes on in a real folder: also
// when the folder it replaced took files verified before with it.
TEST_F(ModelDownload, ALinkPutInPlaceOfTheStagingFolderMidDownloadIsRemovedAndTheDownloadCompletes) {
  struct Case {
    std::string mode, files;
    std::string swap_at;  // the staging file whose first bytes trigger the swap
    std::vector<std::string> installed;
  };
  const Case cases[] = {
      {"shorter", "bytes-5000", "data.bin", {"data.bin"}},               // the attempt ends early, the next goes on
      {"range", "fixture", "tokenizer.json", {"model.onnx", "tokenizer.json"}},  // model.onnx went with the folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.files);
    test::TempDir elsewhere;
    write_file(elsewhere / "model.onnx", "someone's file");
    bool swapped = false;
    on_progress = [&] {
      if (swapped || !fs::exists(staging() / c.swap_at)) return;
      swapped = true;
      fs::rename(staging(), dir / ("moved-" + c.files));
      fs::create_directory_symlink(elsewhere.path(), staging());
    };
    const auto outcome = download(c.mode, c.files);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(swapped);
    on_progress = nullptr;
    EXPECT_EQ(read_file(elsewhere / "model.onnx"), "someone's file");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
    for (const std::string& name : c.installed) {
      EXPECT_FALSE(fs::is_symlink(folder() / name)) << name;
      EXPECT_EQ(read_file(folder() / name),
                c.files == "fixture" ? read_file(test::fixture(name)) : generated_bytes(5000)) << name;
    }
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(log.contains("[models] removed \"" + staging().string() + "\""));
  }
  EXPECT_TRUE(log.contains("[models] model.onnx is gone from the staging folder; it is downloaded again"));
}

// Whatever else stands at a staging file's name goes the same way, and the
// file is downloaded from its first byte: a link is never taken for the
// partly downloaded file (its length read, its bytes hashed, the link moved
// into the model folder), and a FIFO never holds the download up.
TEST_F(ModelDownload, ALinkOrFifoAtAStagingFileIsRemovedAndTheFileDownloadedAfresh) {
  const std::string right = generated_bytes(5000);
  const fs::path theirs = dir / "theirs.bin";
  for (const std::string_view kind : {"link to the whole file", "link to its start", "fifo"}) {
    SCOPED_TRACE(std::string(kind));
    write_file(theirs, kind == "link to its start" ? right.substr(0, 1000) : right);
    fs::create_directories(staging());
    if (kind == "fifo") ASSERT_EQ(::mkfifo((staging() / "data.bin").c_str(), 0600), 0);
    else fs::create_symlink(theirs, staging() / "data.bin");
    const std::size_t logged_before = standin.log().size();
    ASSERT_TRUE(download("range"));
    EXPECT_EQ(blob_ranges(standin, logged_before), std::vector<std::string>{"bytes=0-"});
    EXPECT_FALSE(fs::is_symlink(folder() / "data.bin"));
    EXPECT_EQ(read_file(folder() / "data.bin"), right);
    EXPECT_EQ(read_file(theirs), kind == "link to its start" ? right.substr(0, 1000) : right);
  }
}

TEST_F(ModelDownload, InstallsTheTokenizerFirstByRenamingOverTheOldFiles) {
  const std::vector<ModelFile> files{{"model.onnx", 3, "", "blobs/m"}, {"tokenizer.json", 3, "", "blobs/t"}};
  write_file(staging() / "model.onnx", "new");
  write_file(staging() / "tokenizer.json", "tok");
  write_file(folder() / "tokenizer.json", "old tokenizer");
  // A folder in the model's place cannot be replaced: the move fails and
  // leaves what was there.
  write_file(folder() / "model.onnx" / "keep", "x");
  EXPECT_EQ(error_of(install_model_files(files, folder(), staging())),
            "could not put model.onnx in place: Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder() / "tokenizer.json"), "tok");
  EXPECT_EQ(read_file(staging() / "model.onnx"), "new");
  EXPECT_EQ(read_file(folder() / "model.onnx" / "keep"), "x");

  // A link that took a verified file's place is never moved in.
  fs::remove_all(folder() / "model.onnx");
  write_file(folder() / "model.onnx", "old model");
  fs::rename(staging() / "model.onnx", dir / "verified");
  fs::create_symlink(dir / "verified", staging() / "model.onnx");
  write_file(staging() / "tokenizer.json", "tok");
  EXPECT_EQ(error_of(install_model_files(files, folder(), staging())),
            "could not put model.onnx in place: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(folder() / "model.onnx"), "old model");
  EXPECT_EQ(read_file(dir / "verified"), "new");

  fs::remove(staging() / "model.onnx");
  fs::rename(dir / "verified", staging() / "model.onnx");
  write_file(staging() / "tokenizer.json", "tok2");
  ASSERT_TRUE(install_model_files(files, folder(), staging()));
  EXPECT_EQ(read_file(folder() / "model.onnx"), "new");
  EXPECT_EQ(read_file(folder() / "tokenizer.json"), "tok2");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST(FileSha256, DigestsInAStreamOrSaysWhatCouldNotBeRead) {
  test::TempDir dir;
  write_file(dir / "abc", "abc");
  const auto digest = file_sha256(dir / "abc");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->bytes, 3u);
  EXPECT_EQ(digest->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(error_of(file_sha256(dir / "missing")),
            "could not read " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

TEST(RetryWaits, DoubleFromTwoSecondsUpToTwenty) {
  std::vector<int> waits;
  for (std::uint32_t attempt = 2; attempt <= kModelFileAttempts; ++attempt)
    waits.push_back(static_cast<int>(wait_before_attempt(attempt).count()));
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 20}));
}

}  // namespace
}  // namespace qm
