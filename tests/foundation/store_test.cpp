#include "store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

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

// A link planted at the temporary name is replaced, never written through.
TEST(AtomicWrite, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir dir;
  write_file(dir / "outside", "not ours");
  fs::create_symlink(dir / "outside", dir / "settings.tmp");
  write_file(dir / "left.tmp", "a leftover of an interrupted save, longer than the new text");
  ASSERT_TRUE(write_file_atomically(dir / "settings.json", "new"));
  ASSERT_TRUE(write_file_atomically(dir / "left.json", "new"));
  EXPECT_EQ(read_file(dir / "outside"), "not ours");
  EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(read_file(dir / "settings.json"), "new");
  EXPECT_EQ(read_file(dir / "left.json"), "new");
}

TEST(JsonStore, MissingFileYieldsNothingAndCreatesNothing) {
  TempDir dir;
  EXPECT_FALSE(load_json_store_as<int>(dir / "snippets.json", &read_int));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(JsonStore, InvalidFilesAreMovedAsideAsBroken) {
  const char* cases[] = {"not json", "\xEF\xBB\xBF" "7", "7 x", "\"seven\"", "[7]", "-7", "", "7,"};
  const auto others_read =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  for (const char* text : cases) {
    TempDir dir;
    write_file(dir / "history.broken", "older broken copy");
    write_file(dir / "history.json", text);
    fs::permissions(dir / "history.json", others_read);
    EXPECT_FALSE(load_json_store_as<int>(dir / "history.json", &read_int)) << text;
    EXPECT_FALSE(fs::exists(dir / "history.json")) << text;
    EXPECT_EQ(read_file(dir / "history.broken"), "older broken copy");
    EXPECT_EQ(read_file(dir / "history.broken-2"), text);
    // The copy keeps the user's words: for this user only.
    EXPECT_EQ(fs::status(dir / "history.broken-2").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // A link moved aside is only renamed: where it points keeps its mode.
  TempDir dir;
  write_file(dir / "elsewhere.txt", "not json");
  fs::permissions(dir / "elsewhere.txt", others_read);
  fs::create_symlink(dir / "elsewhere.txt", dir / "stats.json");
  EXPECT_FALSE(load_json_store_as<int>(dir / "stats.json", &read_int));
  EXPECT_TRUE(fs::is_symlink(dir / "stats.broken"));
  EXPECT_EQ(fs::status(dir / "elsewhere.txt").permissions(), others_read);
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

// A damaged file's words never reach the log: only the kind of error and
// where it is.
TEST(JsonStore, LoggedErrorsHoldNoTextOfTheFile) {
  TempDir dir;
  init_log(dir / "logs");
  const std::pair<const char*, const char*> cases[] = {
      {"[{\"id\":\"a\",\"raw\":\"secretword tru", "parse error at line 1, column"},
      {"[{\"id\":secretword}]", "syntax error while parsing value - invalid literal"},
      {"\"secretword\"", "invalid type: string \"…\", expected u64"},
      {"{\"secretword\":1,\"secretword\":2}", "invalid type: a map, expected u64"},
  };
  for (const auto& [text, kind] : cases) {
    write_file(dir / "history.json", text);
    EXPECT_FALSE(load_json_store_as<int>(dir / "history.json", &read_int));
    EXPECT_TRUE(eventually_contains(dir / "logs/quillmarsh.log", kind)) << text;
  }
  EXPECT_TRUE(flush_log(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(read_file(dir / "logs/quillmarsh.log").find("secret"), std::string::npos)
      << read_file(dir / "logs/quillmarsh.log");
  EXPECT_EQ(json::loggable_error("duplicate field `secret`; missing field `id`; unknown variant `x`, expected `a`"),
            "duplicate field `…`; missing field `id`; unknown variant `…`, expected `…`");
  EXPECT_EQ(json::loggable_error(R"(invalid type: string "a\"b", expected u64)"),
            R"(invalid type: string "…", expected u64)");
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

// Each failure keeps its own copy: a later one never destroys an earlier,
// in every store.
TEST(JsonStore, AsideCopiesNeverReplaceEarlierOnes) {
  TempDir dir;
  write_file(dir / "history.json/first", "1");
  EXPECT_FALSE(load_json_store_as<int>(dir / "history.json", &read_int));
  write_file(dir / "history.json/second", "2");
  EXPECT_FALSE(load_json_store_as<int>(dir / "history.json", &read_int));
  EXPECT_EQ(read_file(dir / "history.unreadable/first"), "1");
  EXPECT_EQ(read_file(dir / "history.unreadable-2/second"), "2");

  for (const std::string stem : {"settings", "history", "stats", "vocabulary", "snippets"}) {
    for (const char* text : {"x", "y"}) {
      write_file(dir / (stem + ".json"), text);
      EXPECT_FALSE(load_json_store_as<int>(dir / (stem + ".json"), &read_int));
    }
    EXPECT_EQ(read_file(dir / (stem + ".broken")), "x") << stem;
    EXPECT_EQ(read_file(dir / (stem + ".broken-2")), "y") << stem;
  }
  // A folder under the broken name is kept too.
  fs::create_directories(dir / "notes.broken/kept");
  write_file(dir / "notes.json", "x");
  EXPECT_FALSE(load_json_store_as<int>(dir / "notes.json", &read_int));
  EXPECT_TRUE(fs::is_directory(dir / "notes.broken/kept"));
  EXPECT_EQ(read_file(dir / "notes.broken-2"), "x");
}

// A store that is a hard link shares its file with another name, the
// user's own file perhaps: it is moved aside as unreadable, never read,
// rewritten or made private, and that file keeps its words and its mode.
TEST(JsonStore, AHardLinkedStoreIsSetAsideWithoutTouchingTheSharedFile) {
  const auto others_read =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  for (const std::string text : {"7", "not json"}) {
    TempDir dir;
    write_file(dir / "users/notes.txt", text);
    fs::permissions(dir / "users/notes.txt", others_read);
    write_file(dir / "data/stats.unreadable", "an earlier copy");
    fs::create_hard_link(dir / "users/notes.txt", dir / "data/stats.json");

    EXPECT_FALSE(load_json_store_as<int>(dir / "data/stats.json", &read_int)) << text;
    EXPECT_FALSE(fs::exists(dir / "data/stats.json")) << text;
    EXPECT_EQ(read_file(dir / "data/stats.unreadable"), "an earlier copy");
    EXPECT_TRUE(fs::exists(dir / "data/stats.unreadable-2") &&
                fs::equivalent(dir / "data/stats.unreadable-2", dir / "users/notes.txt"))
        << text;

    ASSERT_TRUE(save_json_store(dir / "data/stats.json", nlohmann::ordered_json::object()));
    EXPECT_EQ(read_file(dir / "users/notes.txt"), text);
    EXPECT_EQ(fs::status(dir / "users/notes.txt").permissions(), others_read) << text;
  }
}

// A file beyond the store's limit is invalid without being read.
TEST(JsonStore, FilesLargerThanTheLimitAreMovedAsideUnread) {
  TempDir dir;
  init_log(dir / "logs");
  write_file(dir / "settings.json", "7" + std::string(100, ' '));
  EXPECT_FALSE(load_json_store_as<int>(dir / "settings.json", &read_int, {.bytes = 100}));
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  EXPECT_EQ(fs::file_size(dir / "settings.broken"), 101u);
  EXPECT_TRUE(eventually_contains(dir / "logs/quillmarsh.log",
                                  "[store] " + (dir / "settings.json").string() +
                                      " is not valid (larger than 100 bytes); kept as " +
                                      (dir / "settings.broken").string() + "\n"));
  write_file(dir / "settings.json", "7" + std::string(99, ' '));
  EXPECT_EQ(load_json_store_as<int>(dir / "settings.json", &read_int, {.bytes = 100}), 7);
}

// One string far longer than the program writes is refused before it is
// built: building one of 60 MB took seconds and hundreds of megabytes.
TEST(JsonStore, AStringLongerThanTheStoreWritesIsMovedAsideUnparsed) {
  TempDir dir;
  init_log(dir / "logs");
  const std::size_t limit = StoreLimits{}.string_bytes;
  write_file(dir / "history.json", "[\"" + std::string(limit + 1, 'x') + "\"]");
  EXPECT_FALSE(load_json_store_as<int>(dir / "history.json", &read_int));
  EXPECT_EQ(fs::file_size(dir / "history.broken"), limit + 5);
  EXPECT_TRUE(eventually_contains(dir / "logs/quillmarsh.log",
                                  "[store] " + (dir / "history.json").string() +
                                      " is not valid (string too long: more than 16777216 bytes, at byte 1); kept as"));
}

// Running out of memory on a file is no reason to fail at every start.
TEST(JsonStore, FilesThatExhaustMemoryAreMovedAside) {
  TempDir dir;
  write_file(dir / "history.json", "[1, 2, 3]");
  EXPECT_FALSE(load_json_store(dir / "history.json", [](const json::Value&) -> std::expected<void, std::string> {
    throw std::bad_alloc();
  }));
  EXPECT_FALSE(fs::exists(dir / "history.json"));
  EXPECT_EQ(read_file(dir / "history.broken"), "[1, 2, 3]");
}

// Opening a FIFO for reading waits for a writer: a store must not, or start
// hangs with the single-instance lock held.
TEST(JsonStore, AFifoInPlaceOfTheFileIsSetAsideWithoutWaiting) {
  TempDir dir;
  init_log(dir / "logs");
  const fs::path file = dir / "settings.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&] { return load_json_store_as<int>(file, &read_int); });
  if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked reader so that the test can end.
    ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "reading the store waited on the FIFO";
  }
  EXPECT_FALSE(loading.get());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(fs::status(dir / "settings.unreadable").type(), fs::file_type::fifo);
  EXPECT_TRUE(eventually_contains(dir / "logs/quillmarsh.log",
                                  "[store] could not read " + file.string() + ": not a regular file\n"));
  ASSERT_TRUE(save_json_store(file, 7));
  EXPECT_EQ(read_file(file), "7");
}

// A file within the size limit may still hold millions of tiny values, each
// costing some forty bytes of tree: the parser stops at the store's count.
TEST(JsonStore, FilesOfTooManyValuesAreMovedAsideWhileParsing) {
  TempDir dir;
  init_log(dir / "logs");
  const auto read_any = [](const json::Value&) -> std::expected<void, std::string> { return {}; };
  const std::pair<std::string, bool> cases[] = {
      {"[0,0,0,0]", true},         {"[0,0,0,0,0]", false},  {"[[[[[0]]]]]", false},
      {"{\"a\":0,\"b\":[0,0]}", true}, {"{\"a\":0,\"b\":[0,0,0]}", false},
  };
  for (const auto& [text, fits] : cases) {
    write_file(dir / "history.json", text);
    EXPECT_EQ(load_json_store(dir / "history.json", read_any, {.values = 5}), fits) << text;
    EXPECT_EQ(fs::exists(dir / "history.json"), fits) << text;
  }
  EXPECT_TRUE(eventually_contains(dir / "logs/quillmarsh.log", "is not valid (too many values: more than 5)"));
}

// Under the usual umask 022 a store, and the folders made for it, are still
// for this user only.
TEST(AtomicWrite, FilesAndTheFoldersMadeForThemAreForThisUserOnly) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_file_atomically(dir / "data/sub/history.json", "[]"));
  ASSERT_TRUE(write_file_atomically(dir / "data/shared.txt", "x", 0644));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "data/sub").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "data/sub/history.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "data/shared.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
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
