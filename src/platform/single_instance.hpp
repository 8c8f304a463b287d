#pragma once
// One running instance per user: a lock file that the kernel releases when
// its holder ends (also by a crash) and a Unix socket beside it, readable
// and writable by the user only, on which the running instance receives the
// arguments and the working folder of later launches. Peers of another user
// are refused. A launch counts as handed over only once the instance has
// run it: an instance that ends first gives it back, and the launch then
// starts the next copy as soon as this one has let go of its locks.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files.hpp"
#include "platform/steady_clock.hpp"

namespace qm::platform {

struct Launch {
  std::vector<std::string> args;  // the program path first
  std::string working_folder;
  bool operator==(const Launch&) const = default;
};

// The running instance's end: receives later launches from the moment the
// lock is taken ("instance" thread), and runs them once `listen` is called.
// Destroying it stops it.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Runs every launch received, also those that came before, with
  // `on_launch` through `post`, which runs work where the caller wants it
  // (the main thread); without `post`, on the "instance" thread. The
  // launch's sender is told that it was taken just before it runs.
  virtual void listen(std::function<void(Launch)> on_launch,
                      std::function<void(std::function<void()>)> post = {}) = 0;
  // This instance is ending: from now on it takes no launch. The socket is
  // closed and removed at once; launches received but not run go back to
  // their senders, which wait for the lock. The lock itself is kept until
  // the process ends.
  virtual void stop() = 0;
  // The lock's descriptor, for a restart: a program that this process
  // becomes by exec and that inherits it (the restart clears its
  // close-on-exec flag) holds the instance from the first moment, and
  // should the exec fail, nothing was given up.
  virtual int lock_descriptor() const = 0;
};

// How long a launch waits for a copy that holds a lock, on which clock.
struct Patience {
  // A plain limit on the machine's clock (implicit: a limit says it all).
  template <class Rep, class Period>
  Patience(std::chrono::duration<Rep, Period> limit)
      : limit(std::chrono::duration_cast<std::chrono::milliseconds>(limit)) {}

  // How long a copy may hold the lock without taking the launch before it
  // counts as not answering: longer than a copy takes to end. It starts
  // again when a copy gives a launch back (it is ending).
  std::chrono::milliseconds limit;
  // How long a copy that has received the launch may take to run it (its
  // start-up on a busy machine).
  std::chrono::milliseconds run_limit = std::chrono::seconds(60);
  const SteadyClock* clock = &steady_clock();
  std::function<void(std::chrono::milliseconds)> sleep;  // none: this thread sleeps
};

// What one try came to: done (the lock taken, the launch handed over, or an
// error), nothing yet, or the launch given back by a copy that is ending.
enum class Try { done, again, given_back };

// Calls `attempt` (with the time until which it may wait) until it is done,
// a short pause apart. False when the limit passed without that, a try at
// its very end included; a launch given back restarts the limit.
bool keep_trying(const Patience& patience, const std::function<Try(SteadyClock::time_point deadline)>& attempt);

struct HandedOver {};  // another instance has taken this launch and runs it
struct NoAnswer {};    // another instance holds the lock but took nothing

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is an
// absolute path, else a private folder of this user under /tmp.
std::optional<std::filesystem::path> instance_folder();

// Claims the single instance named `identifier` in `folder`. While another
// instance holds it, hands `launch` to that instance, trying within
// `patience` (the holder may be starting, or ending and about to let go),
// and reports HandedOver once that instance has run it, the claim once the
// lock is free, or NoAnswer when the lock stayed held without taking the
// launch for the whole limit. The lock is taken first: should the socket
// then fail, this instance still runs alone, only later launches cannot
// reach it (its listener says so). A lock inherited from the program this
// one replaced by exec is taken over. Error: why the lock could not be
// taken (a sentence); then nobody can tell whether another instance runs.
using InstanceClaim = std::variant<std::unique_ptr<InstanceListener>, HandedOver, NoAnswer>;
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& folder,
                                                                std::string_view identifier, const Launch& launch,
                                                                const Patience& patience);

struct FolderInUse {};  // another process holds the folder's lock

// Takes the lock of a folder of ours, instance.lock in it (the folder and
// its lock file are made for this user only when missing): one copy of the
// program per data folder, also for copies whose instance folders differ
// (two machines sharing a home, a second login). Held while the descriptor
// stays open; a lock inherited from the program this one replaced by exec
// is taken over, as the instance lock is. FolderInUse only when another
// process holds it for the whole of `patience` (by default one look).
// Whatever else stands at instance.lock is never changed: a link or a
// folder is refused; what may be a file of the user's (one with other
// names, a FIFO, a device) is moved aside unchanged, with a line that says
// so (handed to `said` when given, else logged), unless it is a regular
// file that a process holds locked (the lock of a running copy under
// another name as well): then the folder is in use. That is asked on the
// file opened read-only; anything else is never opened. Error: why the lock
// could not be taken, in plain words ("the disk is full").
using FolderClaim = std::variant<FileDescriptor, FolderInUse>;
std::expected<FolderClaim, std::string> lock_data_folder(const std::filesystem::path& folder,
                                                         std::vector<std::string>* said = nullptr,
                                                         const Patience& patience = Patience(std::chrono::milliseconds(0)));

// The message a launch is handed over in, and its reader (strict JSON).
std::string encode_launch(const Launch& launch);
std::expected<Launch, std::string> decode_launch(std::string_view text);

}  // namespace qm::platform
