#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>

namespace qm {
namespace fs = std::filesystem;

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::string system_error_text(int error) { return std::system_category().message(error); }

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // never for a file; no endless loop should it happen
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int make_private_folders(const fs::path& folder) {
  if (folder.empty()) return 0;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return errno;
  }
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ENOTDIR;
  return 0;
}

std::expected<void, std::string> create_private_folders(const fs::path& folder) {
  if (const int error = make_private_folders(folder); error != 0)
    return std::unexpected(fmt::format("could not make {}: {}", folder.string(), system_error_text(error)));
  return {};
}

bool move_aside(const fs::path& path, std::string_view extension, fs::path& moved_to) {
  std::error_code ec;
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    moved_to = path;
    moved_to.replace_extension(attempt == 1 ? std::string(extension) : fmt::format("{}-{}", extension, attempt));
    // Never over a name that is taken, even a moment ago by another process.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved_to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      if (errno != EINVAL) return false;
      // A file system that cannot refuse to replace: look, then move.
      if (fs::symlink_status(moved_to, ec).type() != fs::file_type::not_found) continue;
      if (::rename(path.c_str(), moved_to.c_str()) != 0) return false;
    }
    make_file_private(moved_to);
    return true;
  }
  errno = EEXIST;
  return false;
}

FileDescriptor open_real_folder(const fs::path& folder, int& error) {
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) error = errno;
  return fd;
}

std::vector<FolderEntry> list_folder(int folder_fd) {
  std::vector<FolderEntry> entries;
  // The listing runs on a descriptor of its own: closedir closes it.
  DIR* listing = ::fdopendir(::dup(folder_fd));
  if (!listing) return entries;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) entries.push_back({std::string(name), info});
  }
  ::closedir(listing);
  return entries;
}

namespace {

// Takes group and other access away from what `fd` holds when it is of
// `kind` and this user owns it. A file with other names (hard links) is
// shared with whoever holds them: its mode is not ours to change.
void close_to_others(int fd, mode_t kind) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != kind || info.st_uid != ::geteuid()) return;
  if (kind == S_IFREG && info.st_nlink > 1) return;
  if ((info.st_mode & 077) != 0) ::fchmod(fd, info.st_mode & 0700);
}

}  // namespace

void make_folder_private(const fs::path& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  close_to_others(fd.get(), S_IFDIR);
}

void make_folder_private(int folder_fd) { close_to_others(folder_fd, S_IFDIR); }

void make_file_private(const fs::path& file) {
  // Only a regular file is opened (a device may act on being opened), and
  // opening never blocks (a FIFO put there meanwhile) nor follows a link.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  close_to_others(fd.get(), S_IFREG);
}

bool remove_if_special(int folder_fd, const fs::path& name) {
  struct stat info {};
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(info.st_mode) ||
      S_ISDIR(info.st_mode))
    return false;
  return ::unlinkat(folder_fd, name.c_str(), 0) == 0;
}

ReadOutcome read_regular_file(int folder_fd, const fs::path& name, std::size_t limit, bool follow_link,
                              std::string& out, int& error, nlink_t* links) {
  out.clear();
  // Without O_NONBLOCK, opening a FIFO waits for a writer that never comes.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const FileDescriptor fd(::openat(folder_fd, name.c_str(), flags));
  if (!fd.valid()) {
    error = errno;
    // A path through a plain file cannot hold the file either.
    if (error == ENOENT || error == ENOTDIR) return ReadOutcome::missing;
    return error == ELOOP ? ReadOutcome::not_regular : ReadOutcome::failed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = errno;
    return ReadOutcome::failed;
  }
  if (S_ISDIR(info.st_mode)) {
    error = EISDIR;
    return ReadOutcome::failed;
  }
  if (!S_ISREG(info.st_mode)) return ReadOutcome::not_regular;
  if (links) *links = info.st_nlink;
  if (static_cast<std::uint64_t>(info.st_size) > limit) return ReadOutcome::too_large;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      out = std::string();
      return ReadOutcome::failed;
    }
    if (n == 0) return ReadOutcome::ok;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      out = std::string();
      return ReadOutcome::too_large;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace qm
