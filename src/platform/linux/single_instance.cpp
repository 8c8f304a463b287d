#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fmt/format.h>
#include <thread>

#include "json.hpp"
#include "log.hpp"
#include "threads.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr auto kPeerTimeout = 2s;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string system_error_text(int error) { return std::strerror(error); }

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return std::unexpected("the instance socket path is too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeouts(int fd, std::chrono::microseconds limit_us = kPeerTimeout) {
  limit_us = std::max(limit_us, std::chrono::microseconds(1000));
  const timeval limit{static_cast<time_t>(limit_us.count() / 1'000'000),
                      static_cast<suseconds_t>(limit_us.count() % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; none when it sends too much or stalls.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

class SocketListener final : public InstanceListener {
 public:
  SocketListener(Fd lock, Fd socket, fs::path socket_path)
      : lock_(std::move(lock)), socket_(std::move(socket)), socket_path_(std::move(socket_path)) {}

  void release() override {
    // The socket stays open (the listening thread may be in accept) until
    // the process ends or starts another program; no one can reach it.
    ::unlink(socket_path_.c_str());
    ::flock(lock_.get(), LOCK_UN);
  }

  void listen(std::function<void(Launch)> on_launch) override {
    // The thread lives as long as the process: it owns copies of the
    // descriptors' numbers only, and this object is never destroyed while
    // the program runs.
    const int listening = socket_.get();
    auto started = start_detached_thread("instance", [listening, on_launch = std::move(on_launch)] {
      for (;;) {
        Fd peer(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.valid()) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          log_message(fmt::format("[instance] stopped accepting launches: {}", system_error_text(errno)));
          return;
        }
        if (auto launch = receive_launch(peer.get())) on_launch(std::move(*launch));
      }
    });
    if (!started) log_message("[instance] " + started.error());
  }

 private:
  static std::optional<Launch> receive_launch(int peer) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::getuid()) {
      log_message("[instance] refused a launch from another user");
      return std::nullopt;
    }
    set_timeouts(peer);
    auto message = read_all(peer, kMaxMessageBytes);
    if (!message) return std::nullopt;
    auto launch = decode_launch(*message);
    if (!launch) {
      log_message("[instance] ignored a launch message: " + launch.error());
      return std::nullopt;
    }
    write_all(peer, "ok");
    return std::move(*launch);
  }

  Fd lock_;
  Fd socket_;
  fs::path socket_path_;
};

// Sends `launch` to the running instance and waits for its answer, until
// `deadline` at most.
bool hand_over(const sockaddr_un& address, const Launch& launch, std::chrono::steady_clock::time_point deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  set_timeouts(fd.get(), std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  if (!write_all(fd.get(), encode_launch(launch))) return false;
  ::shutdown(fd.get(), SHUT_WR);
  auto answer = read_all(fd.get(), 16);
  return answer && *answer == "ok";
}

}  // namespace

std::optional<fs::path> instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') return fs::path(runtime);
  // A folder of our own under /tmp, refused when someone else made it.
  const fs::path folder = fmt::format("/tmp/quillmarsh-{}", ::getuid());
  ::mkdir(folder.c_str(), 0700);
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0)
    return std::nullopt;
  return folder;
}

std::expected<InstanceClaim, std::string> claim_single_instance(const fs::path& folder, std::string_view identifier,
                                                                const Launch& launch,
                                                                std::chrono::milliseconds handover_limit) {
  const fs::path lock_path = folder / fmt::format("{}.lock", identifier);
  const fs::path socket_path = folder / fmt::format("{}.sock", identifier);
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid())
    return std::unexpected(fmt::format("could not open {}: {}", lock_path.string(), system_error_text(errno)));

  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return std::unexpected(fmt::format("could not lock {}: {}", lock_path.string(), system_error_text(errno)));
    // The running instance may still be opening its socket: try until the limit.
    const auto deadline = std::chrono::steady_clock::now() + handover_limit;
    do {
      if (hand_over(*address, launch, deadline)) return HandedOver{};
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return NoAnswer{};
  }

  // We hold the lock, so a socket file left there is a crashed instance's.
  ::unlink(socket_path.c_str());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(socket.get(), 8) != 0)
    return std::unexpected(
        fmt::format("could not open the instance socket {}: {}", socket_path.string(), system_error_text(errno)));
  return std::make_unique<SocketListener>(std::move(lock), std::move(socket), socket_path);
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
