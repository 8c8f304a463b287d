#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <system_error>

#include "log.hpp"

namespace qm {
namespace fs = std::filesystem;
namespace {

// Paths whose file existed at start but could not be read nor moved aside:
// saving over them would destroy data the program never saw.
std::mutex protected_paths_mutex;
std::set<fs::path> protected_paths;

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Creates the temporary file of a save to `path`, named `temporary`; -1
// with errno in `error` when it cannot be made.
int create_temporary(const fs::path& path, mode_t mode, TemporaryName naming, fs::path& temporary, int& error) {
  if (naming == TemporaryName::fixed) {
    temporary = with_extension(path, "tmp");
    // A leftover of an interrupted save goes first; the new file is then
    // created afresh, so that nothing planted at that name (a symbolic link
    // above all) is ever written through.
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    error = errno;
    return fd;
  }
  std::string name = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  error = errno;
  if (fd >= 0) ::fchmod(fd, mode);
  temporary = name;
  return fd;
}

}  // namespace

fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path result = path;
  result.replace_extension(extension);
  return result;
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode,
                                                       TemporaryName temporary_name) {
  if (path.empty() || !path.has_filename()) return std::unexpected("no folder for the file");
  const fs::path folder = path.parent_path();
  if (auto made = create_private_folders(folder); !made) return made;

  fs::path temporary;
  int error = 0;
  const int fd = create_temporary(path, mode, temporary_name, temporary, error);
  if (fd < 0) return std::unexpected(fmt::format("could not write {}: {}", temporary.string(), system_error_text(error)));
  // The bytes reach the disk before the rename puts them in place.
  error = write_all(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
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

bool load_json_store(const fs::path& path, const StoreReader& read, const StoreLimits& limits) {
  std::string bytes;
  int error = 0;
  nlink_t links = 1;
  std::string why;
  const ReadOutcome outcome = read_regular_file(AT_FDCWD, path, limits.bytes, true, bytes, error, &links);
  // A FIFO or device in place of the file is as unreadable as a file
  // without access, and a file with other names (hard links) is someone
  // else's file too, never to be replaced or changed through ours: each is
  // moved aside, so that the next start reads nothing from it either.
  const auto set_aside_unreadable = [&](const std::string& reason) {
    log_message(fmt::format("[store] could not read {}: {}", path.string(), reason));
    fs::path aside;
    if (move_aside(path, "unreadable", aside)) {
      log_message(fmt::format("[store] kept {} as {}", path.string(), aside.string()));
    } else {
      std::lock_guard lock(protected_paths_mutex);
      protected_paths.insert(path);
    }
    return false;
  };
  if (links > 1 && (outcome == ReadOutcome::ok || outcome == ReadOutcome::too_large))
    return set_aside_unreadable("it has other names (hard links)");
  switch (outcome) {
    case ReadOutcome::missing:
      return false;
    case ReadOutcome::failed:
      return set_aside_unreadable(system_error_text(error));
    case ReadOutcome::not_regular:
      return set_aside_unreadable("not a regular file");
    case ReadOutcome::too_large:
      // Far larger than the program ever writes: not read at all, so that
      // such a file costs neither the memory nor the time of parsing it.
      why = fmt::format("larger than {} bytes", limits.bytes);
      break;
    case ReadOutcome::ok:
      try {
        auto value = json::parse(bytes, limits.values, limits.string_bytes);
        bytes = std::string();  // the tree holds what is needed now
        std::expected<void, std::string> decoded;
        if (value) decoded = read(*value);
        if (value && decoded) return true;
        why = value ? decoded.error() : value.error();
      } catch (const std::bad_alloc&) {
        // A file within the limit whose values are tiny and many can still
        // need more memory than there is: set aside like any invalid file,
        // or every start would fail on it again.
        why = "too large to read into memory";
      }
      break;
  }

  fs::path aside;
  if (!move_aside(path, "broken", aside)) aside = with_extension(path, "broken");
  log_message(fmt::format("[store] {} is not valid ({}); kept as {}", path.string(), json::loggable_error(why),
                          aside.string()));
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
