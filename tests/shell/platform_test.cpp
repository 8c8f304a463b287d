// The Linux facilities that need no display: single instance, desktop
// entries, the folder a download goes to, the work area of a monitor, the tray icon's pixel format, which
// X errors a lost window explains.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sched.h>
#include <vector>
#include <thread>

#include "platform/desktop_entry.hpp"
#include "platform/folders.hpp"
#include "platform/linux/tray_icon.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_lost_windows.hpp"
#include "platform/sim/fake_steady_clock.hpp"
#include "platform/single_instance.hpp"
#include "process_environment.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

const Launch kSecond{{"/usr/bin/quillmarsh", "quillmarsh://auth-callback?code=x"}, "/home/someone"};

bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  return condition();
}

ino_t inode(const std::filesystem::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

ino_t inode(int fd) {
  struct stat info{};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

std::unique_ptr<InstanceListener> claim_first(const std::filesystem::path& folder) {
  auto claim = claim_single_instance(folder, "test.instance", {{"first"}, "/"}, 200ms);
  EXPECT_TRUE(claim.has_value());
  auto* listener = std::get_if<std::unique_ptr<InstanceListener>>(&*claim);
  return listener ? std::move(*listener) : nullptr;
}

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndFolder) {
  test::TempDir folder;
  auto listener = claim_first(folder.path());
  ASSERT_TRUE(listener);
  std::promise<Launch> received;
  listener->listen([&](Launch launch) { received.set_value(std::move(launch)); });

  auto second = claim_single_instance(folder.path(), "test.instance", kSecond, 1s);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  auto launch = received.get_future();
  ASSERT_EQ(launch.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(launch.get(), kSecond);

  struct stat info{};
  ASSERT_EQ(::stat((folder / "test.instance.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SingleInstance, AnInstanceThatNeverRunsTheLaunchGetsNoAnswer) {
  test::TempDir folder;
  auto listener = claim_first(folder.path());  // receives, but never listens
  Patience patience(300ms);
  patience.run_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto second = claim_single_instance(folder.path(), "test.instance", kSecond, patience);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(*second));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The rules of waiting for a copy that holds a lock, on a clock the test
// moves: each case scripts what every try finds at the time it is made.
TEST(LaunchPatience, TriesUntilTheLimitHasPassedAndOnceMoreAtItsEnd) {
  struct Case {
    std::string name;
    std::function<Try(std::chrono::milliseconds at, sim::FakeSteadyClock& clock)> found;
    bool done;
    std::chrono::milliseconds ends_at;
    int tries;
  };
  const auto again = [](std::chrono::milliseconds, sim::FakeSteadyClock&) { return Try::again; };
  const std::vector<Case> cases{
      {"held for the whole limit: no answer, after a last try at its end", again, false, 1000ms, 21},
      {"let go at the very end: taken by the last try",
       [](std::chrono::milliseconds at, sim::FakeSteadyClock&) { return at >= 1000ms ? Try::done : Try::again; }, true,
       1000ms, 21},
      {"handed over on the seventh try",
       [](std::chrono::milliseconds at, sim::FakeSteadyClock&) { return at == 300ms ? Try::done : Try::again; }, true,
       300ms, 7},
      {"given back by an ending copy: the limit starts again",
       [](std::chrono::milliseconds at, sim::FakeSteadyClock&) { return at == 800ms ? Try::given_back : Try::again; },
       false, 1800ms, 37},
      {"a try that waited past the limit for an answer is the last",
       [](std::chrono::milliseconds at, sim::FakeSteadyClock& clock) {
         if (at == 500ms) clock.advance(900ms);
         return Try::again;
       },
       false, 1400ms, 11},
  };
  for (const Case& c : cases) {
    sim::FakeSteadyClock clock;
    const auto start = clock.now();
    Patience patience(1s);
    patience.clock = &clock;
    patience.sleep = [&](std::chrono::milliseconds pause) { clock.advance(pause); };
    int tries = 0;
    const bool done = keep_trying(patience, [&](SteadyClock::time_point) {
      ++tries;
      return c.found(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start), clock);
    });
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_EQ(clock.now() - start, c.ends_at) << c.name;
    EXPECT_EQ(tries, c.tries) << c.name;
  }
}

// A launch counts as handed over only once the instance runs it (on its
// main thread, here a queue the test runs by hand). An instance that is
// ending gives launches back, removes its socket, and the launch starts
// the next instance as soon as the lock is let go.
TEST(SingleInstance, ALaunchIsTakenOnlyWhenItRunsAndAnEndingInstanceGivesItBack) {
  test::TempDir folder;
  auto first = claim_first(folder.path());
  ASSERT_TRUE(first);
  std::mutex mutex;
  std::vector<std::function<void()>> main_thread;
  std::vector<Launch> ran;
  first->listen([&](Launch launch) { ran.push_back(std::move(launch)); },
                [&](std::function<void()> work) {
                  std::lock_guard lock(mutex);
                  main_thread.push_back(std::move(work));
                });
  const auto queued = [&] {
    std::lock_guard lock(mutex);
    return main_thread.size();
  };
  const auto run_queued = [&] {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex);
      work.swap(main_thread);
    }
    for (auto& w : work) w();
  };
  const auto launch = [&] {
    return std::async(std::launch::async,
                      [&] { return claim_single_instance(folder.path(), "test.instance", kSecond, 10s); });
  };

  auto handed = launch();
  ASSERT_TRUE(wait_for([&] { return queued() == 1; }));
  EXPECT_EQ(handed.wait_for(0s), std::future_status::timeout) << "not taken before it runs";
  run_queued();
  ASSERT_EQ(handed.wait_for(5s), std::future_status::ready);
  auto claim = handed.get();
  ASSERT_TRUE(claim.has_value());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  EXPECT_THAT(ran, ::testing::ElementsAre(kSecond));

  auto next = launch();
  ASSERT_TRUE(wait_for([&] { return queued() == 1; }));
  first->stop();  // the first step of the end
  EXPECT_FALSE(std::filesystem::exists(folder / "test.instance.sock"));
  run_queued();  // what the main thread had not run yet, never runs
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout) << "waits while the ending copy holds the lock";
  first.reset();  // the process ends
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  auto took = next.get();
  ASSERT_TRUE(took.has_value());
  auto* listener = std::get_if<std::unique_ptr<InstanceListener>>(&*took);
  ASSERT_TRUE(listener) << "the launch starts the next instance";
  (*listener)->listen([](Launch) {});
  auto later = claim_single_instance(folder.path(), "test.instance", kSecond, 2s);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
}

// What a restart does: the instance execs another program and leaves it the
// lock's descriptor. That program is the instance from its first moment.
TEST(SingleInstance, AProgramStartedByExecTakesOverTheInstanceItsLockIsLeftTo) {
  test::TempDir folder;
  const std::string result = (folder / "heir.txt").string();
  const pid_t child = ::fork();
  if (child == 0) {
    auto claim = claim_single_instance(folder.path(), "test.instance", {{"first"}, "/"}, 100ms);
    auto* listener = claim ? std::get_if<std::unique_ptr<InstanceListener>>(&*claim) : nullptr;
    if (!listener) ::_exit(3);
    (*listener)->listen([](Launch) {});
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fcntl((*listener)->lock_descriptor(), F_SETFD, 0);
    ::execl(QM_INSTANCE_HEIR, QM_INSTANCE_HEIR, folder.path().c_str(), "test.instance", result.c_str(), nullptr);
    ::_exit(4);
  }
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    got = test::read_file(result);
  }
  EXPECT_EQ(got, "instance");
  // Another launch hands over to it, and once it ends the next one is the instance.
  auto second = claim_single_instance(folder.path(), "test.instance", kSecond, 2s);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(claim_first(folder.path()));
}

TEST(SingleInstance, AnInstanceThatDiedLeavesNothingBehind) {
  test::TempDir folder;
  // A crashed instance: its process ends without cleaning up; the kernel
  // drops the lock, the socket file stays.
  const pid_t child = ::fork();
  if (child == 0) {
    auto claim = claim_single_instance(folder.path(), "test.instance", {{"crashing"}, "/"}, 100ms);
    ::_exit(claim && std::holds_alternative<std::unique_ptr<InstanceListener>>(*claim) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(std::filesystem::exists(folder / "test.instance.sock"));
  EXPECT_TRUE(claim_first(folder.path()));
}

// Two copies with different instance folders still never share a data
// folder: the lock lives in the data folder itself.
TEST(DataFolderLock, HeldByOneProcessUntilItEnds) {
  test::TempDir root;
  const auto folder = root / "not/yet";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto claim = lock_data_folder(folder);
    const char held = claim && std::holds_alternative<FileDescriptor>(*claim) ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    ::pause();
    ::_exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  auto second = lock_data_folder(folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<FolderInUse>(*second));
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "instance.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto after = lock_data_folder(folder);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(std::holds_alternative<FileDescriptor>(*after));
  ::close(ready[0]);
  ::close(ready[1]);
}

// Runs `prepare` and then lock_data_folder(folder) in a child process, which
// may change its own mounts or user for it. The claim as text: "held",
// "in use" or its error, then each line it had to say. None when `prepare`
// could not set the case up here (no mount namespaces, say).
std::optional<std::string> claim_in_child(const std::filesystem::path& folder,
                                          const std::function<bool()>& prepare) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (!prepare()) ::_exit(77);
    std::vector<std::string> said;
    auto claim = lock_data_folder(folder, &said);
    std::string text = !claim ? claim.error() : std::holds_alternative<FolderInUse>(*claim) ? "in use" : "held";
    for (const std::string& line : said) text += "\n" + line;
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  return text;
}

// A tmpfs of the child's own at `at` (a mount namespace of its own, so
// nothing outside the child sees it), with `options`; read-only once
// `ready` has set it up.
bool own_tmpfs(const std::filesystem::path& at, const char* options, bool read_only,
               const std::function<void()>& ready = [] {}) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0)
    return false;
  ready();
  return !read_only || ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Every reason the lock cannot be taken is said as it is ("another copy"
// only when another process holds it), and whatever stands at
// instance.lock that may be the user's own file is moved aside unchanged.
TEST(DataFolderLock, SaysWhyItCannotBeTakenAndNeverUsesAFileOfTheUsers) {
  namespace fs = std::filesystem;
  test::TempDir root;
  ::chmod(root.path().c_str(), 0755);  // open to the case that runs as another user
  const fs::path users_file = root / "notes.txt";
  {
    std::ofstream(users_file) << "my notes";
  }
  ::chmod(users_file.c_str(), 0640);
  struct Case {
    std::string name;
    std::function<bool(const fs::path& folder)> prepare;  // in the child, on the folder to lock
    std::string said;  // {folder}, {lock}: the folder, its instance.lock
  };
  const std::vector<Case> cases{
      {"read-only",
       [](const fs::path& folder) {
         return own_tmpfs(folder.parent_path(), "size=64k", true, [&] { fs::create_directory(folder); });
       },
       "it is on a read-only file system"},
      {"read-only, no folder yet",
       [](const fs::path& folder) { return own_tmpfs(folder.parent_path(), "size=64k", true); },
       "it is on a read-only file system"},
      // The tmpfs's root and the data folder take its two inodes: no room for the lock file.
      {"full",
       [](const fs::path& folder) {
         return own_tmpfs(folder.parent_path(), "size=64k,nr_inodes=2", false, [&] { fs::create_directory(folder); });
       },
       "the disk is full"},
      {"no permission",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         return ::setgid(65534) == 0 && ::setuid(65534) == 0;
       },
       "you have no permission to write in it"},
      {"no permission to make it",
       [](const fs::path&) { return ::setgid(65534) == 0 && ::setuid(65534) == 0; },
       "you have no permission to make it"},
      {"a file in its path",
       [](const fs::path& folder) { return std::ofstream(folder.parent_path()).good(); },
       "a file stands in its path"},
      {"a folder",
       [](const fs::path& folder) { return fs::create_directories(folder / "instance.lock"); },
       "{lock} is a folder, not a lock file"},
      {"a link",
       [&](const fs::path& folder) {
         fs::create_directory(folder);
         return ::symlink(users_file.c_str(), (folder / "instance.lock").c_str()) == 0;
       },
       "{lock} is a symbolic link, which Quillmarsh never follows"},
      {"a hard link",
       [&](const fs::path& folder) {
         fs::create_directory(folder);
         return ::link(users_file.c_str(), (folder / "instance.lock").c_str()) == 0;
       },
       "held\n[instance] {lock} has other names (hard links), so it is someone else's file too: it is kept "
       "unchanged as {folder}/instance.unreadable, and a new lock file is made"},
      {"a FIFO",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         return ::mkfifo((folder / "instance.lock").c_str(), 0644) == 0;
       },
       "held\n[instance] {lock} is not a regular file (a FIFO, socket or device): it is kept unchanged as "
       "{folder}/instance.unreadable, and a new lock file is made"},
  };
  for (const Case& c : cases) {
    const fs::path place = root / c.name;
    fs::create_directory(place);
    ::chmod(place.c_str(), 0755);
    const fs::path folder = c.name == "a file in its path" ? place / "sub" / "data" : place / "data";
    const auto said = claim_in_child(folder, [&] { return c.prepare(folder); });
    if (!said) {
      // Only a file system of the child's own may be out of reach here.
      EXPECT_TRUE(c.name.starts_with("read-only") || c.name == "full") << c.name;
      std::cerr << c.name << ": no mount namespace of its own here; not checked\n";
      continue;
    }
    std::string expected = c.said;
    for (const auto& [key, value] : {std::pair{"{lock}", (folder / "instance.lock").string()},
                                     std::pair{"{folder}", folder.string()}}) {
      for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key))
        expected.replace(at, std::strlen(key), value);
    }
    EXPECT_EQ(*said, expected) << c.name;
  }
  // The user's file: the same content, mode and names; the lock file beside it is a new one of ours.
  std::ifstream in(users_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my notes");
  struct stat info{};
  ASSERT_EQ(::stat(users_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_nlink, 2u) << "kept as instance.unreadable";
  struct stat lock{};
  ASSERT_EQ(::stat((root / "a hard link/data/instance.lock").c_str(), &lock), 0);
  EXPECT_NE(lock.st_ino, info.st_ino);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((root / "a FIFO/data/instance.unreadable").c_str(), &lock), 0);
  EXPECT_TRUE(S_ISFIFO(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 0777, 0644u);
}

// A lock file with other names (a hard link, a copy made with `cp -al`) is
// moved aside only when no process holds it: the lock of a running copy
// stays where it is, under every name, and keeps the folder that copy's.
TEST(DataFolderLock, AFileWithOtherNamesIsMovedAsideOnlyWhenNoProcessHoldsIt) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    bool keep_holding;   // the first copy still runs
    bool inherited;      // ... in this very process, which a restart made of it
    bool second_holds;   // the second look gets the lock
    bool moved;          // the file is moved aside
  };
  const Case cases[] = {
      {"the live lock of another copy", true, false, false, false},
      {"a file nobody holds", false, false, true, true},
      {"the lock a restart left this process", true, true, true, false},
  };
  for (const Case& c : cases) {
    test::TempDir root;
    const fs::path folder = root / "data";
    auto first = lock_data_folder(folder);
    ASSERT_TRUE(first && std::holds_alternative<FileDescriptor>(*first)) << c.name;
    FileDescriptor held = std::move(std::get<FileDescriptor>(*first));
    const ino_t lock_file = inode(folder / "instance.lock");
    ASSERT_EQ(::link((folder / "instance.lock").c_str(), (root / "backup-of-the-lock").c_str()), 0);
    if (c.inherited) ::fcntl(held.get(), F_SETFD, 0);  // as a restart leaves it
    if (!c.keep_holding) held = FileDescriptor();

    std::vector<std::string> said;
    auto second = lock_data_folder(folder, &said);
    ASSERT_TRUE(second) << c.name << ": " << second.error();
    auto* lock = std::get_if<FileDescriptor>(&*second);
    EXPECT_EQ(lock != nullptr, c.second_holds) << c.name;
    if (lock && c.inherited) {
      EXPECT_EQ(lock->get(), held.get()) << c.name << ": the inherited descriptor itself";
      lock->release();  // one owner
    }
    EXPECT_EQ(fs::exists(folder / "instance.unreadable"), c.moved) << c.name;
    EXPECT_EQ(inode(folder / "instance.lock") != lock_file, c.moved) << c.name;
    EXPECT_EQ(said.size(), c.moved ? 1u : 0u) << c.name;
    EXPECT_EQ(inode(root / "backup-of-the-lock"), lock_file) << c.name << ": the other name is untouched";
  }
}

// Starts at once beside a file with other names: one of them moves it aside
// and holds the new lock, which stays at instance.lock; the file is kept
// once, under one name.
TEST(DataFolderLock, StartsAtOnceBesideAFileWithOtherNamesLeaveOneHolder) {
  namespace fs = std::filesystem;
  constexpr int kStarts = 8;
  for (int round = 0; round < 30; ++round) {
    test::TempDir root;
    const fs::path folder = root / "data";
    fs::create_directories(folder);
    test::write_file(root / "notes.txt", "my notes");
    ASSERT_EQ(::link((root / "notes.txt").c_str(), (folder / "instance.lock").c_str()), 0);
    int go[2], results[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::vector<pid_t> starts;
    for (int i = 0; i < kStarts; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(go[1]);
        ::close(done[1]);
        char byte = 0;
        (void)!::read(go[0], &byte, 1);  // all start when the pipe closes
        auto claim = lock_data_folder(folder);
        const auto* lock = claim ? std::get_if<FileDescriptor>(&*claim) : nullptr;
        // Whether this start holds the lock, and on which file.
        const ino_t held = lock ? inode(lock->get()) : 0;
        (void)!::write(results[1], &held, sizeof held);
        (void)!::read(done[0], &byte, 1);  // hold it until all have looked
        ::_exit(0);
      }
      starts.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::vector<ino_t> holders;
    for (int i = 0; i < kStarts; ++i) {
      ino_t held = 0;
      ASSERT_EQ(::read(results[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
      if (held != 0) holders.push_back(held);
    }
    ::close(done[1]);
    for (pid_t child : starts) ::waitpid(child, nullptr, 0);
    for (int fd : {results[0], results[1], done[0]}) ::close(fd);
    ASSERT_EQ(holders.size(), 1u) << "round " << round;
    EXPECT_EQ(holders[0], inode(folder / "instance.lock")) << "round " << round << ": the lock is where it belongs";
    EXPECT_EQ(inode(folder / "instance.unreadable"), inode(root / "notes.txt")) << "round " << round;
    EXPECT_FALSE(fs::exists(folder / "instance.unreadable-2")) << "round " << round << ": moved once";
  }
}

// Connects as another user (the tests run as root, so a child can become
// "nobody") and sends a launch; returns whether the connection was made.
bool connect_as_other_user(const std::filesystem::path& socket_path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    const std::string message = encode_launch(kSecond);
    // The refusing side may close first: no SIGPIPE.
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer[8];
    ::_exit(::read(fd, answer, sizeof answer) > 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) != 2;
}

TEST(SingleInstance, AnotherUserCannotHandOverALaunch) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir folder;
  ::chmod(folder.path().c_str(), 0755);  // let the other user reach the socket file itself
  auto listener = claim_first(folder.path());
  ASSERT_TRUE(listener);
  std::atomic<int> launches{0};
  listener->listen([&](Launch) { ++launches; });

  // The socket's mode keeps the other user out.
  EXPECT_FALSE(connect_as_other_user(folder / "test.instance.sock"));
  // With the mode opened up, the peer check still refuses the launch.
  ::chmod((folder / "test.instance.sock").c_str(), 0666);
  EXPECT_TRUE(connect_as_other_user(folder / "test.instance.sock"));
  // A launch of our own still arrives afterwards: the listener is alive.
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*claim_single_instance(folder.path(), "test.instance", kSecond, 1s)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(launches.load(), 1);
}

TEST(SingleInstance, LaunchMessagesAreReadStrictly) {
  EXPECT_EQ(decode_launch(encode_launch(kSecond)), kSecond);
  for (const char* bad : {R"({"args":["a"]})", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                          R"({"args":[],"args":[],"cwd":"/"})", R"({"args":[],"cwd":"/"} x)", ""})
    EXPECT_FALSE(decode_launch(bad).has_value()) << bad;
}

// An idle connection to the instance socket, as a stuck or hostile peer of
// the same user leaves it.
int connect_idle(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Peers that send slowly or not at all hold up nobody: each has its own
// deadline for the whole message, and they are read side by side.
TEST(SingleInstance, SlowPeersDoNotDelayALaunch) {
  test::TempDir folder;
  auto listener = claim_first(folder.path());
  ASSERT_TRUE(listener);
  std::atomic<int> launches{0};
  listener->listen([&](Launch launch) {
    if (launch == kSecond) ++launches;
  });
  const auto socket_path = folder / "test.instance.sock";

  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_idle(socket_path));
  // One byte every 300 ms: never done before its deadline.
  std::atomic<bool> stop{false};
  std::thread dribbling([&] {
    const int fd = connect_idle(socket_path);
    const std::string message = encode_launch(kSecond);
    for (std::size_t i = 0; i < message.size() && !stop; ++i) {
      (void)!::send(fd, &message[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(300ms);
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(100ms);

  const auto started = std::chrono::steady_clock::now();
  auto second = claim_single_instance(folder.path(), "test.instance", kSecond, 5s);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  dribbling.join();
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(launches.load(), 1);
}

// A launch message may carry a sign-in code: a malformed one is logged by
// the kind of its error only.
TEST(SingleInstance, MalformedLaunchesAreLoggedWithoutTheirText) {
  test::TempDir folder;
  test::LogCapture log;
  auto listener = claim_first(folder.path());
  ASSERT_TRUE(listener);
  listener->listen([](Launch) {});
  for (const std::string message : {R"({"args":"quillmarsh://auth-callback?code=SECRET","cwd":"/"})",
                                    R"({"args":["quillmarsh://auth-callback?code=SECRET)"}) {
    const int fd = connect_idle(folder / "test.instance.sock");
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    ::shutdown(fd, SHUT_WR);
    char answer[4];
    EXPECT_EQ(::read(fd, answer, sizeof answer), 0);  // no "ok"
    ::close(fd);
  }
  EXPECT_TRUE(log.contains("[instance] ignored a launch message of 59 bytes: invalid type: string \"…\", expected a sequence"));
  EXPECT_TRUE(log.contains("[instance] ignored a launch message of 48 bytes: parse error at line 1, column 49: syntax error "
                          "while parsing value - invalid string: missing closing quote"));
  EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
}

// The lock does not depend on the socket: a folder whose path is too long
// for a socket address still gives one instance, and launches reach it.
TEST(SingleInstance, LongFolderPathsStillGiveOneInstance) {
  test::TempDir base;
  const auto folder = base / std::string(120, 'f');
  std::filesystem::create_directories(folder);
  ASSERT_GT((folder / "test.instance.sock").string().size(), sizeof(sockaddr_un::sun_path));
  auto listener = claim_first(folder);
  ASSERT_TRUE(listener);
  std::promise<Launch> received;
  listener->listen([&](Launch launch) { received.set_value(std::move(launch)); });
  auto second = claim_single_instance(folder, "test.instance", kSecond, 1s);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  auto launch = received.get_future();
  ASSERT_EQ(launch.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(launch.get(), kSecond);
}

// When the socket cannot be made, the first instance still holds the lock:
// a second one is never let in.
TEST(SingleInstance, ASocketThatCannotBeMadeStillKeepsOthersOut) {
  test::TempDir folder;
  std::filesystem::create_directories(folder / "test.instance.sock/blocker");
  auto first = claim_first(folder.path());
  ASSERT_TRUE(first);
  first->listen([](Launch) {});
  auto second = claim_single_instance(folder.path(), "test.instance", kSecond, 200ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(*second));

  // A lock that cannot be taken at all is an error, never a claim.
  std::filesystem::create_directories(folder / "other.lock/x");
  EXPECT_FALSE(claim_single_instance(folder.path(), "other", kSecond, 200ms).has_value());
}

TEST(DesktopEntry, ExecValuesQuoteWhatTheyMust) {
  struct Case {
    std::vector<std::string> command;
    std::string exec;
  };
  const Case cases[] = {
      {{"/usr/bin/quillmarsh", "--autostart"}, "/usr/bin/quillmarsh --autostart"},
      {{"/opt/Quill Marsh/quillmarsh", "--autostart"}, R"("/opt/Quill Marsh/quillmarsh" --autostart)"},
      {{"/opt/a$b`c\"d/q"}, R"("/opt/a\\$b\\`c\\"d/q")"},
      {{"/opt/back\\slash/q"}, R"("/opt/back\\\\slash/q")"},
      {{"/opt/100%/q", "50%"}, "/opt/100%%/q 50%%"},
      {{"/opt/it's/q"}, R"("/opt/it's/q")"},
      {{"/q", ""}, R"(/q "")"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_value(c.command), c.exec) << c.command[0];
}

TEST(DesktopEntry, AutostartEntryCarriesTheLaunchArgument) {
  test::TempDir config;
  auto autostart = make_xdg_autostart(config / "autostart", "/opt/Quill Marsh/quillmarsh", "--autostart");
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->set_enabled(true));
  EXPECT_EQ(autostart->is_enabled(), true);
  const std::string entry = test::read_file(config / "autostart/quillmarsh.desktop");
  EXPECT_THAT(entry, ::testing::HasSubstr("\nExec=\"/opt/Quill Marsh/quillmarsh\" --autostart\n"));
  EXPECT_THAT(entry, ::testing::StartsWith("[Desktop Entry]\nType=Application\n"));
  ASSERT_TRUE(autostart->set_enabled(false));
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->set_enabled(false)) << "turning off twice is fine";

  auto nowhere = make_xdg_autostart(std::nullopt, "/q", "--autostart");
  EXPECT_FALSE(nowhere->set_enabled(true).has_value());
}

// The autostart folder is the user's, shared with other programs: a missing
// one is made for this user only whatever the umask (0700, as the XDG rules
// ask), and writing the entry leaves every other file there alone, one
// named like a temporary file of ours included.
TEST(DesktopEntry, AutostartMakesAPrivateFolderAndLeavesOthersFilesAlone) {
  namespace fs = std::filesystem;
  test::TempDir config;
  const fs::path folder = config / "config/autostart";
  auto autostart = make_xdg_autostart(folder, "/q", "--autostart");
  const mode_t old_mask = ::umask(0);
  const auto enabled = autostart->set_enabled(true);
  ::umask(old_mask);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(fs::status(config / "config").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "quillmarsh.desktop").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  test::write_file(folder / "quillmarsh.tmp", "the user's file");
  ASSERT_TRUE(autostart->set_enabled(true));
  EXPECT_EQ(test::read_file(folder / "quillmarsh.tmp"), "the user's file");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("quillmarsh.desktop", "quillmarsh.tmp")) << "no temporary left";
}

// Programs of the test's own stand in for the desktop's sound settings; each
// notes what `report` prints (by default how it was started).
struct FakePrograms {
  test::TempDir bin;
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit FakePrograms(std::vector<std::string> names, const std::string& report = "echo \"$0 $*\"") {
    for (const auto& name : names) {
      // Written aside and renamed: the test reads the file as soon as it exists.
      test::write_file(bin / name, "#!/bin/sh\n" + report +
                                       " > \"${0%/*}/ran.part\" && /bin/mv \"${0%/*}/ran.part\" \"${0%/*}/ran\"\n");
      ::chmod((bin / name).c_str(), 0755);
    }
    ::setenv("PATH", bin.path().c_str(), 1);
  }
  ~FakePrograms() { ::setenv("PATH", saved_path.c_str(), 1); }
  std::string ran() {
    for (int i = 0; i < 250 && !std::filesystem::exists(bin / "ran"); ++i) std::this_thread::sleep_for(20ms);
    return test::read_file(bin / "ran");
  }
};

TEST(Opener, SoundSettingsAreTheDesktopsOwnFirst) {
  const std::vector<std::string> kOthers{"pavucontrol --tab=4",        "gnome-control-center sound",
                                         "systemsettings kcm_pulseaudio", "kcmshell6 kcm_pulseaudio",
                                         "kcmshell5 kcm_pulseaudio",      "mate-volume-control --page=input",
                                         "pavucontrol-qt"};
  EXPECT_EQ(sound_settings_commands(""), kOthers);
  EXPECT_EQ(sound_settings_commands("i3"), kOthers);
  const auto first = [](std::string_view desktops, std::size_t count) {
    const auto commands = sound_settings_commands(desktops);
    return std::vector<std::string>(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(count));
  };
  EXPECT_EQ(first("ubuntu:GNOME", 2), (std::vector<std::string>{"gnome-control-center sound", "pavucontrol --tab=4"}));
  EXPECT_EQ(first("KDE", 4), (std::vector<std::string>{"systemsettings kcm_pulseaudio", "kcmshell6 kcm_pulseaudio",
                                                       "kcmshell5 kcm_pulseaudio", "pavucontrol --tab=4"}));
  EXPECT_EQ(first("xfce", 1), std::vector<std::string>{"pavucontrol --tab=4"});
  EXPECT_EQ(first("MATE", 1), std::vector<std::string>{"mate-volume-control --page=input"});
  EXPECT_EQ(sound_settings_commands("KDE").size(), kOthers.size()) << "each once";
}

TEST(Opener, SoundSettingsStartTheFirstInstalledProgramOrSayWhatToInstall) {
  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string saved_desktop = saved ? saved : "";
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  auto opener = make_gio_opener();
  {
    FakePrograms programs({"pavucontrol", "kcmshell5"});
    ASSERT_TRUE(opener->open_sound_input_settings());
    EXPECT_EQ(programs.ran(), (programs.bin / "kcmshell5").string() + " kcm_pulseaudio\n");
  }
  {
    FakePrograms programs({"pavucontrol"});
    ASSERT_TRUE(opener->open_sound_input_settings());
    EXPECT_EQ(programs.ran(), (programs.bin / "pavucontrol").string() + " --tab=4\n");
  }
  FakePrograms none({});
  EXPECT_EQ(opener->open_sound_input_settings(),
            std::unexpected("No sound settings program is installed: install PulseAudio Volume Control "
                            "(pavucontrol) or your desktop's sound settings."));
  if (saved) ::setenv("XDG_CURRENT_DESKTOP", saved_desktop.c_str(), 1);
  else ::unsetenv("XDG_CURRENT_DESKTOP");
}

// gnome-control-center outside GNOME says it runs only there and exits
// with an error at once: the next program is tried, and when none is left
// the page is told.
TEST(Opener, SoundSettingsThatCloseAtOnceGiveWayToTheNext) {
  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string saved_desktop = saved ? saved : "";
  ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  auto opener = make_gio_opener();
  FakePrograms programs({});
  const auto install = [&](const std::string& name, const std::string& body) {
    test::write_file(programs.bin / name, "#!/bin/sh\n" + body);
    ::chmod((programs.bin / name).c_str(), 0755);
  };
  install("gnome-control-center", "echo 'only supported under GNOME' >&2\nexit 1\n");
  EXPECT_EQ(opener->open_sound_input_settings(),
            std::unexpected("The sound settings could not be opened: gnome-control-center closed as soon as it "
                            "started."));

  // The next one stays up (it notes its process first).
  install("systemsettings", "echo $$ > \"${0%/*}/pid.part\" && /bin/mv \"${0%/*}/pid.part\" \"${0%/*}/pid\"\n"
                            "exec /bin/sleep 30\n");
  EXPECT_TRUE(opener->open_sound_input_settings());
  ASSERT_TRUE(std::filesystem::exists(programs.bin / "pid"));
  ::kill(std::stoi(test::read_file(programs.bin / "pid")), SIGTERM);
  if (saved) ::setenv("XDG_CURRENT_DESKTOP", saved_desktop.c_str(), 1);
  else ::unsetenv("XDG_CURRENT_DESKTOP");
}

// A desktop where no program is registered for web addresses: GIO's
// "Operation not supported" becomes what is missing. Each test runs in a
// process of its own, so GIO reads these (empty) folders first.
TEST(Opener, AnAddressWithNoProgramForItSaysWhatIsMissing) {
  test::TempDir folders;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
    ::setenv(name, folders.path().c_str(), 1);
  auto opener = make_gio_opener();
  EXPECT_EQ(opener->open_url("https://example.org/"), std::unexpected(std::string("no default web browser is set")));
  EXPECT_EQ(opener->open_url("HTTP://example.org/"), std::unexpected(std::string("no default web browser is set")));
  EXPECT_EQ(opener->open_url("mailto:someone@example.org"), std::unexpected(std::string("no mail program is set")));
  // No file manager, as on a bare window manager's desktop.
  EXPECT_EQ(opener->open_path(folders.path().string()), std::unexpected(std::string("no program is set to open it")));
}

// What the programs it starts write (a browser's complaints, say) goes
// nowhere near our own output, the terminal of `make run`.
TEST(Opener, ProgramsItStartsWriteNothingIntoOurOutput) {
  test::TempDir folders;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
    ::setenv(name, folders.path().c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  FakePrograms programs({"browser", "pavucontrol"}, "echo noise; echo noise >&2; echo \"$0 $*\"");
  std::filesystem::create_directories(folders / "applications");
  test::write_file(folders / "applications/test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Browser\nExec=browser %u\n"
                   "MimeType=x-scheme-handler/https;\n");
  test::write_file(folders / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
  auto opener = make_gio_opener();

  const auto output = folders / "our-output";
  const int captured = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(captured, 0);
  const int our_out = ::dup(STDOUT_FILENO), our_err = ::dup(STDERR_FILENO);
  ::dup2(captured, STDOUT_FILENO);
  ::dup2(captured, STDERR_FILENO);
  const bool opened = opener->open_url("https://example.org/").has_value();
  const std::string browsed = programs.ran();
  std::filesystem::remove(programs.bin / "ran");
  const bool settings = opener->open_sound_input_settings().has_value();
  const std::string set = programs.ran();
  ::dup2(our_out, STDOUT_FILENO);
  ::dup2(our_err, STDERR_FILENO);
  for (int fd : {captured, our_out, our_err}) ::close(fd);

  EXPECT_TRUE(opened);
  EXPECT_EQ(browsed, (programs.bin / "browser").string() + " https://example.org/\n");
  EXPECT_TRUE(settings);
  EXPECT_EQ(set, (programs.bin / "pavucontrol").string() + " --tab=4\n");
  EXPECT_EQ(test::read_file(output), "");
}

// What the program sets for itself alone stays out of the programs it
// starts: they get the user's own values back.
TEST(Opener, ProgramsItStartsGetTheUsersEnvironment) {
  ::unsetenv("QM_TEST_UNSET_BY_USER");
  ::setenv("QM_TEST_SET_BY_USER", "theirs", 1);
  set_for_this_process_only("QM_TEST_UNSET_BY_USER", "ours");
  set_for_this_process_only("QM_TEST_SET_BY_USER", "ours");
  set_for_this_process_only("QM_TEST_SET_BY_USER", "ours again");
  EXPECT_STREQ(std::getenv("QM_TEST_SET_BY_USER"), "ours again");
  EXPECT_STREQ(std::getenv("QM_TEST_UNSET_BY_USER"), "ours");

  const auto user_values = [](const std::string& environment) {
    std::vector<std::string> values;
    std::istringstream lines(environment);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("QM_TEST_")) values.push_back(line);
    std::ranges::sort(values);
    return values;
  };
  std::string for_programs;
  for (const std::string& entry : environment_for_programs()) for_programs += entry + "\n";
  EXPECT_THAT(user_values(for_programs), ::testing::ElementsAre("QM_TEST_SET_BY_USER=theirs"));

  FakePrograms programs({"pavucontrol"}, "/usr/bin/env");
  ASSERT_TRUE(make_gio_opener()->open_sound_input_settings());
  EXPECT_THAT(user_values(programs.ran()), ::testing::ElementsAre("QM_TEST_SET_BY_USER=theirs"));
}

TEST(X11Desktop, WorkAreaIsTheMonitorsShareOfTheDesktopWorkArea) {
  const Rect left{0, 0, 1280, 1024}, right{1280, 0, 1280, 1024};
  const Rect desktop{0, 0, 2560, 984};  // a 40-pixel panel along the bottom
  EXPECT_EQ(gtk::monitor_work_area(left, desktop), (Rect{0, 0, 1280, 984}));
  EXPECT_EQ(gtk::monitor_work_area(right, desktop), (Rect{1280, 0, 1280, 984}));
  EXPECT_EQ(gtk::monitor_work_area(right, Rect{0, 0, 1280, 1024}), right) << "no overlap: the whole monitor";
  EXPECT_EQ(gtk::monitor_work_area(right, std::nullopt), right);
}

TEST(TrayIcon, PixmapsAreArgbInNetworkOrder) {
  const Image image{2, 1, {1, 2, 3, 4, 10, 20, 30, 40}};
  EXPECT_THAT(gtk::argb32_network_order(image), ::testing::ElementsAre(4, 1, 2, 3, 40, 10, 20, 30));
}

// X errors after another client destroyed a window of ours: only those of
// the "resource gone" kind, only while a loss is fresh; one log line a burst.
TEST(LostWindowTriage, IgnoresOnlyResourceErrorsWhileALossIsFresh) {
  using Verdict = x11::LostWindowTriage::Verdict;
  constexpr int kBadPicture = 143;
  const auto t0 = x11::LostWindowTriage::Clock::time_point{} + std::chrono::hours(1);
  const auto grace = x11::LostWindowTriage::kGrace;
  int asked = 0;
  bool gone = false;
  const std::function<bool()> window_gone = [&] {
    ++asked;
    return gone;
  };
  x11::LostWindowTriage triage(kBadPicture);

  // Nothing lost: every error keeps GDK's handling, whatever its kind.
  for (int code : {BadWindow, BadDrawable, BadPixmap, BadGC, kBadPicture, BadMatch, BadValue, BadAccess})
    EXPECT_EQ(triage.judge(code, t0, window_gone), Verdict::pass_on) << code;
  EXPECT_EQ(asked, 5) << "only errors of the resource kind make the round trip to look";

  // An error read before GDK heard of the loss: the window is gone.
  gone = true;
  EXPECT_EQ(triage.judge(kBadPicture, t0, window_gone), Verdict::ignore_and_log);
  EXPECT_EQ(triage.judge(BadWindow, t0 + 1s, window_gone), Verdict::ignore);
  EXPECT_EQ(triage.judge(BadValue, t0 + 1s, window_gone), Verdict::pass_on) << "not the lost window's doing";
  EXPECT_EQ(asked, 6) << "within the grace no more looking";

  // GDK heard of it and forgot the window: the tail of the burst.
  gone = false;
  triage.note_loss(t0 + 2s);
  EXPECT_EQ(triage.judge(BadDrawable, t0 + 2s + grace - 1ms, window_gone), Verdict::ignore);
  EXPECT_EQ(triage.judge(BadDrawable, t0 + 2s + grace, window_gone), Verdict::pass_on) << "stale loss";

  // A later loss is a burst of its own, logged again.
  triage.note_loss(t0 + 60s);
  EXPECT_EQ(triage.judge(BadPixmap, t0 + 60s, window_gone), Verdict::ignore_and_log);
  EXPECT_EQ(triage.judge(BadPixmap, t0 + 61s, window_gone), Verdict::ignore);

  // Without XRender no code stands for its BadPicture.
  x11::LostWindowTriage plain(0);
  gone = true;
  EXPECT_EQ(plain.judge(0, t0, window_gone), Verdict::pass_on);
}


// A fake home folder per case: what user-dirs.dirs names, which folders
// exist, and where a download goes.
TEST(DownloadsFolder, NamedFolderElseDownloadsElseHome) {
  struct Case {
    std::string what;
    std::optional<std::string> user_dirs;  // the line in user-dirs.dirs
    std::vector<std::string> folders;      // under the home folder
    std::string expected;                  // under the home folder; "" is home
    bool made = false;
  };
  const std::vector<Case> cases{
      {"named and there", R"(XDG_DOWNLOAD_DIR="$HOME/Fetched")", {"Fetched", "Downloads"}, "Fetched"},
      {"named and missing: made", R"(XDG_DOWNLOAD_DIR="$HOME/Téléchargements")", {}, "Téléchargements", true},
      {"named with a missing parent", R"(XDG_DOWNLOAD_DIR="$HOME/gone/Downloads")", {}, ""},
      {"named as a file", R"(XDG_DOWNLOAD_DIR="$HOME/file")", {"Downloads"}, "Downloads"},
      {"named as home: not configured", R"(XDG_DOWNLOAD_DIR="$HOME/")", {}, ""},
      {"relative: invalid", R"(XDG_DOWNLOAD_DIR="Downloads")", {}, ""},
      {"not named", std::nullopt, {"Downloads"}, "Downloads"},
      {"nothing at all", std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    test::TempDir home;
    for (const std::string& folder : c.folders) std::filesystem::create_directories(home / folder);
    test::write_file(home / "file", "x");
    if (c.user_dirs) test::write_file(home / ".config/user-dirs.dirs", "# made by hand\n" + *c.user_dirs + "\n");
    const auto chosen = downloads_or_home_folder(home.path(), home / ".config");
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ((*chosen / "").lexically_normal(), (home.path() / c.expected / "").lexically_normal()) << c.what;
    struct stat info{};
    if (c.made) {
      ASSERT_EQ(::stat(chosen->c_str(), &info), 0) << c.what;
      EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(home / "Downloads") && std::ranges::find(c.folders, "Downloads") == c.folders.end())
        << c.what << ": an unnamed Downloads folder is never made";
  }
  EXPECT_EQ(downloads_or_home_folder(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qm::platform
