#pragma once
// One running instance per user: a lock file that the kernel releases when
// its holder ends (also by a crash) and a Unix socket beside it, readable
// and writable by the user only, on which the running instance receives the
// arguments and the working folder of later launches. Peers of another user
// are refused.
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

namespace qm::platform {

struct Launch {
  std::vector<std::string> args;  // the program path first
  std::string working_folder;
  bool operator==(const Launch&) const = default;
};

// The running instance's end: receives later launches.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Starts the "instance" thread; `on_launch` runs on it, once per launch.
  virtual void listen(std::function<void(Launch)> on_launch) = 0;
  // The lock's descriptor, for a restart: a program that this process
  // becomes by exec and that inherits it (the restart clears its
  // close-on-exec flag) holds the instance from the first moment, and
  // should the exec fail, nothing was given up.
  virtual int lock_descriptor() const = 0;
};

struct HandedOver {};  // another instance runs and has this launch now
struct NoAnswer {};    // another instance holds the lock but took nothing

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is an
// absolute path, else a private folder of this user under /tmp.
std::optional<std::filesystem::path> instance_folder();

// Claims the single instance named `identifier` in `folder`. When another
// instance holds it, hands `launch` to that instance (waiting up to
// `handover_limit` for it to take it) and reports HandedOver, or NoAnswer.
// The lock is taken first: should the socket then fail, this instance still
// runs alone, only later launches cannot reach it (its listener says so).
// A lock inherited from the program this one replaced by exec is taken over.
// Error: why the lock could not be taken (a sentence); then nobody can
// tell whether another instance runs.
using InstanceClaim = std::variant<std::unique_ptr<InstanceListener>, HandedOver, NoAnswer>;
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& folder,
                                                                std::string_view identifier, const Launch& launch,
                                                                std::chrono::milliseconds handover_limit);

struct FolderInUse {};  // another process holds the folder's lock

// Takes the lock of a folder of ours, instance.lock in it (the folder and
// its lock file are made for this user only when missing): one copy of the
// program per data folder, also for copies whose instance folders differ
// (two machines sharing a home, a second login). Held while the descriptor
// stays open; a lock inherited from the program this one replaced by exec
// is taken over, as the instance lock is. FolderInUse only when another
// process holds it. Whatever else stands at instance.lock is never opened:
// a link or a folder is refused, and what may be a file of the user's (one
// with other names, a FIFO, a device) is moved aside unchanged, with a line
// that says so (handed to `said` when given, else logged). Error: why the
// lock could not be taken, in plain words ("the disk is full").
using FolderClaim = std::variant<FileDescriptor, FolderInUse>;
std::expected<FolderClaim, std::string> lock_data_folder(const std::filesystem::path& folder,
                                                         std::vector<std::string>* said = nullptr);

// The message a launch is handed over in, and its reader (strict JSON).
std::string encode_launch(const Launch& launch);
std::expected<Launch, std::string> decode_launch(std::string_view text);

}  // namespace qm::platform
