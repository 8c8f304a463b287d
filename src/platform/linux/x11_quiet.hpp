#pragma once
// Tells whether the program of an X client has handled every event the X
// server has sent it, for programs that answer no window-manager ping
// (xterm, st). It has when it stays asleep through a whole round of the
// server with nothing unread on its connections and no request of its own
// unread by the server, and none of its threads runs meanwhile: a program
// waiting on its event loop with its queue empty looks so, while one with
// events still to handle is running or runnable (however loaded the
// machine), or waits on the server for a reply, which comes within the
// round and wakes it.
//
// Its connections are its sockets (in /proc/<pid>/fd) whose peer is a
// socket of the server we are connected to; what they hold unread either
// way is the kernel's to tell (socket diagnostics, as `ss -x` asks).
//
// Keys that a program hands to an input method (x11_input_method.hpp) are
// in the hands of the input method's processes, which pass them on to each
// other over local sockets (ibus's XIM server to its daemon, that to an
// engine) before they come back: they have handled everything once all of
// them are asleep through the same round with nothing unread on any socket.
#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::platform::x11 {

class X11Quiet {
 public:
  // nullptr where our own connection to the server is no local socket or
  // the kernel answers no socket diagnostics.
  static std::unique_ptr<X11Quiet> open(Display* display);
  ~X11Quiet();
  X11Quiet(const X11Quiet&) = delete;
  X11Quiet& operator=(const X11Quiet&) = delete;

  // Whether process `pid` has handled every event sent to it until the
  // call, and with `helpers` (the processes of an input method it hands
  // keys to), whether they have handled everything sent to them as well;
  // none when its connection to the server cannot be found (a program on
  // another machine, or of another user), or a helper is gone. Takes two
  // round trips to the server on `display`, the connection it was opened
  // with.
  std::optional<bool> quiet(std::uint32_t pid, std::span<const std::uint32_t> helpers = {});

  // The processes of the input method whose server is process `pid`: it,
  // those it talks to over local sockets other than the X server (ibus's
  // daemon), and their children (its engines), but for a message bus's
  // (services it starts on demand, no part of the input method).
  std::vector<std::uint32_t> input_method_processes(std::uint32_t pid);

 private:
  struct Socket {
    std::uint32_t peer = 0;
    std::string name;
    std::uint32_t unread = 0, unsent = 0;  // bytes it has not read / its peer has not read
  };
  // A process looked at, and whether every connected local socket of it
  // counts or only its connections to the server.
  struct Watched {
    std::uint32_t pid = 0;
    bool every_socket = false;
    bool operator==(const Watched&) const = default;
  };
  // One look at the processes: all asleep with nothing unread or unsent,
  // and how often their threads have been switched out so far.
  struct Look {
    bool still = false;
    std::uint64_t switches = 0;
  };
  X11Quiet(Display* display, int netlink, std::string server);
  std::optional<Socket> query(std::uint32_t inode, std::uint32_t show);
  // A connected local socket of a process: its inode, its peer's, and
  // whether the peer is the X server's.
  struct Connection {
    std::uint32_t inode = 0, peer = 0;
    bool to_server = false;
  };
  std::vector<Connection> connections_of(std::uint32_t pid);
  std::optional<Look> look(const std::vector<Watched>& watched);

  Display* display_;
  int netlink_;
  std::string server_;  // the address of the server's socket, as found in its peers
  std::vector<Watched> watched_;                   // at the last look
  std::vector<std::vector<std::uint32_t>> sockets_;  // the socket inodes of each, found once
};

}  // namespace qm::platform::x11
