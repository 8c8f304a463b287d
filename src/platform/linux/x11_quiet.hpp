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
#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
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
  // call; none when its connection to the server cannot be found (a
  // program on another machine, or of another user). Takes two round
  // trips to the server on `display`, the connection it was opened with.
  std::optional<bool> quiet(std::uint32_t pid);

 private:
  struct Socket {
    std::uint32_t peer = 0;
    std::string name;
    std::uint32_t unread = 0, unsent = 0;  // bytes it has not read / its peer has not read
  };
  // One look at the process: asleep with nothing unread or unsent, and how
  // often its threads have been switched out so far.
  struct Look {
    bool still = false;
    std::uint64_t switches = 0;
  };
  X11Quiet(Display* display, int netlink, std::string server);
  std::optional<Socket> query(std::uint32_t inode, std::uint32_t show);
  std::vector<std::uint32_t> connections_of(std::uint32_t pid);
  std::optional<Look> look(std::uint32_t pid);

  Display* display_;
  int netlink_;
  std::string server_;  // the address of the server's socket, as found in its peers
  std::uint32_t pid_ = 0;
  std::vector<std::uint32_t> connections_;  // socket inodes of process pid_
};

}  // namespace qm::platform::x11
