// An installed copy of the program (`cmake --install --prefix` into a
// temporary folder) takes the update the stand-in offers: the package is
// this build's install tree with one more file, signed with the build's
// update key. The process that installs it becomes the new program, which
// shows its window (the user installed from it), holds the single instance
// and answers a second launch.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "installation.hpp"
#include "json.hpp"
#include "support/standin.hpp"
#include "updates/package_support.hpp"
#include "updates/update_feed.hpp"

// Lets each Process copy the test's own environment into the child before applying its overrides.
extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `condition` every 50 ms and returns false once the deadline has passed. The condition is
// always evaluated at least once, so a limit of 0 ms still gives a single check.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Runs a child with posix_spawn and, unless an exit status was already collected, kills and reaps
// it when it goes out of scope, so a failing assertion leaves no process behind.
class Process {
 public:
  // An inherited entry is dropped when an extra entry starts with the same "NAME=". For example,
  // the extra "XDG_RUNTIME_DIR=<dir>/runtime" gives the prefix "XDG_RUNTIME_DIR=", which removes
  // the inherited value. The extras are then appended.
  Process(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto overridden = [&](const std::string& extra) {
        return entry.starts_with(extra.substr(0, extra.find('=') + 1));
      };
      if (std::ranges::none_of(extra_env, overridden)) env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    // `argv` and `envp` point into `args` and `env`, which stay alive until posix_spawn returns at
    // the end of the constructor.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn does no PATH search, so the first argument must be a path. On failure `pid_`
    // stays -1, which the test checks through pid().
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Each poll reaps the child with WNOHANG and records its status. Once `exit_code_` is set, later
  // calls return it at once. The result is nullopt while the child still runs at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    wait_for(
        [&] {
          int status = 0;
          // A child ended by a signal is recorded as 128, so it is never mistaken for a clean exit
          // 0.
          if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
          return exit_code_.has_value();
        },
        limit);
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

TEST(InstalledCopy, UpdatesItselfAndRestartsAsTheSingleInstance) {
  const fs::path build(QM_BUILD_DIR);
  const fs::path secret_key = build / "update-signing/update.key";
  // The package must be signed with the key this build trusts, so a build without its own key
  // cannot run the test.
  if (!fs::exists(secret_key)) GTEST_SKIP() << "this build has no key pair of its own";
  test::TempDir dir;
  const fs::path prefix = dir / "quillmarsh";
  test::run_command("cmake --install '" + build.string() + "' --prefix '" + prefix.string() + "' > /dev/null");

  // The package: the same install with a release file more, made for this prefix.
  const fs::path stage = dir / "stage";
  // A DESTDIR install with the same prefix puts files made for `prefix` under `stage`. For a
  // prefix /tmp/t/quillmarsh, the tree lands at stage/tmp/t/quillmarsh.
  test::run_command("DESTDIR='" + stage.string() + "' cmake --install '" + build.string() + "' --prefix '" +
                    prefix.string() + "' > /dev/null");
  // relative_path drops the leading "/". Without it, the `/` operator would replace `stage` with
  // the absolute prefix.
  const fs::path tree = stage / prefix.relative_path();
  std::ofstream(tree / "share/quillmarsh/release.txt") << "0.1.2\n";
  // The new file is added to the marker's file list, so the marker in the package lists every file
  // in the packed tree.
  auto marker = parse_install_marker(test::read_file(tree / kInstallMarkerPath));
  ASSERT_TRUE(marker);
  marker->files.push_back("share/quillmarsh/release.txt");
  std::ofstream(tree / kInstallMarkerPath, std::ios::trunc) << install_marker_json(*marker);
  const fs::path package = dir / "quillmarsh-0.1.2-linux-x86_64.tar.gz";
  test::run_command("tar -czf '" + package.string() + "' -C '" + tree.string() + "' .");
  // This is the sorted content of the tree as packed. After the update, the installed prefix must
  // equal it exactly.
  const auto expected = test::tree_content(tree);
  // Only the secret key file is used by sign_file, so the two text fields stay empty.
  test::KeyPair build_key{build / "update-signing/update.pub", secret_key, "", ""};
  const std::string signature = test::sign_file(build_key, package);

  test::StandIn standin;
  nlohmann::ordered_json control;
  control["feed"] = {{"version", "0.1.2"},
                     {"notes", "Faster start."},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", standin.url("http", "127.0.0.1", "/updates/quillmarsh-0.1.2-linux-x86_64.tar.gz")},
                         {"signature", signature}}}}}};
  control["package_file"] = package.string();
  test::put_update_control(standin, control.dump());

  fs::create_directories(dir / "data");
  // Set up before: only the update's own word brings the window back.
  test::write_file(dir / "data/settings.json", R"({"onboarded": true})");
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  const std::vector<std::string> env = {
      "QUILLMARSH_DATA_DIR=" + (dir / "data").string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(), "QUILLMARSH_MODELS_URL=" + standin.url("http", "127.0.0.1", "")};
  const fs::path events_file = dir / "events.txt";
  const fs::path program = prefix / kInstalledProgramPath;
  Process running({QM_UPDATE_RUNNER, program.string(), standin.url("http", "127.0.0.1", "/releases/windows/latest.json"),
                   events_file.string(), test::base64_of_file(build / "update-signing/update.pub")},
                  env);
  ASSERT_GT(running.pid(), 0);

  // The installing process becomes the installed program and claims the instance again.
  const fs::path self = fs::path("/proc") / std::to_string(running.pid()) / "exe";
  const fs::path socket = dir / "runtime/com.quillmarsh.windows.sock";
  ASSERT_TRUE(wait_for(
      [&] {
        std::error_code ec;
        // The error_code overload returns an empty path instead of throwing while the link cannot
        // be read. The socket shows that the single instance has been claimed again.
        return fs::read_symlink(self, ec) == program && fs::exists(socket);
      },
      60s))
      << test::read_file(events_file);
  // xdotool exits 0 only when it finds a visible window of this pid titled exactly "Quillmarsh".
  const std::string window_search = "xdotool search --all --onlyvisible --pid " + std::to_string(running.pid()) +
                                    " --name '^Quillmarsh$' > /dev/null 2>&1";
  EXPECT_TRUE(wait_for([&] { return std::system(window_search.c_str()) == 0; }, 60s)) << "the main window is shown";
  // The previous tree is removed by the new program.
  EXPECT_TRUE(wait_for([&] { return !fs::exists(update_staging_folder(prefix)); }, 15s));
  EXPECT_EQ(test::tree_content(prefix), expected);

  std::vector<std::string> updates;
  std::istringstream lines(test::read_file(events_file));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("update ")) updates.push_back(line.substr(7));
  // At least the offer, one download step and the installing state must appear.
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates.front(), R"({"state":"available","version":"0.1.2","notes":"Faster start."})");
  EXPECT_EQ(updates.back(), R"({"state":"installing"})");
  // There is at most one downloading event per whole percentage from 0 to 100.
  EXPECT_LE(updates.size() - 2, 101u);
  for (std::size_t i = 1; i + 1 < updates.size(); ++i) EXPECT_TRUE(updates[i].starts_with(R"({"state":"downloading")"));

  // A second launch hands over to the new program and ends.
  Process second({program.string()}, env);
  EXPECT_EQ(second.wait_exit(20s), 0);
  // A 0 ms limit polls once; nullopt means the updated program has not exited.
  EXPECT_FALSE(running.wait_exit(0ms)) << "the updated program is still running";
}

}  // namespace
}  // namespace qm
