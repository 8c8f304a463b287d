/*
 * Tests the vault that keeps each dictation's audio as a FLAC file named by its id: saving,
 * reading, the id rule, pruning by age and by known ids, bulk deletion, refusing links and FIFOs,
 * and the ordering between save and prune. VaultTest drives a vault over a temporary clips folder
 * with a fake clock fixed at kNow, so file ages are set with set_mtime against that time.
 * VaultSetUpTest instead points the process-wide data folder at its directory and covers start-up,
 * the sharing switch and the history list.
 */
#include "vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>

#include "base64.hpp"
#include "flac.hpp"
#include "flac_support.hpp"
#include "log.hpp"
#include "platform/sim/fake_clock.hpp"
#include "settings.hpp"
#include "support/data_folder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The fake clock's time in seconds since the epoch. Ages in the prune test are measured back from
// it.
constexpr std::int64_t kNow = 1'773'000'000;
// Thirty-two lower-case hex digits, a valid id.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Sets a file's last-write time to `seconds` after the epoch.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  // Sets both access and modification times. A failed call stops the test.
  const utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// Lists a folder's entry names, sorted. If an error occurs it returns the names read so far, so a
// missing folder gives an empty list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Members are built in order, so the clock and dir exist before the vault that uses them. true
// enables the bulk deletes and prunes that false turns off, as
// WithoutAKnownDataFolderNothingIsSweptInBulk shows.
class VaultTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir / "clips"; }
  platform::sim::FakeClock clock{kNow};
  TempDir dir;
  Vault vault{dir / "clips", true, clock};
};

TEST(Flac, RecordingsDecodeToExactlyTheirSamplesInBlocksOf4096) {
  // 1 and 4095 fit in a single short block, 4097 needs a one-sample second block, and the longest
  // allowed recording fills many full blocks.
  for (const std::size_t count : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, kRecordingMaxSamples}) {
    const auto samples = test::test_audio(count);
    const auto encoded = encode_flac(samples);
    ASSERT_TRUE(encoded) << encoded.error();
    const test::DecodedFlac decoded = test::decode_flac(*encoded);
    ASSERT_TRUE(decoded.ok) << count;
    EXPECT_EQ(decoded.samples, samples) << count;
    EXPECT_EQ(decoded.total_samples, count) << "the stream information was rewritten at the end";
    EXPECT_TRUE(decoded.md5_set);
    EXPECT_EQ(decoded.channels, 1u);
    EXPECT_EQ(decoded.bits, 16u);
    EXPECT_EQ(decoded.rate, 16000u);
    EXPECT_EQ(decoded.max_block, 4096u);
    if (count == kRecordingMaxSamples) {
      // 468 × 4096 + 3072 = 1,920,000 samples, which is 120 seconds at the checked 16000 Hz, so
      // the maximum ends in one shorter block.
      std::vector<unsigned> expected(468, 4096);
      expected.push_back(3072);
      EXPECT_EQ(decoded.block_sizes, expected);
    }
  }
}

TEST_F(VaultTest, SavedRecordingIsAValidFlacFileInAPrivateFolder) {
  const auto samples = test::test_audio(48'000);
  ASSERT_TRUE(vault.save_recording_flac(kId, samples));
  const fs::path file = folder() / (kId + ".flac");
  EXPECT_EQ(test::decode_flac(read_file(file)).samples, samples);
  // The flac command-line tool must also accept the file, which requires the tool to be installed
  // where the test runs.
  EXPECT_EQ(std::system(("flac --silent -t " + file.string()).c_str()), 0);
  struct stat info {};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  // The folder is created readable, writable and searchable only by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{kId + ".flac"}) << "no temporary file stays";

  // A later save under the same id replaces it.
  const auto shorter = test::test_audio(100);
  ASSERT_TRUE(vault.save_recording_flac(kId, shorter));
  EXPECT_EQ(test::decode_flac(read_file(file)).samples, shorter);
}

TEST_F(VaultTest, SaveRefusesBadIdsEmptyAndOverlongAudio) {
  const auto one = test::test_audio(1);
  // Each refusal happens before the folder would be created, as the final check shows.
  EXPECT_EQ(vault.save_recording_flac("../x", one).error(), "not a recording name");
  EXPECT_EQ(vault.save_recording_flac(kId, {}).error(), "There is no audio to save.");
  const std::vector<std::int16_t> too_long(kRecordingMaxSamples + 1, 7);
  EXPECT_EQ(vault.save_recording_flac(kId, too_long).error(), "The recording is too long to keep.");
  EXPECT_FALSE(fs::exists(folder())) << "nothing was written";
}

TEST_F(VaultTest, IdRuleGuardsEveryOperation) {
  write_file(folder() / "x.flac", "outside?");
  write_file(dir / "x.flac", "outside");
  const std::string upper64(64, 'A');
  write_file(folder() / (upper64 + ".flac"), "upper");
  // Only hex digits pass, in either case, up to 64 of them. Empty, path separators, dots, 65
  // characters, "x" and "0g" are all refused.
  const std::vector<std::string> refused{"", "../x", "a.b", "a/b", "a\\b", std::string(65, 'a'), "x", "0g"};
  for (const std::string& id : refused) {
    EXPECT_FALSE(is_recording_id(id)) << id;
    EXPECT_FALSE(vault.has_recording(id)) << id;
    EXPECT_EQ(vault.read_recording_base64(id).error(), "not a recording name") << id;
    // delete_recording returns nothing. The check after the loop shows the "x" id did not remove
    // x.flac.
    vault.delete_recording(id);
  }
  EXPECT_TRUE(fs::exists(folder() / "x.flac"));
  // upper64 has 64 characters, the longest allowed, so it names a file, while the 65-character id
  // above is refused.
  EXPECT_TRUE(vault.has_recording(upper64)) << "64 upper-case digits name a file";
  EXPECT_EQ(*vault.read_recording(upper64), "upper");
  EXPECT_EQ(vault.read_recording(kId).error(), "The recording is no longer on this computer.");
}

TEST_F(VaultTest, ClipAudioIsADataUrlOfTheFileBytes) {
  ASSERT_TRUE(vault.save_recording_flac(kId, test::test_audio(20'000)));
  const std::string bytes = read_file(folder() / (kId + ".flac"));
  const auto url = vault.read_recording_base64(kId);
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->starts_with("data:audio/flac;base64,"));
  // 23 is the length of the "data:audio/flac;base64," prefix.
  EXPECT_EQ(url->substr(23), base64_encode(bytes));
}

TEST_F(VaultTest, HasRecordingOnlyForRegularFiles) {
  // A directory under a recording's name is neither a recording nor readable as one.
  fs::create_directories(folder() / (kId + ".flac"));
  EXPECT_FALSE(vault.has_recording(kId));
  EXPECT_EQ(vault.read_recording(kId).error(), "The recording is no longer on this computer.");
  fs::remove(folder() / (kId + ".flac"));
  write_file(folder() / (kId + ".flac"), "x");
  EXPECT_TRUE(vault.has_recording(kId));
  vault.delete_recording(kId);
  EXPECT_FALSE(vault.has_recording(kId));
  vault.delete_recording(kId);  // already gone: nothing to report
}

TEST_F(VaultTest, PruneKeepsOnlyRecentRecordingsOfKnownEntries) {
  // Four recordings: one a day old, one exactly at the maximum age, one a second past it, and a
  // fresh orphan whose id is missing from the list.
  const std::string fresh = "aa", at_cutoff = "bb", old = "cc", orphan = "dd";
  for (const std::string& id : {fresh, at_cutoff, old, orphan}) write_file(folder() / (id + ".flac"), id);
  write_file(folder() / "aa.tmp", "left over");  // a temporary file of a kept id
  write_file(folder() / "notes.txt", "anything else");  // not ours: left
  fs::create_directories(folder() / "ee.flac");  // folders are never removed
  set_mtime(folder() / "aa.flac", kNow - 86'400);
  set_mtime(folder() / "bb.flac", kNow - kRecordingMaxAge.count());
  set_mtime(folder() / "cc.flac", kNow - kRecordingMaxAge.count() - 1);
  set_mtime(folder() / "dd.flac", kNow);

  // The file exactly at the cutoff survives, so only ages greater than kRecordingMaxAge are
  // removed. The orphan goes even though it is fresh, aa.tmp goes even though its id is kept, and
  // the ee.flac folder stays even though ee is listed.
  vault.prune_recordings({fresh, at_cutoff, old, "ee"});
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"aa.flac", "bb.flac", "ee.flac", "notes.txt"}));

  vault.prune_recordings({});
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"ee.flac", "notes.txt"})) << "no ids: every recording goes";
}

TEST_F(VaultTest, DeleteAllRemovesOnlyRecordingsAndTheirTemporaryFiles) {
  // Only .flac and .tmp files are removed. Other names and subfolders stay.
  for (const char* name : {"aa.flac", "bb.tmp", "notes.txt", "x"}) write_file(folder() / name, "x");
  fs::create_directories(folder() / "sub");
  vault.delete_all_recordings();
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"notes.txt", "sub", "x"}));
  Vault missing(dir / "none", true, clock);
  missing.delete_all_recordings();  // an absent folder: nothing happens
  missing.prune_recordings({});
}

// A link in place of the folder, or of a recording, leads to files of the
// user's: no sweep, removal, read or save ever goes through it.
TEST_F(VaultTest, LinksInPlaceOfTheFolderOrARecordingAreNeverFollowed) {
  // Collects log lines so the checks below can look for the refusal messages.
  test::LogCapture log;
  const fs::path users = dir / "thesis";
  for (const std::string& name : {std::string("thesis.txt"), std::string("aa.flac"), kId + ".flac"}) write_file(users / name, "the user's");
  // First the whole clips folder is a link to the user's folder.
  fs::create_directory_symlink(users, folder());
  vault.delete_all_recordings();
  vault.prune_recordings({});
  vault.delete_recording(kId);
  EXPECT_FALSE(vault.has_recording(kId));
  EXPECT_FALSE(vault.read_recording(kId));
  EXPECT_FALSE(vault.save_recording_flac("bb", test::test_audio(10)));
  // Every file of the user's survives, and the failed save put no bb.flac there.
  EXPECT_EQ(names_in(users), (std::vector<std::string>{kId + ".flac", "aa.flac", "thesis.txt"}));
  EXPECT_TRUE(log.contains("is not a folder of recordings"));

  fs::remove(folder());
  // Then the folder is real, holding one file of ours plus links, named like recordings, to two of
  // the user's files.
  write_file(folder() / "cc.flac", "ours");
  fs::create_symlink(users / "aa.flac", folder() / "aa.flac");
  fs::create_symlink(users / (kId + ".flac"), folder() / (kId + ".flac"));
  EXPECT_FALSE(vault.has_recording(kId));
  EXPECT_FALSE(vault.read_recording(kId));
  vault.delete_all_recordings();
  // Only the real cc.flac is removed. Both links and their targets stay, and each link left in
  // place is logged.
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{kId + ".flac", "aa.flac"}));
  EXPECT_EQ(names_in(users), (std::vector<std::string>{kId + ".flac", "aa.flac", "thesis.txt"}));
  EXPECT_TRUE(log.contains("[clip] left \"aa.flac\""));
}

// Opening a FIFO waits for a writer: a recording's reader must not.
TEST_F(VaultTest, AFifoInPlaceOfARecordingIsNoRecording) {
  fs::create_directories(folder());
  ASSERT_EQ(::mkfifo((folder() / (kId + ".flac")).c_str(), 0600), 0);
  // has_recording reports false and reading returns the missing-recording sentence instead of
  // waiting.
  EXPECT_FALSE(vault.has_recording(kId));
  EXPECT_EQ(vault.read_recording(kId).error(), "The recording is no longer on this computer.");
}

TEST_F(VaultTest, WithoutAKnownDataFolderNothingIsSweptInBulk) {
  write_file(dir / "user-file.txt", "mine");
  // With false, none of the three bulk calls below touches the directory, so user-file.txt must
  // remain.
  Vault stand_in(dir.path(), false, clock);
  stand_in.delete_all_recordings();
  stand_in.prune_recordings({});
  stand_in.prune([] { return std::vector<std::string>{}; });
  EXPECT_TRUE(fs::exists(dir / "user-file.txt"));
}

TEST_F(VaultTest, PruneReadsTheIdsOnlyOnceNoSaveIsRunning) {
  // A finishing thread saving its recording while another one sweeps with
  // the ids it read: the sweep waits, then reads the ids, which by then
  // include the new entry.
  std::vector<std::string> ids;
  std::mutex ids_mutex;
  std::atomic<bool> saved{false};
  // The saver adds the id before starting a save of the maximum length, which gives the prune loop
  // time to run during the write.
  std::thread saver([&] {
    {
      std::lock_guard lock(ids_mutex);
      ids.push_back(kId);
    }
    EXPECT_TRUE(vault.save(kId, test::test_audio(kRecordingMaxSamples)));
    saved = true;
  });
  // Up to 200 prunes run while the save is in progress, each reading the ids under the mutex.
  for (int i = 0; i < 200 && !saved; ++i) {
    vault.prune([&] {
      std::lock_guard lock(ids_mutex);
      return ids;
    });
  }
  saver.join();
  // After join the saver has finished, so ids is read without the mutex.
  vault.prune([&] { return ids; });
  // The recording survives every prune, including those that started during the save.
  EXPECT_TRUE(vault.has_recording(kId));
}

// Set-up and the switch use the process-wide settings: a data folder each.
class VaultSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_data_folder(dir.path());
  }
  fs::path clips() const { return dir / "clips"; }
  TempDir dir;
};

TEST_F(VaultSetUpTest, StartSweepsOldAndOrphanRecordingsAndHooksTheHistory) {
  ASSERT_TRUE(save_share_clips_setting(true));
  auto history = load_history(dir / "history.json");
  const std::string kept = add_history_entry(*history, "one", std::nullopt, Category::other);
  const std::string aged = add_history_entry(*history, "two", std::nullopt, Category::other);
  write_file(clips() / (kept + ".flac"), "k");
  write_file(clips() / (aged + ".flac"), "a");
  write_file(clips() / "00ff.flac", "orphan");
  // Eight days old by the real clock, which set-up treats as past the maximum age.
  set_mtime(clips() / (aged + ".flac"), static_cast<std::int64_t>(platform::unix_seconds()) - 8 * 86'400);

  // Set-up with sharing on sweeps the aged file and the orphan 00ff, whose id is in no entry, and
  // keeps the recent one.
  auto vault = set_up_vault(*history);
  EXPECT_EQ(vault->folder(), clips());
  EXPECT_EQ(names_in(clips()), std::vector<std::string>{kept + ".flac"});

  // Removing an entry through the history runs the hook that set-up installed, which deletes that
  // entry's recording.
  ASSERT_TRUE(remove_history_entry(*history, kept));
  EXPECT_FALSE(vault->has_recording(kept)) << "the removal hook deleted it";
}

TEST_F(VaultSetUpTest, StartWithSharingOffDeletesEveryRecordingAndClosesTheFolder) {
  auto history = load_history(dir / "history.json");
  const std::string id = add_history_entry(*history, "one", std::nullopt, Category::other);
  write_file(clips() / (id + ".flac"), "k");
  write_file(clips() / "anything.txt", "x");
  // Opening the folder to everyone first lets the check below see set-up narrow it.
  fs::permissions(clips(), fs::perms::all);
  // No sharing setting is saved in this data folder, and set-up treats sharing as off.
  set_up_vault(*history);
  EXPECT_EQ(names_in(clips()), std::vector<std::string>{"anything.txt"}) << "only recordings are ours";
  EXPECT_EQ(fs::status(clips()).permissions(), fs::perms::owner_all) << "closed to others at start";
}

TEST_F(VaultSetUpTest, NextSaveSweepsOldAndOrphanRecordings) {
  ASSERT_TRUE(save_share_clips_setting(true));
  auto history = load_history(dir / "history.json");
  auto vault = set_up_vault(*history);
  const std::string old_id = add_history_entry(*history, "old", std::nullopt, Category::other);
  write_file(clips() / (old_id + ".flac"), "o");
  write_file(clips() / "abc.flac", "orphan");
  set_mtime(clips() / (old_id + ".flac"), static_cast<std::int64_t>(platform::unix_seconds()) - 8 * 86'400);

  // What finishing does after an insertion.
  RecordingStore& store = *vault;
  const std::string id = add_history_entry(*history, "new", std::nullopt, Category::other);
  ASSERT_TRUE(store.save(id, test::test_audio(1600)));
  // The prune reads the ids after the save, so the new entry's file is kept while the old file and
  // the orphan abc.flac go.
  store.prune([&] { return history_recording_ids(*history); });
  EXPECT_EQ(names_in(clips()), std::vector<std::string>{id + ".flac"});
}

TEST_F(VaultSetUpTest, SwitchingOffDeletesRecordingsEvenWhenTheSettingCannotBeSaved) {
  auto vault = std::make_shared<Vault>(clips(), true);
  // Switching on saves the setting. Switching on again leaves an existing recording in place.
  ASSERT_TRUE(set_recording_sharing(*vault, true));
  EXPECT_TRUE(settings_snapshot().share_clips);
  write_file(clips() / (kId + ".flac"), "k");
  ASSERT_TRUE(set_recording_sharing(*vault, true));
  EXPECT_TRUE(vault->has_recording(kId)) << "switching on deletes nothing";

  // A directory at settings.tmp holding a file blocks the settings save.
  fs::create_directories(dir / "settings.tmp" / "blocker");  // the save's temporary file cannot be written
  const auto off = set_recording_sharing(*vault, false);
  ASSERT_FALSE(off);
  EXPECT_FALSE(off.error().empty());
  // The recording is deleted even though the call reports failure with a non-empty message.
  EXPECT_FALSE(vault->has_recording(kId));
}

TEST_F(VaultSetUpTest, HistoryListReplyCarriesHasClip) {
  auto history = load_history(dir / "history.json");
  const std::string with = add_history_entry(*history, "a", std::nullopt, Category::other);
  const std::string without = add_history_entry(*history, "b", std::nullopt, Category::other);
  Vault vault(clips(), true);
  write_file(clips() / (with + ".flac"), "k");
  // recording_check(vault) lets the list mark each entry that has a recording file.
  const auto items = list_history_items(*history, recording_check(vault));
  ASSERT_EQ(items.size(), 2u);
  // Entries come newest first, so the later-added entry without a file leads.
  EXPECT_EQ(items[0].entry.id, without);
  EXPECT_FALSE(items[0].has_clip);
  EXPECT_TRUE(items[1].has_clip);
  // In the reply JSON, the entry with a file ends with a null clip_code and a true has_clip.
  EXPECT_NE(history_list_reply(items).find(R"("clip_code":null,"has_clip":true})"), std::string::npos);
}

}  // namespace
}  // namespace qm
