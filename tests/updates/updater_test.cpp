// The updater of an installed copy: the feed, versions, and whole
// installations from the stand-in cloud into a temporary prefix.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "installation.hpp"
#include "platform/single_instance.hpp"
#include "platform/sim/recording_events.hpp"
#include "support/http_stub.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "updater.hpp"
#include "updates/package_support.hpp"
#include "updates/update_feed.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using namespace std::chrono_literals;

TEST(UpdateVersions, CompareBySemanticVersioning) {
  // Each case is (a, b, expected compare_versions(a, b)): 1, 0 or -1 for greater, equal or less,
  // and nullopt when either side cannot be parsed. The table pins these rules: a leading "v" is
  // accepted, a prerelease ranks below its release, numeric identifiers compare as numbers (rc.2 <
  // rc.10), an alphanumeric identifier outranks a numeric one, a longer identifier list wins on an
  // equal prefix, and "+build" metadata is ignored.
  const std::vector<std::tuple<std::string, std::string, std::optional<int>>> cases = {
      {"0.1.2", "0.1.1", 1},          {"0.1.1", "0.1.1", 0},          {"0.1.0", "0.1.1", -1},
      {"0.2.0", "0.1.9", 1},          {"1.0.0", "0.99.99", 1},        {"0.1.10", "0.1.9", 1},
      {"v0.1.2", "0.1.1", 1},         {"0.1.2-rc.1", "0.1.2", -1},    {"0.1.2-rc.2", "0.1.2-rc.10", -1},
      {"0.1.2-alpha", "0.1.2-1", 1},  {"0.1.2-a.b", "0.1.2-a", 1},    {"0.1.1+build.7", "0.1.1", 0},
      {"0.1", "0.1.1", std::nullopt}, {"0.1.01", "0.1.1", std::nullopt}, {"0.1.x", "0.1.1", std::nullopt},
      {"", "0.1.1", std::nullopt},    {"0.1.2-", "0.1.1", std::nullopt}, {"0.1.2-a..b", "0.1.1", std::nullopt},
  };
  // Streaming both operands names the failing pair, since one EXPECT covers every row.
  for (const auto& [a, b, order] : cases) EXPECT_EQ(compare_versions(a, b), order) << a << " vs " << b;
}

TEST(UpdateFeed, OffersOnlyANewerVersionWithItsPackage) {
  // The linux-x86_64 entry is the one read back below, though a windows-x86_64 entry sits beside
  // it.
  const std::string platforms =
      R"("platforms":{"linux-x86_64":{"url":"https://example.org/p.tar.gz","signature":"sig"},"windows-x86_64":{"url":"u","signature":"s"}})";
  // read_update_feed returns an error for an unusable feed, an empty optional when the feed's
  // version is not newer than the second argument, and otherwise the offer.
  auto newer = read_update_feed(R"({"version":"0.1.2","notes":"Faster.",)" + platforms + "}", "0.1.1");
  // Both layers must hold: the expected has a value and the optional has an offer; otherwise the
  // error text is shown.
  ASSERT_TRUE(newer && *newer) << (newer ? "" : newer.error());
  EXPECT_EQ((*newer)->version, "0.1.2");
  EXPECT_EQ((*newer)->current_version, "0.1.1");
  EXPECT_EQ((*newer)->notes, "Faster.");
  EXPECT_EQ((*newer)->package_url, "https://example.org/p.tar.gz");
  EXPECT_EQ((*newer)->signature, "sig");

  // A JSON null for notes is read as no notes, not as an error.
  EXPECT_EQ((*read_update_feed(R"({"version":"0.1.2","notes":null,)" + platforms + "}", "0.1.1"))->notes, std::nullopt);
  // An equal version is "nothing to offer", not an error.
  EXPECT_EQ(*read_update_feed(R"({"version":"0.1.1",)" + platforms + "}", "0.1.1"), std::nullopt);
  EXPECT_EQ(*read_update_feed(R"({"version":"0.0.9","platforms":{}})", "0.1.1"), std::nullopt);

  // Each feed must make the whole result an error: no entry for this platform, no signature, a
  // version that is not semantic, no version, no platforms, text after the JSON, and no JSON at
  // all.
  const std::vector<std::string> unusable = {
      R"({"version":"0.1.2","platforms":{}})",
      R"({"version":"0.1.2","platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":"latest","platforms":{}})",
      R"({"notes":"x","platforms":{}})",
      R"({"version":"0.1.2"})",
      R"({"version":"0.1.2","platforms":{}} trailing)",
      "<html>",
  };
  for (const std::string& feed : unusable) EXPECT_FALSE(read_update_feed(feed, "0.1.1")) << feed;
  // A feed that is no JSON is said in the user's words, naming the file.
  EXPECT_EQ(read_update_feed("nope", "0.1.1").error(),
            "The update feed could not be read: latest.json is not valid JSON (line 1, column 2)");
  // So is a field that holds the wrong thing, by its place in the file.
  const std::vector<std::pair<std::string, std::string>> misread = {
      {R"({"version":7,"platforms":{}})", "`version` in latest.json is not text"},
      {R"({"version":"0.1.2","platforms":[]})", "`platforms` in latest.json is not an object"},
      {R"({"version":"0.1.2","platforms":{"linux-x86_64":{"url":"u"}}})",
       "`platforms.linux-x86_64` in latest.json has no `signature`"},
      {R"({"version":"0.1.2","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})",
       "`platforms.linux-x86_64.url` in latest.json is not text"},
      {"[1]", "latest.json is not an object"},
  };
  for (const auto& [feed, sentence] : misread)
    EXPECT_EQ(read_update_feed(feed, "0.1.1").error(), "The update feed could not be read: " + sentence) << feed;
}

TEST(UpdateFeed, LiesOnTheModelServersHostAndNeedsHttpsAwayFromThisMachine) {
  // update_feed_url keeps scheme, host and port, drops any path and query, and appends
  // /releases/windows/latest.json.
  EXPECT_EQ(*update_feed_url("https://models.example.org"), "https://models.example.org/releases/windows/latest.json");
  EXPECT_EQ(*update_feed_url("https://models.example.org:8443/v1/?x=1"),
            "https://models.example.org:8443/releases/windows/latest.json");
  // Plain http is accepted only for loopback literals: other 127.x addresses, the full form of ::1
  // and the IPv4-mapped 127.0.0.1.
  for (const std::string here : {"http://127.0.0.1:4000", "http://127.0.0.2:4000", "http://[0:0:0:0:0:0:0:1]:4000",
                                 "http://[::ffff:127.0.0.1]:4000"})
    EXPECT_EQ(*update_feed_url(here), here + "/releases/windows/latest.json");
  // A mapped address outside 127.x is not loopback, so http is refused.
  EXPECT_FALSE(update_feed_url("http://[::ffff:10.0.0.1]:4000"));
  // A host name that merely starts with loopback digits is a name, not an address, so http is
  // refused; with https, as on the next line, the same name is fine.
  EXPECT_FALSE(update_feed_url("http://127.0.0.1.example.org:4000"));
  EXPECT_EQ(*update_feed_url("https://127.0.0.1.example.org:8443/models"),
            "https://127.0.0.1.example.org:8443/releases/windows/latest.json");
  EXPECT_EQ(update_feed_url("http://models.example.org").error(), "The update server address must be an https address.");
  EXPECT_FALSE(update_feed_url("ftp://127.0.0.1/"));
  EXPECT_FALSE(update_feed_url("not an address"));
  // Port 0, a port above 65535, an empty host and a "|" in the path all get the same sentence.
  for (const char* refused : {"https://models.example.org:0", "https://models.example.org:70000", "https:///models",
                              "https://models.example.org/a|b"})
    EXPECT_EQ(update_feed_url(refused).error(), "The update server address is not a valid server address.") << refused;
  // Credentials in the address get their own refusal rather than being dropped.
  EXPECT_EQ(update_feed_url("https://me:pw@models.example.org").error(),
            "The update server address holds a user name or password.");
}

TEST(UpdateFeed, StatusTextsCarryTheReasonPhrase) {
  // The text is the code followed by its reason phrase. A code with no known phrase gets "<unknown
  // status code>", as 599 shows.
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(UpdateFeed, PackagesAreSignedForTheirVersionAndFileAsTheUpdatePackageTargetSignsThem) {
  // cmake/MakeUpdatePackage.cmake writes this form (checked by the package test).
  EXPECT_EQ(update_trusted_comment("0.1.2", "quillmarsh-0.1.2-linux-x86_64.tar.gz"),
            "Quillmarsh 0.1.2 linux-x86_64 file:quillmarsh-0.1.2-linux-x86_64.tar.gz");
}

TEST(PackageUpdaterSetUp, RefusesAProgramFromItsBuildFolderAndABuildWithoutKey) {
  test::TempDir dir;
  PackageUpdaterConfig config;
  config.feed_url = "https://example.org/releases/windows/latest.json";
  config.public_key_base64 = test::make_key_pair(dir / "keys").public_base64;
  // A program path under QM_BUILD_DIR is treated as a build-folder copy and refused.
  config.program = fs::path(QM_BUILD_DIR) / "quillmarsh";
  EXPECT_EQ(make_package_updater(config).error(),
            "Only a copy installed with cmake --install can update itself; this one runs from its build folder.");

  // Writing a 0.1.1 installed tree gives make_package_updater a prefix it accepts as an installed
  // copy.
  test::install_tree(dir / "prefix", test::installed_tree((dir / "prefix").string(), "0.1.1"));
  config.program = dir / "prefix/bin/quillmarsh";
  EXPECT_TRUE(make_package_updater(config));
  // The http feed refusal also applies here, since example.org is no loopback host.
  config.feed_url = "http://example.org/feed";
  EXPECT_FALSE(make_package_updater(config));
  config.feed_url = "https://example.org/feed";
  // An empty public key is refused even when the feed and program are acceptable.
  config.public_key_base64.clear();
  EXPECT_EQ(make_package_updater(config).error(), "This build has no update key, so it cannot update itself.");

  // This test program, like the program in the build folder, is no installed copy.
  EXPECT_EQ(installed_program_updater(nullptr)().error(),
            "Only a copy installed with cmake --install can update itself; this one runs from its build folder.");
}

// Leaves the real updater's restart out: the test process must not become
// the installed program.
class NoRestart final : public Updater {
 public:
  // Forwards check and download_and_install, so download, verification and the tree swap really
  // run; only restart is replaced.
  explicit NoRestart(std::unique_ptr<Updater> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<OfferedUpdate>, std::string> check() override { return inner_->check(); }
  std::expected<void, std::string> download_and_install(const OfferedUpdate& update, const ChunkCallback& on_chunk) override {
    return inner_->download_and_install(update, on_chunk);
  }
  // Updates treats the returned sentence as the install failure. Tests therefore expect "restart
  // left out" as the error that marks a completed swap.
  std::string restart() override { return "restart left out"; }

 private:
  std::unique_ptr<Updater> inner_;
};

// Fixture with an installed 0.1.1 copy in dir/quillmarsh, a signed 0.1.2 package, and a control
// body telling standin to serve both.
class InstalledCopyTest : public ::testing::Test {
 protected:
  // key's initializer reads dir, which is declared before it. prefix and package are used only in
  // the body, which runs after every member exists.
  InstalledCopyTest() : key(test::make_key_pair(dir / "keys")) {
    test::install_tree(prefix, test::installed_tree(prefix.string(), "0.1.1"));
    // Snapshot of the untouched tree, compared after every failure and after a restart that puts
    // the old tree back.
    before = test::tree_content(prefix);
    // The new version, with an incompressible file so it arrives in many pieces.
    auto entries = test::installed_tree(prefix.string(), "0.1.2");
    // A fixed seed gives the package the same bytes, and so the same size, on every run.
    std::mt19937 random(7);
    std::string noise(3'000'000, '\0');
    // Each 32-bit draw is truncated to one char.
    for (char& c : noise) c = static_cast<char>(random());
    entries.push_back({"./share/quillmarsh/data.bin", ArchiveEntry::Kind::file, noise});
    // Entry 4 gets a manifest naming this prefix and all four files, data.bin among them, so the
    // installed record covers the added file.
    entries[4].content = R"({"prefix": ")" + prefix.string() +
                         R"(", "files": ["bin/quillmarsh", "share/applications/quillmarsh.desktop", "share/quillmarsh/data.bin", "share/quillmarsh/installation.json"]})";
    test::write_package(package, entries);
    fs::create_directories(dir / "expected");
    // The unpacked package in dir/expected is the tree the prefix must equal after a successful
    // swap. The single quotes assume paths without a quote character.
    test::run_command("tar -xzf '" + package.string() + "' -C '" + (dir / "expected").string() + "'");
    // By default the feed offers this package, served unchanged and signed with the fixture key.
    serve_package("normal", test::sign_file(key, package));
  }

  // The stand-in's feed offers 0.1.2 with this signature and package mode,
  // the package file served under `name`.
  void serve_package(const std::string& mode, const std::string& signature,
                     const std::string& name = "quillmarsh-0.1.2.tar.gz", const fs::path& file = {}) {
    // The control body sets the feed JSON, its HTTP status, which local file serves the package,
    // and a mode. The tests use "normal", "corrupt", "status-404", "cut" and "no-length".
    nlohmann::ordered_json control;
    control["feed"] = {{"version", "0.1.2"},
                       {"notes", "Faster start."},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", standin.url("http", "127.0.0.1", "/updates/" + name)}, {"signature", signature}}}}}};
    control["feed_status"] = 200;
    // An empty path means the fixture's own package.
    control["package_file"] = (file.empty() ? package : file).string();
    control["package_mode"] = mode;
    put_control(control.dump());
  }

  void put_control(const std::string& body) { test::put_update_control(standin, body); }

  // The program path inside prefix makes make_package_updater see an installed copy.
  // current_version 0.1.1 matches the installed tree, so the fed 0.1.2 counts as newer.
  PackageUpdaterConfig config() const {
    PackageUpdaterConfig c;
    c.feed_url = standin.url("http", "127.0.0.1", "/releases/windows/latest.json");
    c.public_key_base64 = key.public_base64;
    c.current_version = "0.1.1";
    c.program = prefix / "bin/quillmarsh";
    return c;
  }

  // Updates receives a factory; the lambda holds its own copy of c. Each call builds a fresh
  // package updater, passes any setup error through as unexpected, and wraps a good one in
  // NoRestart. Status events go to the fixture's sink, state to its shared UpdateState.
  Updates updates(PackageUpdaterConfig c) {
    return Updates(state, events, [c]() -> std::expected<std::unique_ptr<Updater>, std::string> {
      auto updater = make_package_updater(c);
      if (!updater) return std::unexpected(updater.error());
      return std::make_unique<NoRestart>(std::move(*updater));
    });
  }

  // Builds a temporary Updates for a single install, so each call starts from a new updater.
  std::expected<void, std::string> install(PackageUpdaterConfig c) { return updates(std::move(c)).install(); }

  // The failure contract: the same sentence is returned, sent as the last "update" event, and
  // logged with the [update] tag. The tree stays byte-for-byte as before and no staging folder
  // remains.
  void expect_unchanged_after_failure(const std::expected<void, std::string>& result, const std::string& sentence) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), sentence);
    // back() assumes at least one "update" event was emitted.
    EXPECT_EQ(events.payloads("update").back(), update_status_json(UpdateFailed{sentence}));
    EXPECT_TRUE(log.contains("[update] " + sentence));
    EXPECT_EQ(test::tree_content(prefix), before);
    EXPECT_FALSE(fs::exists(update_staging_folder(prefix)));
  }

  test::LogCapture log;
  test::TempDir dir;
  test::StandIn standin;
  test::KeyPair key;
  fs::path prefix = dir / "quillmarsh";
  fs::path package = dir / "quillmarsh-0.1.2.tar.gz";
  std::vector<std::pair<std::string, std::string>> before;
  UpdateState state;
  platform::sim::RecordingEventSink events;
};

TEST_F(InstalledCopyTest, ChecksDownloadsVerifiesAndSwapsInTheNewTree) {
  // check alone emits exactly one event, the offer with its version and notes.
  auto u = updates(config());
  u.check();
  EXPECT_THAT(events.payloads("update"),
              ::testing::ElementsAre(R"({"state":"available","version":"0.1.2","notes":"Faster start."})"));

  const auto result = u.install();
  // The restart error shows the swap itself went through.
  ASSERT_EQ(result.error(), "The update could not be installed: restart left out");
  auto emitted = events.payloads("update");
  // Drops the "available" event from check, leaving the download, installing and failed events.
  emitted.erase(emitted.begin());
  // At least two downloading events, then installing and failed: the 3 MB file must not arrive as
  // one piece.
  ASSERT_GE(emitted.size(), 4u);
  // Subtracting installing and failed leaves the downloading count, which stays at most 101 even
  // for a multi-megabyte download.
  EXPECT_LE(emitted.size() - 2, 101u);
  for (std::size_t i = 0; i + 2 < emitted.size(); ++i) EXPECT_TRUE(emitted[i].starts_with(R"({"state":"downloading")"));
  const std::string size = std::to_string(fs::file_size(package));
  // The last progress event has done equal to total and to the file size, so total comes from the
  // response's length.
  EXPECT_EQ(emitted[emitted.size() - 3], R"({"state":"downloading","done":)" + size + R"(,"total":)" + size + "}");
  EXPECT_EQ(emitted[emitted.size() - 2], R"({"state":"installing"})");

  EXPECT_EQ(test::tree_content(prefix), test::tree_content(dir / "expected"));
  // The previous tree waits beside it until the new program has started.
  EXPECT_EQ(test::tree_content(update_staging_folder(prefix) / "tree"), before);
  // Given the program path, remove_update_leftovers deletes the staging folder that held the
  // previous tree.
  remove_update_leftovers(prefix / "bin/quillmarsh");
  EXPECT_FALSE(fs::exists(update_staging_folder(prefix)));
}

TEST_F(InstalledCopyTest, ARestartThatCannotStartTheNewProgramPutsThePreviousTreeBackAndKeepsTheInstance) {
  // This process takes the single-instance lock and the data-folder lock. Their descriptors reach
  // the updater through instance_locks below.
  auto claim = platform::claim_single_instance(dir.path(), "test.instance", {{"running"}, "/"}, 100ms);
  ASSERT_TRUE(claim && std::holds_alternative<std::unique_ptr<platform::InstanceListener>>(*claim));
  const auto& instance = std::get<std::unique_ptr<platform::InstanceListener>>(*claim);
  // An empty handler is enough for a later launch to be handed over to this listener.
  instance->listen([](platform::Launch) {});
  auto data_claim = platform::lock_data_folder(dir / "data");
  ASSERT_TRUE(data_claim && std::holds_alternative<FileDescriptor>(*data_claim));
  const int data_lock = std::get<FileDescriptor>(*data_claim).get();
  auto c = config();
  // The lambda captures by reference, so instance and data_lock must outlive the updater.
  c.instance_locks = [&] { return std::vector<int>{instance->lock_descriptor(), data_lock}; };
  auto updater = make_package_updater(c);
  ASSERT_TRUE(updater);
  // Driving the updater directly, not through Updates, lets the test delete the new program
  // between install and restart.
  auto offered = (*updater)->check();
  ASSERT_TRUE(offered && *offered);
  ASSERT_TRUE((*updater)->download_and_install(**offered, [](std::uint64_t, std::optional<std::uint64_t>) {}));
  fs::remove(prefix / kInstalledProgramPath);  // the new program vanishes before it can start
  // The failed start is returned as a sentence that names the OS error and says the old tree is
  // back.
  const std::string sentence = (*updater)->restart();
  EXPECT_EQ(sentence,
            "The new version could not be started: No such file or directory; the previous version is back in place");
  EXPECT_EQ(test::tree_content(prefix), before);
  EXPECT_FALSE(fs::exists(update_staging_folder(prefix)));
  // This process is still the one instance: a launch reaches it, and a
  // program it starts later does not inherit the lock.
  auto next = platform::claim_single_instance(dir.path(), "test.instance", {{"next"}, "/"}, 2s);
  // A second claim waiting up to 2s gets HandedOver, showing this process kept listening.
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<platform::HandedOver>(*next));
  // Both lock descriptors have FD_CLOEXEC set, so a program exec'd from here later does not hold
  // the locks.
  EXPECT_EQ(::fcntl(instance->lock_descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(data_lock, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Locking the data folder again reports FolderInUse, so the lock survived the failed restart.
  auto again = platform::lock_data_folder(dir / "data");
  EXPECT_TRUE(again && std::holds_alternative<platform::FolderInUse>(*again)) << "the data folder is still this one's";
}

TEST_F(InstalledCopyTest, APackageMadeForAnotherPrefixIsAdapted) {
  // The package's launcher and manifest name /opt/quillmarsh, not this prefix.
  auto entries = test::installed_tree("/opt/quillmarsh", "0.1.2");
  test::write_package(package, entries);
  serve_package("normal", test::sign_file(key, package));
  (void)install(config());
  // After the install the launcher's Exec line points at this prefix's program. The install result
  // is ignored because NoRestart always fails the final step.
  EXPECT_EQ(test::read_file(prefix / kInstalledLauncherPath),
            "[Desktop Entry]\nExec=" + (prefix / "bin/quillmarsh").string() + " %u\n");
  EXPECT_EQ(test::read_file(prefix / "bin/quillmarsh"), "#!/bin/sh\necho 0.1.2\n");
}

TEST_F(InstalledCopyTest, AChangedByteOrAnotherKeyLeavesTheInstallationAsItWas) {
  // "corrupt" alters the package in transit, so the check fails only after the download.
  serve_package("corrupt", test::sign_file(key, package));
  expect_unchanged_after_failure(install(config()),
                                 "The update could not be installed: The package does not match its signature.");

  // The key id is in the signature: no byte of the package is fetched.
  const test::KeyPair other = test::make_key_pair(dir / "other-keys");
  serve_package("normal", test::sign_file(other, package));
  // Request and event counts taken before the install let the checks below look only at what this
  // install did.
  const std::size_t requests_before = standin.log().size(), updates_before = events.payloads("update").size();
  const auto by_other = install(config());
  ASSERT_FALSE(by_other);
  EXPECT_TRUE(by_other.error().starts_with("The update could not be installed: The package is signed with the key "))
      << by_other.error();
  // The exact sentence names the key, so the helper is given the error it got.
  expect_unchanged_after_failure(by_other, by_other.error());
  // Only the failed event is added; no downloading event means the key mismatch was found from the
  // signature before any download.
  EXPECT_EQ(events.payloads("update").size(), updates_before + 1);  // straight to failed, no downloading
  // This local log shadows the fixture's LogCapture for the rest of the test;
  // expect_unchanged_after_failure still uses the member.
  const auto log = standin.log();
  // No request to /updates means no package byte was fetched.
  for (std::size_t i = requests_before; i < log.size(); ++i) EXPECT_NE(test::log_field(log[i], "endpoint"), "/updates");
}

TEST_F(InstalledCopyTest, AnOldSignedPackageOfferedAsANewerVersionIsRefusedBeforeItsDownload) {
  const fs::path old_package = dir / "quillmarsh-0.1.1.tar.gz";
  test::write_package(old_package, test::installed_tree(prefix.string(), "0.1.1"));
  // The signature's trusted comment names 0.1.1 and the old file, though the feed offers 0.1.2.
  const std::string old_signature = test::sign_file(key, old_package, update_trusted_comment("0.1.1", old_package.filename().string()));
  const std::string refused = "The update could not be installed: The package's signature is not for the offered version 0.1.2 (file {}).";
  struct Case {
    std::string signature, name;
  };
  // Every case is signed by the right key but with a comment naming the wrong version, the wrong
  // file, or no file. The old file is served under name, which is the file the offer's address
  // points to.
  const Case cases[] = {
      {old_signature, "quillmarsh-0.1.1.tar.gz"},  // the old package offered as 0.1.2
      {old_signature, "quillmarsh-0.1.2.tar.gz"},  // renamed too
      {test::sign_file(key, old_package, update_trusted_comment("0.1.2", "quillmarsh-0.1.2-other.tar.gz")),
       "quillmarsh-0.1.2.tar.gz"},
      {test::sign_file(key, old_package, "Quillmarsh 0.1.2 linux-x86_64"), "quillmarsh-0.1.2.tar.gz"},
  };
  for (const Case& c : cases) {
    serve_package("normal", c.signature, c.name, old_package);
    const std::size_t requests_before = standin.log().size();
    // fmt::runtime is needed because refused is a runtime string, not a compile-time format.
    expect_unchanged_after_failure(install(config()), fmt::format(fmt::runtime(refused), c.name));
    const auto log = standin.log();
    for (std::size_t i = requests_before; i < log.size(); ++i)
      EXPECT_NE(test::log_field(log[i], "endpoint"), "/updates") << "no download of " << c.name;
  }
  // The comment made by the package target, for the offered version and file, is accepted.
  serve_package("normal", test::sign_file(key, package, update_trusted_comment("0.1.2", "quillmarsh-0.1.2.tar.gz")));
  EXPECT_EQ(install(config()).error(), "The update could not be installed: restart left out");
  EXPECT_EQ(test::tree_content(prefix), test::tree_content(dir / "expected"));
}

TEST_F(InstalledCopyTest, OnlyANewerVersionIsInstalled) {
  auto updater = make_package_updater(config());
  ASSERT_TRUE(updater);
  // An equal version, an older one, a prerelease of the running version and a non-semantic version
  // are all refused with the same sentence.
  for (const std::string version : {"0.1.1", "0.1.0", "0.1.1-rc.1", "latest"}) {
    // Each offer carries a signature whose comment matches its own version and file, so the
    // refusal can only come from the version comparison.
    const OfferedUpdate same{version, "0.1.1", std::nullopt, standin.url("http", "127.0.0.1", "/updates/quillmarsh-" + version + ".tar.gz"),
                             test::sign_file(key, package, update_trusted_comment(version, "quillmarsh-" + version + ".tar.gz"))};
    // download_and_install itself checks the version, whether or not check produced the offer.
    EXPECT_EQ((*updater)->download_and_install(same, [](std::uint64_t, std::optional<std::uint64_t>) {}).error(),
              "Version " + version + " is not newer than the running version 0.1.1, so it is not installed.");
  }
  EXPECT_EQ(test::tree_content(prefix), before);
  EXPECT_FALSE(fs::exists(update_staging_folder(prefix)));
}

TEST_F(InstalledCopyTest, DownloadFailuresSayWhatHappened) {
  const std::string signature = test::sign_file(key, package);
  serve_package("status-404", signature);
  expect_unchanged_after_failure(
      install(config()), "The update could not be installed: Download request failed with status: 404 Not Found");
  // A 404 before any body yields no downloading event, only failed.
  EXPECT_EQ(events.payloads("update").size(), 1u);  // no piece arrived: straight to failed

  // "cut" breaks off the connection mid-body; the error names that, not a signature mismatch.
  serve_package("cut", signature);
  const auto cut = install(config());
  ASSERT_FALSE(cut);
  expect_unchanged_after_failure(cut, "The update could not be installed: The download failed: the connection broke off");

  serve_package("normal", signature);
  auto small = config();
  // A limit below the multi-megabyte package makes the install fail on size.
  small.max_package_bytes = 100'000;
  expect_unchanged_after_failure(install(small), "The update could not be installed: The package is larger than 100000 bytes.");
}

TEST_F(InstalledCopyTest, WithoutContentLengthProgressIsReportedOnceWithTotalNull) {
  // "no-length" serves the package without a Content-Length header.
  serve_package("no-length", test::sign_file(key, package));
  (void)install(config());
  const auto emitted = events.payloads("update");
  // One downloading event with total null, then installing, then the restart failure.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_THAT(emitted[0], ::testing::MatchesRegex(R"(\{"state":"downloading","done":[0-9]+,"total":null\})"));
  EXPECT_EQ(emitted[1], R"({"state":"installing"})");
  EXPECT_EQ(test::tree_content(prefix), test::tree_content(dir / "expected"));
}

TEST_F(InstalledCopyTest, AFeedThatCannotBeUsedIsAFailedCheckThatSaysWhatIsWrong) {
  // A non-200 feed status is reported with its reason phrase before any JSON is read.
  put_control(R"({"feed_status": 500})");
  const auto result = install(config());
  EXPECT_EQ(result.error(), "The update server answered 500 Internal Server Error for the update feed.");
  put_control(R"({"feed_status": 200, "feed_raw": "{\"version\": 7}"})");
  // install runs a second time only to show the error text when the check fails.
  EXPECT_TRUE(install(config()).error().starts_with("The update feed could not be read: ")) << install(config()).error();
  // The download would go to the whole name, not to the loopback address it starts with.
  for (const std::string package : {"http://updates.example.org/quillmarsh-0.1.2.tar.gz",
                                    "http://127.0.0.1.example.org/quillmarsh-0.1.2.tar.gz"}) {
    // The feed itself is on loopback http, but the package address is judged by its own host.
    // Neither name is a loopback literal, so http is refused for both.
    put_control(R"({"feed_status": 200, "feed": {"version": "0.1.2", "platforms": {"linux-x86_64":
        {"url": ")" + package + R"(", "signature": "s"}}}})");
    EXPECT_EQ(install(config()).error(), "The update feed's package address must be an https address.") << package;
  }
  // Only a server that gives no answer is one that could not be reached,
  // said in the program's words, not the HTTP library's.
  auto unreachable = config();
  // The test relies on nothing answering on this loopback port; the refused connection is said as
  // "could not reach".
  unreachable.feed_url = "http://127.0.0.1:9/releases/windows/latest.json";
  EXPECT_EQ(install(unreachable).error(), "Could not reach the update server: error sending request");
  // Failures reaching or reading the feed during install emit no "update" event, unlike the
  // download failures above.
  EXPECT_THAT(events.payloads("update"), ::testing::IsEmpty());
  EXPECT_EQ(test::tree_content(prefix), before);
  // The stub's entry carries 1s, longer than the 300ms feed_timeout set below, so the request
  // times out.
  test::HttpStub silent({{200, "{}", 1s}});
  auto slow = config();
  slow.feed_url = silent.url("/releases/windows/latest.json");
  slow.feed_timeout = 300ms;
  EXPECT_EQ(install(slow).error(), "Could not reach the update server: timed out");
  // check returns its failure as a sentence, adding its own lead-in to the same reason.
  EXPECT_EQ(updates(slow).check(), "Could not check for updates: Could not reach the update server: timed out");
}

TEST_F(InstalledCopyTest, AFolderSharedWithOtherProgramsIsNeverSwapped) {
  // A file missing from the manifest makes the prefix look shared with other programs.
  std::ofstream(prefix / "bin/other-program") << "theirs";
  before = test::tree_content(prefix);
  const auto result = install(config());
  ASSERT_FALSE(result);
  // The error names the file the program did not install; the tree is left untouched rather than
  // swapped.
  EXPECT_NE(result.error().find("which Quillmarsh did not install"), std::string::npos) << result.error();
  EXPECT_EQ(test::tree_content(prefix), before);
}

}  // namespace
}  // namespace qm
