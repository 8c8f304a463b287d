#include "store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "log.hpp"

namespace qm {
namespace fs = std::filesystem;
namespace {

std::string system_error_text(int error) { return std::system_category().message(error); }

// Paths whose file existed at start but could not be read nor moved aside:
// saving over them would destroy data the program never saw.
std::mutex protected_paths_mutex;
std::set<fs::path> protected_paths;

// Writes all of `bytes` to `fd` and flushes them to disk.
bool write_all_and_sync(int fd, std::string_view bytes, int& error) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    error = errno;
    return false;
  }
  return true;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

enum class ReadOutcome { ok, missing, failed };

ReadOutcome read_whole_file(const fs::path& path, std::string& out, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    // A path through a plain file cannot hold the store either.
    return error == ENOENT || error == ENOTDIR ? ReadOutcome::missing : ReadOutcome::failed;
  }
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ::close(fd);
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::ok;
}

// Moves a store file aside under `extension`, replacing an older copy.
bool move_aside(const fs::path& path, std::string_view extension, fs::path& moved_to) {
  moved_to = with_extension(path, extension);
  std::error_code ec;
  // A folder left under the aside name would make the rename fail.
  if (fs::is_directory(moved_to, ec)) fs::remove_all(moved_to, ec);
  fs::rename(path, moved_to, ec);
  return !ec;
}

}  // namespace

fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path result = path;
  result.replace_extension(extension);
  return result;
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
  if (path.empty() || !path.has_filename()) return std::unexpected("no folder for the file");
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("could not make {}: {}", folder.string(), ec.message()));
  }

  const fs::path temporary = with_extension(path, "tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("could not write {}: {}", temporary.string(), system_error_text(errno)));
  int error = 0;
  const bool written = write_all_and_sync(fd, bytes, error);
  if (::close(fd) != 0 && written) error = errno;
  if (!written || error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("could not write {}: {}", temporary.string(), system_error_text(error)));
  }

  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("could not save {}: {}", path.string(), system_error_text(error)));
  }
  // The rename itself is durable only once the folder is on disk.
  sync_folder(folder);
  return {};
}

bool load_json_store(const fs::path& path, const StoreReader& read) {
  std::string bytes;
  int error = 0;
  switch (read_whole_file(path, bytes, error)) {
    case ReadOutcome::missing:
      return false;
    case ReadOutcome::failed: {
      log_message(fmt::format("[store] could not read {}: {}", path.string(), system_error_text(error)));
      fs::path aside;
      if (move_aside(path, "unreadable", aside)) {
        log_message(fmt::format("[store] kept {} as {}", path.string(), aside.string()));
      } else {
        std::lock_guard lock(protected_paths_mutex);
        protected_paths.insert(path);
      }
      return false;
    }
    case ReadOutcome::ok:
      break;
  }

  auto value = json::parse(bytes);
  std::expected<void, std::string> decoded;
  if (value) decoded = read(*value);
  if (value && decoded) return true;

  const std::string& why = value ? decoded.error() : value.error();
  fs::path aside = with_extension(path, "broken");
  log_message(fmt::format("[store] {} is not valid ({}); kept as {}", path.string(), why, aside.string()));
  move_aside(path, "broken", aside);
  return false;
}

std::expected<void, std::string> save_json_store(const fs::path& path, const nlohmann::ordered_json& value) {
  {
    std::lock_guard lock(protected_paths_mutex);
    if (protected_paths.contains(path))
      return std::unexpected(fmt::format("could not save {}: the file could not be read at start and is left as it was",
                                         path.string()));
  }
  return write_file_atomically(path, json::dump_pretty(value));
}

}  // namespace qm
