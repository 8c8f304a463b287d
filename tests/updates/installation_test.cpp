// Unpacking update packages, the install marker, and swapping trees.
#include <gtest/gtest.h>

#include "installation.hpp"
#include "updates/package_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// The size limit given to unpack_package is 1 MiB, and the oversized test writes twice that.
constexpr std::uint64_t kLimit = 1 << 20;

class InstallationTest : public ::testing::Test {
 protected:
  // The area the package must stay in lies one level down, so that an escape
  // would land beside it, where the test looks.
  fs::path unpack_to() const { return dir / "area" / "tree"; }

  test::TempDir dir;
};

// The "./" entry, files, folders and links inside the tree unpack. Links stay links, shown as "->
// target", and the program keeps its owner execute bit.
TEST_F(InstallationTest, UnpacksFilesFoldersAndInsideLinksWithTheirModes) {
  fs::create_directories(dir / "area");
  const fs::path archive = dir / "p.tar.gz";
  test::write_package(archive, {{"./", Kind::folder, "", 0755},
                                {"bin/quillmarsh", Kind::file, "program", 0755},
                                {"share/doc/readme", Kind::file, "text"},
                                {"share/doc/latest", Kind::link, "readme"},
                                {"share/top", Kind::link, "../bin/quillmarsh"}});
  ASSERT_TRUE(unpack_package(archive, unpack_to(), kLimit));
  EXPECT_EQ(test::tree_content(unpack_to()),
            (std::vector<std::pair<std::string, std::string>>{{"bin/quillmarsh", "program"},
                                                               {"share/doc/latest", "-> readme"},
                                                               {"share/doc/readme", "text"},
                                                               {"share/top", "-> ../bin/quillmarsh"}}));
  EXPECT_EQ(fs::status(unpack_to() / "bin/quillmarsh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(InstallationTest, RefusesEveryEntryThatLeavesTheTreeAndWritesNothingOutside) {
  // Each case is refused with a "The package entry " sentence. Leaving the tree isn't the only
  // reason: hard links, fifos and a repeated name are refused too.
  const std::vector<std::pair<std::string, std::vector<ArchiveEntry>>> cases = {
      {"dot-dot", {{"ok", Kind::file, "x"}, {"../escaped", Kind::file, "x"}}},
      {"dot-dot deeper", {{"bin/../../escaped", Kind::file, "x"}}},
      {"absolute", {{(fs::temp_directory_path() / "quillmarsh-escaped-absolute").string(), Kind::file, "x"}}},
      {"link out", {{"out", Kind::link, "../escaped"}}},
      {"absolute link", {{"out", Kind::link, "/etc"}}},
      {"link to the tree itself", {{"self", Kind::link, "."}}},
      {"file under a link", {{"out", Kind::link, "share"}, {"out/escaped", Kind::file, "x"}}},
      {"chain of links", {{"a/b/c", Kind::link, "../../x"}, {"a/b/d", Kind::link, "c/../.."}}},
      {"hard link", {{"ok", Kind::file, "x"}, {"hard", Kind::hard_link, "ok"}}},
      {"fifo", {{"pipe", Kind::fifo}}},
      {"repeated name", {{"twice", Kind::file, "x"}, {"twice", Kind::file, "y"}}},
  };
  for (const auto& [what, entries] : cases) {
    // The area is rebuilt every round, so is_empty sees only this case's leftovers.
    fs::remove_all(dir / "area");
    fs::create_directories(dir / "area");
    const fs::path archive = dir / "p.tar.gz";
    test::write_package(archive, entries);
    const auto result = unpack_package(archive, unpack_to(), kLimit);
    EXPECT_FALSE(result) << what;
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("The package entry ")) << what << ": " << result.error();
    }
    // A refused package leaves no partial tree and writes nothing beside it or at the absolute
    // path.
    EXPECT_FALSE(fs::exists(unpack_to())) << what << ": the half-unpacked tree stays";
    EXPECT_TRUE(fs::is_empty(dir / "area")) << what;
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "quillmarsh-escaped-absolute")) << what;
  }
}

TEST_F(InstallationTest, RefusesDamagedAndOversizedPackages) {
  fs::create_directories(dir / "area");
  const fs::path archive = dir / "p.tar.gz";
  // Two MiB of content is over the 1 MiB limit and gives the exact size sentence. A non-package
  // file then also fails, and neither leaves a tree.
  test::write_package(archive, {{"big", Kind::file, std::string(2 * kLimit, 'b')}});
  EXPECT_EQ(unpack_package(archive, unpack_to(), kLimit).error(), "The package unpacks to more than the size limit.");
  std::ofstream(archive, std::ios::binary) << "not a package";
  EXPECT_FALSE(unpack_package(archive, unpack_to(), kLimit));
  EXPECT_FALSE(fs::exists(unpack_to()));
}

// A gzip stream damaged in its last compressed byte: libarchive fails on it
// without any error text of its own.
constexpr std::string_view kSilentlyDamagedPackage{
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xed\xd1\x3d\x0a\x80\x30\x0c\x86\xe1\xcc\x9e\xa2\x37\x30"
    "\xa1\x8d\x9e\xc7\x4d\x27\xc1\xea\xfd\xfd\x19\x1d\x14\x84\x22\xe2\xfb\x2c\x09\xb4\x90\x0f\xbe\x5c"
    "\x4b\x71\xba\x69\xdd\x8f\xb9\x39\xcf\x63\x37\x8f\xda\x36\x16\xcd\x4c\xd4\x54\x2d\x49\xf0\xf2\xd1"
    "\x44\x96\x3c\x77\x53\x08\x32\x8d\xe3\x7c\xf5\xef\xee\xfd\xa3\x72\xdd\x15\xbf\xb1\x17\xdc\xa4\x74"
    "\xd1\x7f\x3c\xf7\x6f\xae\x12\xb4\x78\x32\xf9\x7d\xff\xfd\x50\xbd\x1d\x01\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\xc0\xee\x2b\xd6\x36\x08\x81\x00\x28\x00\x00",
    137};

// Every way a package is damaged ends in a sentence, never in an exception.
TEST_F(InstallationTest, EveryDamagedPackageIsRefusedWithASentence) {
  fs::create_directories(dir / "area");
  const fs::path archive = dir / "p.tar.gz";
  // Writes the bytes over the archive, unpacks without any exception allowed, removes any tree,
  // and returns the refusal sentence, or an empty string on success.
  const auto refusal = [&](std::string_view bytes) -> std::string {
    std::ofstream(archive, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::expected<void, std::string> unpacked;
    EXPECT_NO_THROW(unpacked = unpack_package(archive, unpack_to(), kLimit));
    fs::remove_all(unpack_to());
    return unpacked ? std::string() : unpacked.error();
  };
  const std::string silent = refusal(kSilentlyDamagedPackage);
  // A sentence ending in ": " would mean an empty library message was appended, so the silent
  // failure must still read as a full sentence.
  EXPECT_TRUE(silent.starts_with("The package ")) << silent;
  EXPECT_FALSE(silent.ends_with(": ")) << silent;

  test::write_package(archive, {{"bin/quillmarsh", Kind::file, "program"}, {"share", Kind::folder, ""}});
  const std::string good = test::read_file(archive);
  // Every cut length and every byte set to 0x00 and to 0xff is tried, three unpacks per byte
  // position. Each must succeed or end in a complete sentence.
  for (std::size_t at = 0; at < good.size(); ++at) {
    EXPECT_FALSE(refusal(std::string_view(good).substr(0, at)).ends_with(": ")) << "cut at " << at;
    for (const char value : {'\x00', '\xff'}) {
      std::string damaged = good;
      damaged[at] = value;
      EXPECT_FALSE(refusal(damaged).ends_with(": ")) << "byte " << at;
    }
  }
}

TEST_F(InstallationTest, OnlyAnInstalledCopyWithItsMarkerFindsItsInstallation) {
  const fs::path prefix = dir / "prefix";
  test::install_tree(prefix, test::installed_tree(prefix.string(), "0.1.1"));
  // find_installation follows a link to the program and finds the prefix holding the install
  // marker. A build folder, or a prefix whose marker was removed, is refused.
  EXPECT_EQ(*find_installation(prefix / "bin/quillmarsh"), prefix);
  // A link to the program counts where it leads.
  fs::create_symlink(prefix / "bin/quillmarsh", dir / "launcher");
  EXPECT_EQ(*find_installation(dir / "launcher"), prefix);

  fs::create_directories(dir / "build");
  std::ofstream(dir / "build/quillmarsh") << "built";
  EXPECT_EQ(find_installation(dir / "build/quillmarsh").error(),
            "Only a copy installed with cmake --install can update itself; this one runs from its build folder.");
  fs::remove(prefix / kInstallMarkerPath);
  EXPECT_FALSE(find_installation(prefix / "bin/quillmarsh"));
}

TEST_F(InstallationTest, AnInstallationSharingItsFolderIsNotOurs) {
  const fs::path prefix = dir / "prefix";
  test::install_tree(prefix, test::installed_tree(prefix.string(), "0.1.1"));
  // Any file or folder in the prefix that the installed tree does not hold makes it not ours, and
  // the error quotes that path.
  EXPECT_TRUE(check_installation_is_own(prefix));
  fs::create_directories(prefix / "bin");
  std::ofstream(prefix / "bin/someone-else") << "x";
  const auto shared = check_installation_is_own(prefix);
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().find("\"bin/someone-else\""), std::string::npos) << shared.error();
  fs::remove(prefix / "bin/someone-else");
  fs::create_directories(prefix / "games");
  EXPECT_FALSE(check_installation_is_own(prefix));
}

TEST_F(InstallationTest, AnUnpackedTreeIsAdaptedToWhereTheCopyIsInstalled) {
  const fs::path prefix = dir / "prefix";
  const fs::path tree = dir / "tree";
  // A tree built for /opt/quillmarsh gets its launcher Exec line and its marker prefix rewritten
  // to the real prefix. Without the program it gives a sentence, and without the marker it fails.
  test::install_tree(tree, test::installed_tree("/opt/quillmarsh", "0.1.2"));
  ASSERT_TRUE(adapt_unpacked_tree(tree, prefix));
  EXPECT_EQ(test::read_file(tree / kInstalledLauncherPath),
            "[Desktop Entry]\nExec=" + (prefix / "bin/quillmarsh").string() + " %u\n");
  EXPECT_EQ(parse_install_marker(test::read_file(tree / kInstallMarkerPath))->prefix, prefix.string());

  fs::remove(tree / kInstalledProgramPath);
  EXPECT_EQ(adapt_unpacked_tree(tree, prefix).error(), "The package holds no program to start.");
  fs::remove(tree / kInstallMarkerPath);
  EXPECT_FALSE(adapt_unpacked_tree(tree, prefix));
}

TEST_F(InstallationTest, ExchangingFoldersSwapsThemWhole) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "a/old") << "1";
  std::ofstream(dir / "b/new") << "2";
  // The folders' contents are swapped whole. A failed exchange with a missing folder leaves a as
  // it was. The staging folder is a hidden sibling: "prefix" becomes ".prefix.update".
  ASSERT_TRUE(exchange_folders(dir / "a", dir / "b"));
  EXPECT_TRUE(fs::exists(dir / "a/new"));
  EXPECT_TRUE(fs::exists(dir / "b/old"));
  EXPECT_FALSE(exchange_folders(dir / "a", dir / "missing"));
  EXPECT_TRUE(fs::exists(dir / "a/new"));
  EXPECT_EQ(update_staging_folder(dir / "prefix"), dir / ".prefix.update");
}

}  // namespace
}  // namespace qm
