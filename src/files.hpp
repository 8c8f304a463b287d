#pragma once
// Files of ours: private to the user, read without blocking on anything
// that is not a plain file, and removed only inside folders that are really
// ours (a symbolic link in place of one of our folders is never followed).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// An owned file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The system's sentence for an errno value.
std::string system_error_text(int error);

// Writes all of `bytes` to `fd`, going on after interruptions: 0 once they
// are written, else the system's error number. Only write(2): safe on the
// fatal-signal path too.
int write_all(int fd, std::string_view bytes);

// Creates `folder` and its missing ancestors, each new one for this user
// only. Folders that exist already are left as they are.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder);
// The same, with the system's error number (0: done).
int make_private_folders(const std::filesystem::path& folder);

// Moves what stands at `path` aside under `extension` ("name.<extension>"),
// or when that name is taken under the next free one ("<extension>-2", ...):
// no earlier copy is ever destroyed. The copy keeps the user's data: for
// this user only, whatever mode it had (unless it has other names, see
// make_file_private). False when it could not be moved; errno says why.
bool move_aside(const std::filesystem::path& path, std::string_view extension, std::filesystem::path& moved_to);

// Opens a folder for use relative to it, refusing a symbolic link in its
// place (ELOOP or ENOTDIR in `error`).
FileDescriptor open_real_folder(const std::filesystem::path& folder, int& error);

// What an open folder holds ("." and ".." left out), each entry as it is
// itself: links are not followed. Entries gone meanwhile are left out.
struct FolderEntry {
  std::string name;
  struct stat info;
};
std::vector<FolderEntry> list_folder(int folder_fd);

// Takes group and other access away from a folder of ours that this user
// owns. A missing folder, a link or someone else's folder is left alone.
void make_folder_private(const std::filesystem::path& folder);
// The same for an open folder.
void make_folder_private(int folder_fd);
// The same for a regular file; anything else, and a file that has other
// names (hard links: it is someone else's file too), is left alone.
void make_file_private(const std::filesystem::path& file);

// Removes what stands at `name` (relative to `folder_fd`, or AT_FDCWD) when
// it is neither a regular file nor a folder: a symbolic link (the link,
// never what it points to), a FIFO, a socket or a device. For folders that
// hold only what the program puts there. Returns whether it removed one.
bool remove_if_special(int folder_fd, const std::filesystem::path& name);

enum class ReadOutcome { ok, missing, failed, not_regular, too_large };

// Reads the whole of `name` (relative to `folder_fd`, or AT_FDCWD) into
// `out`. Opening never blocks: a FIFO or device in place of the file is
// not_regular (a folder fails with EISDIR). With `follow_link` false a
// symbolic link is not_regular too. A file larger than `limit` is not read (nor, should it grow while
// read, beyond the limit). `error` holds errno for missing and failed.
// `links`, when given, receives the file's number of names (hard links).
ReadOutcome read_regular_file(int folder_fd, const std::filesystem::path& name, std::size_t limit,
                              bool follow_link, std::string& out, int& error, nlink_t* links = nullptr);

}  // namespace qm
