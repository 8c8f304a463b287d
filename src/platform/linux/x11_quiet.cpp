/*
 * Decides whether a local X client, and optionally its input-method helpers, has drained its
 * events, by combining `/proc` with the kernel's unix socket diagnostics over netlink. `open()`
 * takes the X server's socket address from our own connection's peer name. `connections_of()` maps
 * a process's socket descriptors to their peers and marks those bound to that address. `look()`
 * samples thread states, context-switch totals and the queue lengths of the chosen sockets,
 * caching each process's inodes in `sockets_` until the watched list changes or a socket closes.
 * `quiet()` takes one look, two `XSync` round trips and a second look.
 */
#include "platform/linux/x11_quiet.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace qm::platform::x11 {
namespace {

namespace fs = std::filesystem;

// A socket address as the diagnostics show it and getpeername gives it:
// the server's abstract and file sockets differ by a leading NUL only.
std::string address_name(std::string_view path) {
  while (!path.empty() && path.front() == '\0') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\0') path.remove_suffix(1);
  // Both leading and trailing NULs are dropped, so an abstract name and a padded one compare
  // equal.
  return std::string(path);
}

// The inode of a "socket:[N]" link.
std::optional<std::uint32_t> socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  std::uint32_t inode = 0;
  const char* first = link.data() + kPrefix.size();
  const char* last = link.data() + link.size() - 1;
  // The digits must run right up to the closing bracket, so "socket:[]" or a non-digit inside
  // fails.
  if (std::from_chars(first, last, inode).ptr != last) return std::nullopt;
  return inode;
}

// Whether every thread of the process is asleep, and how often its threads
// have been switched out so far; none when the process is gone.
struct ThreadsState {
  bool asleep = false;
  std::uint64_t switches = 0;
};

std::optional<ThreadsState> process_threads(std::uint32_t pid) {
  std::error_code ec;
  std::optional<ThreadsState> state;
  for (fs::directory_iterator thread("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && thread != end;
       thread.increment(ec)) {
    std::ifstream in(thread->path() / "status");
    // The state is created on the first thread entry, so only a task directory that cannot be
    // listed yields none. Each thread can then only clear `asleep`.
    if (!state) state = ThreadsState{true, 0};
    for (std::string line; std::getline(in, line);) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string_view key(line.data(), colon);
      std::string_view value(line);
      // When only blanks follow the colon, `npos` is clamped to the size and the value is left
      // empty.
      value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t", colon + 1)));
      if (key == "State") {
        // Asleep, or a thread that has ended.
        state->asleep = state->asleep && (value.starts_with('S') || value.starts_with('Z'));
      } else if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches") {
        std::uint64_t count = 0;
        // A field that fails to parse adds 0. Because the total is summed over threads, a thread
        // that starts or ends between two looks changes it, which `quiet()` reads as activity.
        std::from_chars(value.data(), value.data() + value.size(), count);
        state->switches += count;
      }
    }
  }
  return state;
}

// The parent of a process; none when it is gone.
std::optional<std::uint32_t> parent_process(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Reading after the last ')' keeps a name such as "a) b" from shifting the fields. For "42 (a)
  // b) S 1 ...", `state` is "S" and `parent` is 1.
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::uint32_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

// A message bus (the session's D-Bus) starts services on demand: its
// children are no part of a program that talks to it.
bool is_message_bus(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  // Matches bus daemons whose command name starts with "dbus-", such as dbus-daemon or
  // dbus-broker.
  return name.starts_with("dbus-");
}

}  // namespace

std::unique_ptr<X11Quiet> X11Quiet::open(Display* display) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  // Fails for a TCP connection, and for an unnamed socket whose address holds only the family.
  if (::getpeername(ConnectionNumber(display), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
    return nullptr;
  // Only the path bytes actually returned are used, including an abstract name's leading NUL.
  std::string server = address_name(std::string_view(peer.sun_path, length - offsetof(sockaddr_un, sun_path)));
  const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0) return nullptr;
  return std::unique_ptr<X11Quiet>(new X11Quiet(display, netlink, std::move(server)));
}

X11Quiet::X11Quiet(Display* display, int netlink, std::string server)
    : display_(display), netlink_(netlink), server_(std::move(server)) {}

X11Quiet::~X11Quiet() { ::close(netlink_); }

std::optional<X11Quiet::Socket> X11Quiet::query(std::uint32_t inode, std::uint32_t show) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  // Any socket state is accepted; with no cookie, the kernel matches by inode alone.
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = inode;
  message.request.udiag_show = show;
  message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  // The kernel answers a single socket's query before sendto returns.
  alignas(nlmsghdr) std::array<char, 4096> reply{};
  // `MSG_DONTWAIT` relies on the answer already being queued; otherwise `recv` fails and the query
  // yields none.
  const ssize_t got = ::recv(netlink_, reply.data(), reply.size(), MSG_DONTWAIT);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
  if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
    return std::nullopt;
  const auto* found = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
  // A reply about another socket is rejected.
  if (found->udiag_ino != inode) return std::nullopt;
  Socket socket;
  // `left` counts the attribute bytes after the fixed header. `RTA_OK` stops at their end or at a
  // malformed attribute.
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
  for (auto* attribute = reinterpret_cast<const rtattr*>(found + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    const std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == UNIX_DIAG_NAME) {
      socket.name = address_name(std::string_view(data, size));
    } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
      std::memcpy(&socket.peer, data, sizeof socket.peer);
    } else if (attribute->rta_type == UNIX_DIAG_RQLEN && size >= sizeof(unix_diag_rqlen)) {
      unix_diag_rqlen lengths{};
      std::memcpy(&lengths, data, sizeof lengths);
      socket.unread = lengths.udiag_rqueue;
      socket.unsent = lengths.udiag_wqueue;
    }
  }
  return socket;
}

std::vector<X11Quiet::Connection> X11Quiet::connections_of(std::uint32_t pid) {
  std::vector<Connection> found;
  std::error_code ec;
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && entry != end;
       entry.increment(ec)) {
    // Descriptors that are not sockets (files, pipes) and unreadable links yield no inode and are
    // skipped.
    const auto inode = socket_inode(fs::read_symlink(entry->path(), ec).native());
    if (ec || !inode) continue;
    const auto own = query(*inode, UDIAG_SHOW_PEER);
    // An unconnected or listening socket has peer 0 and is not a connection.
    if (!own || own->peer == 0) continue;
    const auto peer = query(own->peer, UDIAG_SHOW_NAME);
    // `to_server` is false when the peer's query fails, as well as when its name differs from
    // `server_`.
    found.push_back({*inode, own->peer, peer && peer->name == server_});
  }
  return found;
}

std::optional<X11Quiet::Look> X11Quiet::look(const std::vector<Watched>& watched) {
  // Any change in the watched list drops every cached inode list, so each is looked up again.
  if (watched != watched_) {
    watched_ = watched;
    sockets_.assign(watched.size(), {});
  }
  Look look{true, 0};
  for (std::size_t i = 0; i < watched.size(); ++i) {
    const auto [pid, every_socket] = watched[i];
    std::vector<std::uint32_t>& sockets = sockets_[i];
    // Empty means not looked up yet, or cleared after a socket closed.
    if (sockets.empty()) {
      for (const Connection& connection : connections_of(pid))
        if (every_socket || connection.to_server) sockets.push_back(connection.inode);
      // A program with no server connection makes the look fail. A helper without sockets still
      // has its threads checked.
      if (sockets.empty() && !every_socket) return std::nullopt;
    }
    const auto threads = process_threads(pid);
    if (!threads) return std::nullopt;
    look.still = look.still && threads->asleep;
    look.switches += threads->switches;
    for (const std::uint32_t inode : sockets) {
      const auto socket = query(inode, UDIAG_SHOW_RQLEN);
      if (!socket) {
        // Closed: found anew next time. The program's connection gone
        // tells nothing more; a helper's other sockets come and go.
        sockets.clear();
        if (!every_socket) return std::nullopt;
        // A helper's closed socket makes this look not still, so `quiet()` answers false rather
        // than none. The `break` skips the helper's remaining sockets.
        look.still = false;
        break;
      }
      look.still = look.still && socket->unread == 0 && socket->unsent == 0;
    }
  }
  return look;
}

std::optional<bool> X11Quiet::quiet(std::uint32_t pid, std::span<const std::uint32_t> helpers) {
  std::vector<Watched> watched{{pid, false}};
  for (const std::uint32_t helper : helpers) watched.push_back({helper, true});
  const auto before = look(watched);
  // A look that is not still answers false without any round trip; a failed look answers none.
  if (!before || !before->still) return before ? std::optional(false) : std::nullopt;
  // The server writes out what it has for the program (events, the reply
  // to a request it has read) in the pass in which it answers a sync at the
  // latest; a second sync is answered in a later pass.
  XSync(display_, False);
  XSync(display_, False);
  const auto after = look(watched);
  if (!after) return std::nullopt;
  // Any switch between the looks means a watched thread ran, even if all are asleep again. For
  // example, 120 switches before and 121 after answers false.
  return after->still && after->switches == before->switches;
}

std::vector<std::uint32_t> X11Quiet::input_method_processes(std::uint32_t pid) {
  std::set<std::uint32_t> peers;
  // The peer inodes of every connection not to the X server are collected.
  for (const Connection& connection : connections_of(pid))
    if (!connection.to_server) peers.insert(connection.peer);
  // Who holds the peers' sockets, and whose children are whose, among the
  // processes of ours.
  std::set<std::uint32_t> partners;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> parents;  // process, parent
  std::error_code ec;
  for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
    std::uint32_t other = 0;
    const std::string name = process->path().filename();
    // Only names that are wholly a number (process directories) pass; "self" and the like are
    // skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), other).ptr != name.data() + name.size()) continue;
    struct stat info {};
    // The owner of `/proc/<pid>` is the process's owner, so only our effective user's processes
    // are looked at.
    if (::stat(process->path().c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    // Parents are recorded for all of our processes, because the partners are known only after the
    // scan.
    if (const auto parent = parent_process(other)) parents.emplace_back(other, *parent);
    std::error_code fd_ec;
    for (fs::directory_iterator fd(process->path() / "fd", fd_ec), fds_end; !fd_ec && fd != fds_end; fd.increment(fd_ec)) {
      const auto inode = socket_inode(fs::read_symlink(fd->path(), fd_ec).native());
      // Holding any one of the peer sockets makes a process a partner, `pid` included, which is
      // removed below.
      if (!fd_ec && inode && peers.contains(*inode)) partners.insert(other);
    }
  }
  partners.erase(pid);
  std::vector<std::uint32_t> found{pid};
  found.insert(found.end(), partners.begin(), partners.end());
  // Only direct children of partners are added, not their descendants, and children of a message
  // bus partner are left out.
  for (const auto& [child, parent] : parents)
    if (partners.contains(parent) && !is_message_bus(parent) && child != pid) found.push_back(child);
  return found;
}

}  // namespace qm::platform::x11
