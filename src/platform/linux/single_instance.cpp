#include "platform/single_instance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <vector>

#include "files.hpp"
#include "json.hpp"
#include "log.hpp"
#include "threads.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMaxMessageBytes = 1 << 20;
// The whole message of one launch must arrive within this time.
constexpr auto kPeerTimeout = 2s;
// Launches read at once, and launches waiting for the instance to listen;
// when more arrive, the oldest is dropped (its sender tries again).
constexpr std::size_t kMaxPeers = 128;
// How often a launch looks again at a lock that another copy holds.
constexpr auto kRetryPause = 50ms;
// The instance's answers: it has received the launch, then it runs it.
constexpr std::string_view kReceived = ".";
constexpr std::string_view kTaken = "ok";

// The socket's address. A path too long for an address is reached through
// the folder's descriptor instead ("/proc/self/fd/7/<name>"), which stays
// open as long as the address is used.
struct SocketAddress {
  sockaddr_un address{};
  FileDescriptor folder;
};

std::expected<SocketAddress, std::string> socket_address(const fs::path& folder, const std::string& name) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  std::string text = (folder / name).string();
  if (text.size() >= sizeof result.address.sun_path) {
    result.folder = FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!result.folder.valid())
      return std::unexpected(fmt::format("could not open {}: {}", folder.string(), system_error_text(errno)));
    text = fmt::format("/proc/self/fd/{}/{}", result.folder.get(), name);
    if (text.size() >= sizeof result.address.sun_path)
      return std::unexpected("the instance socket name is too long: " + name);
  }
  std::memcpy(result.address.sun_path, text.c_str(), text.size() + 1);
  return result;
}

void set_timeouts(int fd, std::chrono::microseconds limit_us) {
  limit_us = std::max(limit_us, std::chrono::microseconds(1000));
  const timeval limit{static_cast<time_t>(limit_us.count() / 1'000'000),
                      static_cast<suseconds_t>(limit_us.count() % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the listener and its "instance" thread share.
struct ListenerState : std::enable_shared_from_this<ListenerState> {
  std::mutex mutex;
  bool stopped = false;
  // Set once, by listen().
  std::function<void(Launch)> on_launch;
  std::function<void(std::function<void()>)> post;
  // Launches received before listen(), their senders waiting (oldest first).
  std::vector<std::pair<Launch, FileDescriptor>> early;
  fs::path socket_path;
  FileDescriptor wake;  // readable once the thread is to stop

  // On the "instance" thread: `sender` has handed `launch` over and been
  // told that it was received.
  void received(Launch launch, FileDescriptor sender) {
    std::unique_lock lock(mutex);
    if (stopped) return;  // the sender sees the end and waits for the lock
    if (!on_launch) {
      if (early.size() >= kMaxPeers) early.erase(early.begin());
      early.emplace_back(std::move(launch), std::move(sender));
      return;
    }
    lock.unlock();
    run(std::move(launch), std::move(sender));
  }

  // Runs `launch` where listen() said, once its sender knows it runs. Work
  // that never runs (the process ends first) closes the sender's
  // connection with it: the launch goes back.
  void run(Launch launch, FileDescriptor sender) {
    auto answer = std::make_shared<FileDescriptor>(std::move(sender));
    std::function<void()> work = [self = shared_from_this(), answer, launch = std::move(launch)] {
      if (self->take(*answer)) self->on_launch(launch);
    };
    if (post) post(std::move(work));
    else work();
  }

  // Tells the sender that its launch runs here; false once the instance
  // is ending (the launch goes back) or when the sender has given up.
  bool take(const FileDescriptor& sender) {
    std::lock_guard lock(mutex);
    return !stopped && ::send(sender.get(), kTaken.data(), kTaken.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                           static_cast<ssize_t>(kTaken.size());
  }
};

// The launches being received: every connection is read as its bytes
// arrive, each within its own deadline, so that no peer, however slow,
// holds up another.
class LaunchReceiver {
 public:
  LaunchReceiver(FileDescriptor listening, std::shared_ptr<ListenerState> state)
      : listening_(std::move(listening)), state_(std::move(state)) {}

  // Until the listener stops (or the socket fails for good); the socket and
  // the connections still being read then close with this object.
  void run() {
    const int listening = listening_.get();
    ::fcntl(listening, F_SETFL, ::fcntl(listening, F_GETFL) | O_NONBLOCK);
    std::vector<pollfd> watched;
    for (;;) {
      drop_late_peers();
      watched.assign({pollfd{listening, POLLIN, 0}, pollfd{state_->wake.get(), POLLIN, 0}});
      for (const Peer& peer : peers_) watched.push_back({peer.fd.get(), POLLIN, 0});
      if (::poll(watched.data(), watched.size(), poll_timeout_ms()) < 0) {
        if (errno == EINTR) continue;
        log_message(fmt::format("[instance] stopped accepting launches: {}", system_error_text(errno)));
        return;
      }
      if (watched[1].revents != 0) return;
      // Peers first: accepting may drop the oldest and shift the others.
      std::vector<std::size_t> finished;
      for (std::size_t i = 2; i < watched.size(); ++i) {
        if (watched[i].revents != 0 && read_from(peers_[i - 2])) finished.push_back(i - 2);
      }
      for (auto it = finished.rbegin(); it != finished.rend(); ++it) peers_.erase(peers_.begin() + *it);
      if (watched[0].revents != 0 && !accept_peers()) return;
    }
  }

 private:
  struct Peer {
    FileDescriptor fd;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
  };

  void drop_late_peers() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(peers_, [&](const Peer& peer) {
      if (peer.deadline > now) return false;
      log_message(fmt::format("[instance] ignored a launch not sent within {} s", kPeerTimeout.count()));
      return true;
    });
  }

  int poll_timeout_ms() const {
    if (peers_.empty()) return -1;
    auto first = peers_.front().deadline;
    for (const Peer& peer : peers_) first = std::min(first, peer.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }

  // False when the listening socket failed for good.
  bool accept_peers() {
    for (;;) {
      FileDescriptor peer(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer.valid()) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && !peers_.empty()) {
          peers_.erase(peers_.begin());  // room for the newer launch
          continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return true;
        log_message(fmt::format("[instance] stopped accepting launches: {}", system_error_text(errno)));
        return false;
      }
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          credentials.uid != ::getuid()) {
        log_message("[instance] refused a launch from another user");
        continue;
      }
      if (peers_.size() >= kMaxPeers) peers_.erase(peers_.begin());
      peers_.push_back({std::move(peer), {}, std::chrono::steady_clock::now() + kPeerTimeout});
    }
  }

  // Reads what has arrived; true once the peer is done with.
  bool read_from(Peer& peer) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      if (n == 0) break;
      if (peer.message.size() + static_cast<std::size_t>(n) > kMaxMessageBytes) {
        log_message(fmt::format("[instance] ignored a launch message longer than {} bytes", kMaxMessageBytes));
        return true;
      }
      peer.message.append(buffer, static_cast<std::size_t>(n));
    }
    auto launch = decode_launch(peer.message);
    if (!launch) {
      // The message may hold a sign-in code: the kind of error only.
      log_message(fmt::format("[instance] ignored a launch message of {} bytes: {}", peer.message.size(),
                              json::loggable_error(launch.error())));
      return true;
    }
    (void)!::send(peer.fd.get(), kReceived.data(), kReceived.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    state_->received(std::move(*launch), std::move(peer.fd));
    return true;
  }

  FileDescriptor listening_;
  std::shared_ptr<ListenerState> state_;
  std::vector<Peer> peers_;  // oldest first
};

class SocketListener final : public InstanceListener {
 public:
  // `state` is null when no launch can reach this instance (`problem`
  // says why): the lock still keeps other instances out.
  SocketListener(FileDescriptor lock, std::shared_ptr<ListenerState> state, std::string problem)
      : lock_(std::move(lock)), state_(std::move(state)), problem_(std::move(problem)) {}
  ~SocketListener() override { stop(); }

  // The socket closes when the process starts another program, which
  // then binds its own in its place.
  int lock_descriptor() const override { return lock_.get(); }

  void listen(std::function<void(Launch)> on_launch, std::function<void(std::function<void()>)> post) override {
    if (!state_) {
      log_message("[instance] later launches cannot reach this one: " + problem_);
      return;
    }
    std::vector<std::pair<Launch, FileDescriptor>> early;
    {
      std::lock_guard lock(state_->mutex);
      state_->on_launch = std::move(on_launch);
      state_->post = std::move(post);
      early = std::move(state_->early);
    }
    for (auto& [launch, sender] : early) state_->run(std::move(launch), std::move(sender));
  }

  void stop() override {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (std::exchange(state_->stopped, true)) return;
    // We hold the lock, so the socket file is ours.
    ::unlink(state_->socket_path.c_str());
    state_->early.clear();
    const std::uint64_t one = 1;
    (void)!::write(state_->wake.get(), &one, sizeof one);
  }

 private:
  FileDescriptor lock_;
  std::shared_ptr<ListenerState> state_;
  std::string problem_;
};

// With the lock held: opens the socket and receives launches from now on.
std::unique_ptr<InstanceListener> become_instance(FileDescriptor lock, const fs::path& socket_path,
                                                  const std::expected<SocketAddress, std::string>& address) {
  if (!address) return std::make_unique<SocketListener>(std::move(lock), nullptr, address.error());
  // We hold the lock, so a socket file left there is a crashed instance's.
  ::unlink(socket_path.c_str());
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), sizeof address->address) != 0 ||
      ::chmod(socket_path.c_str(), kPrivateFileMode) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
    std::string problem =
        fmt::format("could not open the instance socket {}: {}", socket_path.string(), system_error_text(errno));
    return std::make_unique<SocketListener>(std::move(lock), nullptr, std::move(problem));
  }
  auto state = std::make_shared<ListenerState>();
  state->socket_path = socket_path;
  state->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::expected<void, std::string> started = std::unexpected(system_error_text(errno));
  if (state->wake.valid()) {
    // The thread owns the socket from here on.
    auto listening = std::make_shared<FileDescriptor>(std::move(socket));
    started = start_detached_thread("instance",
                                    [state, listening] { LaunchReceiver(std::move(*listening), state).run(); });
  }
  if (!started) {
    ::unlink(socket_path.c_str());
    return std::make_unique<SocketListener>(std::move(lock), nullptr, "could not receive launches: " + started.error());
  }
  return std::make_unique<SocketListener>(std::move(lock), std::move(state), std::string());
}

enum class HandOver { taken, not_taken, given_back };

// Sends `launch` to the running instance and waits for its answers: that
// it has received the launch (until `deadline`), then that it runs it
// (within the run limit). Given back: the instance received it and closed
// without running it, as one that is ending does.
HandOver hand_over(const sockaddr_un& address, const Launch& launch, SteadyClock::time_point deadline,
                   const Patience& patience) {
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return HandOver::not_taken;
  set_timeouts(fd.get(), std::chrono::duration_cast<std::chrono::microseconds>(deadline - patience.clock->now()));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return HandOver::not_taken;
  if (!send_all(fd.get(), encode_launch(launch))) return HandOver::not_taken;
  ::shutdown(fd.get(), SHUT_WR);
  // An instance of an earlier version answers "ok" alone, at once.
  const std::string received_then_taken = fmt::format("{}{}", kReceived, kTaken);
  std::string answer;
  char buffer[8];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && answer == kReceived) return HandOver::given_back;
    if (n <= 0) return HandOver::not_taken;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer == received_then_taken || answer == kTaken) return HandOver::taken;
    if (answer == kReceived) set_timeouts(fd.get(), patience.run_limit);
    else if (!received_then_taken.starts_with(answer) && !kTaken.starts_with(answer)) return HandOver::not_taken;
  }
}

// A restart hands the lock on as a descriptor that the exec kept open (the
// only one of ours without close-on-exec): when another description of the
// lock file holds the lock, it may be that one.
FileDescriptor inherited_lock(int opened) {
  struct stat lock_file{};
  if (::fstat(opened, &lock_file) != 0) return FileDescriptor();
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return FileDescriptor();
  FileDescriptor found;
  while (const dirent* entry = ::readdir(folder)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == opened ||
        fd == ::dirfd(folder))
      continue;
    struct stat info{};
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0 || ::fstat(fd, &info) != 0 || info.st_dev != lock_file.st_dev ||
        info.st_ino != lock_file.st_ino || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
      continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    found = FileDescriptor(fd);
    break;
  }
  ::closedir(folder);
  return found;
}

// Why a folder of ours (`making` it) or its lock file could not be made or
// locked, in plain words.
std::string lock_failure_words(int error, bool making = false) {
  switch (error) {
    case EROFS: return "it is on a read-only file system";
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EACCES:
    case EPERM: return making ? "you have no permission to make it" : "you have no permission to write in it";
    case ENOTDIR: return making ? "a file stands in its path" : system_error_text(error);
    default: return system_error_text(error);
  }
}

// Says `line` in the log, or hands it to the caller, whose log may not be
// open yet.
void say(std::string line, std::vector<std::string>* said) {
  if (said) said->push_back(std::move(line));
  else log_message(std::move(line));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a process holds the lock on the regular file `seen` at `path`,
// asked on a descriptor of its own that is read-only, never blocks and
// never follows a link; nothing in the file changes. None: nobody holds it
// (or it cannot be asked, so it is no lock of ours either). A descriptor:
// valid when the holder is this process, which inherited the lock from the
// program it replaced by exec; invalid for anyone else, and when the file
// changed meanwhile (look again).
std::optional<FileDescriptor> lock_holder(const fs::path& path, const struct stat& seen) {
  FileDescriptor asked(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info{};
  if (!asked.valid() || ::fstat(asked.get(), &info) != 0) return std::nullopt;
  if (!same_file(info, seen)) return FileDescriptor();
  // The lock the program itself takes; held for a moment only if free.
  if (::flock(asked.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return std::nullopt;
  return inherited_lock(asked.get());
}

// What clearing a lock file's path came to: nothing (room for the lock
// file), or the outcome of taking the lock as take_lock_file reports it.
using Cleared = std::optional<FileDescriptor>;

// Makes room for a lock file of ours at `path`: anything but a plain file
// with one name is refused (a link, a folder) or, when it may be a file of
// the user's (one with other names, a FIFO, a device), moved aside
// unchanged; only a regular file is opened, to ask whether a process holds
// it locked: then it is a live lock under another name as well, held.
std::expected<Cleared, std::string> clear_lock_path(const fs::path& path, std::vector<std::string>* said) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 ? errno == ENOENT : S_ISREG(info.st_mode) && info.st_nlink == 1)
    return std::nullopt;
  // Looking and moving happen under a lock on the folder, so that two
  // starts never move the same file, nor one the other's new lock file. A
  // folder that cannot be locked at all (some network file systems) is
  // cleared without.
  const fs::path parent = path.parent_path();
  const FileDescriptor folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid() && ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return Cleared(FileDescriptor());
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(lock_failure_words(errno));
  }
  if (S_ISLNK(info.st_mode))
    return std::unexpected(fmt::format("{} is a symbolic link, which Quillmarsh never follows", path.string()));
  if (S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is a folder, not a lock file", path.string()));
  if (S_ISREG(info.st_mode) && info.st_nlink == 1) return std::nullopt;
  if (S_ISREG(info.st_mode)) {
    if (auto holder = lock_holder(path, info)) return holder;
  }
  const std::string what = S_ISREG(info.st_mode) ? "has other names (hard links), so it is someone else's file too"
                                                 : "is not a regular file (a FIFO, socket or device)";
  fs::path aside;
  if (!move_aside(path, "unreadable", aside))
    return std::unexpected(fmt::format("{} {} and could not be moved aside: {}", path.string(), what,
                                       lock_failure_words(errno)));
  // Only what was looked at stays moved: anything else put there meanwhile
  // goes back, and the path is looked at again.
  struct stat moved{};
  if (::lstat(aside.c_str(), &moved) != 0 || !same_file(moved, info)) {
    (void)!::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    return Cleared(FileDescriptor());
  }
  say(fmt::format("[instance] {} {}: it is kept unchanged as {}, and a new lock file is made", path.string(), what,
                  aside.string()),
      said);
  return std::nullopt;
}

// Takes the lock on the file at `path` (made for this user only when
// missing), or the one a restart left this process on the same file. An
// invalid descriptor: another process holds it (or another start is
// clearing its path): look again later. The error says why in plain words.
std::expected<FileDescriptor, std::string> take_lock_file(const fs::path& path, std::vector<std::string>* said) {
  auto cleared = clear_lock_path(path, said);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  if (*cleared) return std::move(**cleared);
  FileDescriptor lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kPrivateFileMode));
  if (!lock.valid()) return std::unexpected(lock_failure_words(errno));
  // Something put there since it was looked at is no file of ours either.
  struct stat info{};
  if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
    return std::unexpected(fmt::format("{} changed while it was opened", path.string()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) return std::unexpected(lock_failure_words(errno));
  return inherited_lock(lock.get());
}

}  // namespace

bool keep_trying(const Patience& patience, const std::function<Try(SteadyClock::time_point deadline)>& attempt) {
  const SteadyClock& clock = *patience.clock;
  auto deadline = clock.now() + patience.limit;
  for (;;) {
    const Try tried = attempt(deadline);
    if (tried == Try::done) return true;
    const auto now = clock.now();
    // A copy that gave the launch back is ending: it lets go within the limit.
    if (tried == Try::given_back) deadline = std::max(deadline, now + patience.limit);
    if (now >= deadline) return false;
    const auto pause =
        std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(kRetryPause, deadline - now));
    if (patience.sleep) patience.sleep(pause);
    else std::this_thread::sleep_for(pause);
  }
}

std::optional<fs::path> instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') return fs::path(runtime);
  // A folder of our own under /tmp, refused when someone else made it.
  const fs::path folder = fmt::format("/tmp/quillmarsh-{}", ::getuid());
  ::mkdir(folder.c_str(), kPrivateFolderMode);
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0)
    return std::nullopt;
  return folder;
}

std::expected<InstanceClaim, std::string> claim_single_instance(const fs::path& folder, std::string_view identifier,
                                                                const Launch& launch, const Patience& patience) {
  const fs::path lock_path = folder / fmt::format("{}.lock", identifier);
  const std::string socket_name = fmt::format("{}.sock", identifier);
  const auto address = socket_address(folder, socket_name);
  std::expected<InstanceClaim, std::string> claim = NoAnswer{};
  keep_trying(patience, [&](SteadyClock::time_point deadline) {
    // The lock comes first, on a path of any length: whatever happens to
    // the socket, two instances never run at once.
    auto taken = take_lock_file(lock_path, nullptr);
    if (!taken) {
      claim = std::unexpected(
          fmt::format("could not take the single-instance lock in {}: {}", folder.string(), taken.error()));
      return Try::done;
    }
    if (taken->valid()) {
      claim = become_instance(std::move(*taken), folder / socket_name, address);
      return Try::done;
    }
    // Held: the running instance may still be opening its socket, or be
    // ending and about to let go.
    if (!address) return Try::again;
    switch (hand_over(address->address, launch, deadline, patience)) {
      case HandOver::taken: claim = HandedOver{}; return Try::done;
      case HandOver::given_back: return Try::given_back;
      case HandOver::not_taken: return Try::again;
    }
    return Try::again;
  });
  return claim;
}

std::expected<FolderClaim, std::string> lock_data_folder(const fs::path& folder, std::vector<std::string>* said,
                                                         const Patience& patience) {
  if (const int error = make_private_folders(folder); error != 0)
    return std::unexpected(lock_failure_words(error, true));
  std::expected<FolderClaim, std::string> claim = FolderInUse{};
  keep_trying(patience, [&](SteadyClock::time_point) {
    auto lock = take_lock_file(folder / "instance.lock", said);
    if (lock && !lock->valid()) return Try::again;
    if (lock) claim = std::move(*lock);
    else claim = std::unexpected(std::move(lock.error()));
    return Try::done;
  });
  return claim;
}

std::string encode_launch(const Launch& launch) {
  nlohmann::ordered_json message;
  message["args"] = launch.args;
  message["cwd"] = launch.working_folder;
  return json::dump_compact(message);
}

std::expected<Launch, std::string> decode_launch(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  auto fields = json::Fields::open(*value, "Launch", {"args", "cwd"});
  if (!fields) return std::unexpected(fields.error());
  auto args = fields->require("args");
  if (!args) return std::unexpected(args.error());
  const json::Array* list = (*args)->as_array();
  if (!list) return std::unexpected(json::invalid_type(**args, "a sequence"));
  Launch launch;
  for (const json::Value& arg : *list) {
    auto text_arg = json::read_string(arg);
    if (!text_arg) return std::unexpected(text_arg.error());
    launch.args.push_back(std::move(*text_arg));
  }
  auto cwd = fields->require("cwd");
  if (!cwd) return std::unexpected(cwd.error());
  auto folder = json::read_string(**cwd);
  if (!folder) return std::unexpected(folder.error());
  launch.working_folder = std::move(*folder);
  return launch;
}

}  // namespace qm::platform
