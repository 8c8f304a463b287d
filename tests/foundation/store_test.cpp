#include "store.hpp"

#include <gtest/gtest.h>

#include "log.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using test::eventually_contains;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

std::expected<int, std::string> read_int(const json::Value& v) {
  auto n = json::read_u64(v);
  if (!n) return std::unexpected(n.error());
  return static_cast<int>(*n);
}

TEST(AtomicWrite, ReplacesTheFileThroughATmpSibling) {
  TempDir dir;
  const fs::path file = dir / "sub/settings.json";
  ASSERT_TRUE(write_file_atomically(file, "one"));
  ASSERT_TRUE(write_file_atomically(file, "two"));
  EXPECT_EQ(read_file(file), "two");
  EXPECT_FALSE(fs::exists(dir / "sub/settings.tmp"));
  EXPECT_EQ(with_extension(dir / "history.json", "tmp"), dir / "history.tmp");
  EXPECT_EQ(with_extension(dir / "noext", "tmp"), dir / "noext.tmp");
}

TEST(AtomicWrite, FailuresLeaveThePreviousFileIntact) {
  TempDir dir;
  EXPECT_EQ(write_file_atomically("/", "x").error(), "no folder for the file");

  write_file(dir / "blocker", "a file where a folder should be");
  auto no_folder = write_file_atomically(dir / "blocker/store.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("could not make " + (dir / "blocker").string() + ": "));

  // The target is a non-empty folder: the rename fails, the temporary goes.
  fs::create_directories(dir / "store.json/inside");
  auto not_saved = write_file_atomically(dir / "store.json", "x");
  ASSERT_FALSE(not_saved);
  EXPECT_TRUE(not_saved.error().starts_with("could not save " + (dir / "store.json").string() + ": "));
  EXPECT_FALSE(fs::exists(dir / "store.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "store.json/inside"));

  // The temporary name is taken by a folder: nothing is written.
  fs::create_directories(dir / "other.tmp/x");
  write_file(dir / "other.json", "old");
  auto not_written = write_file_atomically(dir / "other.json", "new");
  ASSERT_FALSE(not_written);
  EXPECT_TRUE(not_written.error().starts_with("could not write " + (dir / "other.tmp").string() + ": "));
  EXPECT_EQ(read_file(dir / "other.json"), "old");
}

TEST(JsonStore, MissingFileYieldsNothingAndCreatesNothing) {
  TempDir dir;
  EXPECT_FALSE(load_json_store_as<int>(dir / "snippets.json", &read_int));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(JsonStore, InvalidFilesAreMovedAsideAsBroken) {
  const char* cases[] = {"not json", "\xEF\xBB\xBF" "7", "7 x", "\"seven\"", "[7]", "-7", "", "7,"};
  for (const char* text : cases) {
    TempDir dir;
    write_file(dir / "history.broken", "older broken copy");
    write_file(dir / "history.json", text);
    EXPECT_FALSE(load_json_store_as<int>(dir / "history.json", &read_int)) << text;
    EXPECT_FALSE(fs::exists(dir / "history.json")) << text;
    EXPECT_EQ(read_file(dir / "history.broken"), text);
  }
}

TEST(JsonStore, BrokenAndUnreadableFilesAreLogged) {
  TempDir dir;
  init_log(dir / "logs");
  write_file(dir / "stats.json", "{\"a\": 1, \"a\": 2}");
  write_file(dir / "history.json/inside", "");
  EXPECT_FALSE(load_json_store_as<int>(dir / "stats.json", &read_int));
  EXPECT_FALSE(load_json_store_as<int>(dir / "history.json", &read_int));
  const fs::path log = dir / "logs/quillmarsh.log";
  EXPECT_TRUE(eventually_contains(log, "Z [store] " + (dir / "stats.json").string() + " is not valid (")) << read_file(log);
  EXPECT_TRUE(eventually_contains(log, "); kept as " + (dir / "stats.broken").string() + "\n"));
  EXPECT_TRUE(eventually_contains(log, "Z [store] could not read " + (dir / "history.json").string() + ": Is a directory\n"));
}

TEST(JsonStore, ValidValueWithTrailingWhitespaceReads) {
  TempDir dir;
  write_file(dir / "stats.json", "7 \n\n  ");
  EXPECT_EQ(load_json_store_as<int>(dir / "stats.json", &read_int), 7);
  EXPECT_TRUE(fs::exists(dir / "stats.json"));
}

TEST(JsonStore, UnreadableFileIsKeptAsideAndNeverOverwritten) {
  TempDir dir;
  // A folder where the store file should be cannot be read as a file.
  write_file(dir / "history.json/precious", "data");
  EXPECT_FALSE(load_json_store_as<int>(dir / "history.json", &read_int));
  EXPECT_EQ(read_file(dir / "history.unreadable/precious"), "data");
  ASSERT_TRUE(save_json_store(dir / "history.json", nlohmann::ordered_json::array()));
  EXPECT_EQ(read_file(dir / "history.json"), "[]");
}

TEST(JsonStore, EmptyCollectionsAreWrittenCompactly) {
  TempDir dir;
  ASSERT_TRUE(save_json_store(dir / "history.json", nlohmann::ordered_json::array()));
  ASSERT_TRUE(save_json_store(dir / "stats.json", nlohmann::ordered_json::object()));
  EXPECT_EQ(read_file(dir / "history.json"), "[]");
  EXPECT_EQ(read_file(dir / "stats.json"), "{}");
}

}  // namespace
}  // namespace qm
