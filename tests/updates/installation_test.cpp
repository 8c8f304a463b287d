// Unpacking update packages, the install marker, and swapping trees.
#include <gtest/gtest.h>

#include "installation.hpp"
#include "updates/package_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

constexpr std::uint64_t kLimit = 1 << 20;

class InstallationTest : public ::testing::Test {
 protected:
  // The area the package must stay in lies one level down, so that an escape
  // would land beside it, where the test looks.
  fs::path unpack_to() const { return dir / "area" / "tree"; }

  test::TempDir dir;
};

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
    fs::remove_all(dir / "area");
    fs::create_directories(dir / "area");
    const fs::path archive = dir / "p.tar.gz";
    test::write_package(archive, entries);
    const auto result = unpack_package(archive, unpack_to(), kLimit);
    EXPECT_FALSE(result) << what;
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("The package entry ")) << what << ": " << result.error();
    }
    EXPECT_FALSE(fs::exists(unpack_to())) << what << ": the half-unpacked tree stays";
    EXPECT_TRUE(fs::is_empty(dir / "area")) << what;
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "quillmarsh-escaped-absolute")) << what;
  }
}

TEST_F(InstallationTest, RefusesDamagedAndOversizedPackages) {
  fs::create_directories(dir / "area");
  const fs::path archive = dir / "p.tar.gz";
  test::write_package(archive, {{"big", Kind::file, std::string(2 * kLimit, 'b')}});
  EXPECT_EQ(unpack_package(archive, unpack_to(), kLimit).error(), "The package unpacks to more than the size limit.");
  std::ofstream(archive, std::ios::binary) << "not a package";
  EXPECT_FALSE(unpack_package(archive, unpack_to(), kLimit));
  EXPECT_FALSE(fs::exists(unpack_to()));
}

TEST_F(InstallationTest, OnlyAnInstalledCopyWithItsMarkerFindsItsInstallation) {
  const fs::path prefix = dir / "prefix";
  test::install_tree(prefix, test::installed_tree(prefix.string(), "0.1.1"));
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
  ASSERT_TRUE(exchange_folders(dir / "a", dir / "b"));
  EXPECT_TRUE(fs::exists(dir / "a/new"));
  EXPECT_TRUE(fs::exists(dir / "b/old"));
  EXPECT_FALSE(exchange_folders(dir / "a", dir / "missing"));
  EXPECT_TRUE(fs::exists(dir / "a/new"));
  EXPECT_EQ(update_staging_folder(dir / "prefix"), dir / ".prefix.update");
}

}  // namespace
}  // namespace qm
