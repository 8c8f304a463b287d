/*
 * Finds the installation a program belongs to, checks that its prefix holds only what the install
 * marker lists, and prepares an update beside it. unpack_package writes a package into a new
 * staging folder through the Unpacker. The Unpacker checks each entry's name and link target
 * before writing; once all entries are in, it rechecks links as the system resolves them, and any
 * failure removes the whole staging folder. adapt_unpacked_tree then points the launcher and the
 * marker at the real prefix, and exchange_folders swaps two folders so a prepared tree can replace
 * the installation in one step.
 */
#include "installation.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <set>

#include "delivery.hpp"
#include "files.hpp"
#include "json.hpp"
#include "store.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The installed program's own files are readable by all, as the install
// made them.
constexpr mode_t kInstalledFileMode = 0644;

// The marker and the launcher are a few kilobytes; a FIFO or device in their
// place is refused without waiting on it.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::string bytes;
  int error = 0;
  // Any outcome other than ok gives none, and the error code that was filled in is dropped.
  if (read_regular_file(AT_FDCWD, path, std::size_t{1} << 20, true, bytes, error) != ReadOutcome::ok)
    return std::nullopt;
  return bytes;
}

// libarchive leaves its error text unset for some failures (a damaged
// compressed stream, for one): every failure still gets a sentence.
std::string archive_error_text(archive* reader) {
  if (const char* text = archive_error_string(reader); text && *text) return text;
  if (const int error = archive_errno(reader); error > 0) return system_error_text(error);
  return "the archive is malformed";
}

// Both failure texts are fragments that the callers embed in their own sentences.
std::expected<InstallMarker, std::string> read_marker(const fs::path& root) {
  auto text = read_small_file(root / kInstallMarkerPath);
  if (!text) return std::unexpected("the install marker is missing");
  auto marker = parse_install_marker(*text);
  if (!marker) return std::unexpected("the install marker could not be read: " + marker.error());
  return marker;
}

// Lets unique_ptr free the reader on every return path of unpack_package, early errors included.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The entry's name as a relative path of plain steps; none when it is
// absolute, empty or has a ".." step. "./" steps are dropped.
std::optional<fs::path> safe_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path relative;
  std::size_t start = 0;
  // The <= lets the text after the last slash count as a step: "pkg/./bin/" gives the steps pkg,
  // ., bin and an empty one, which yields pkg/bin.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view step = name.substr(start, end - start);
    // Any ".." refuses the name, even one that would stay inside, such as "a/../b".
    if (step == "..") return std::nullopt;
    if (!step.empty() && step != ".") relative /= std::string(step);
    start = end + 1;
  }
  return relative;
}

// Writes the entries of one archive under destination_ in the order the reader yields them. It
// remembers the relative names of the links it made, for later entries and for check_links.
// total_bytes_ counts file data across all entries against max_total_bytes_.
class Unpacker {
 public:
  Unpacker(archive* reader, fs::path destination, std::uint64_t max_total_bytes)
      : reader_(reader), destination_(std::move(destination)), max_total_bytes_(max_total_bytes) {}

  std::expected<void, std::string> entry(archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto relative = safe_relative_name(name);
    if (!relative) return refuse(name, "its name leaves the installation");
    if (relative->empty()) return {};  // the package's top folder itself
    // Every parent of the name is checked against earlier links: with link "lib" recorded, "lib/x"
    // is refused, so no write passes through a link this archive made.
    for (fs::path above = relative->parent_path(); !above.empty(); above = above.parent_path()) {
      if (links_.contains(above)) return refuse(name, "it lies under a link");
    }
    if (archive_entry_hardlink(entry)) return refuse(name, "hard links are not accepted");
    const fs::path target = destination_ / *relative;
    // Only permission bits are kept, so setuid, setgid and sticky bits are dropped; folders get at
    // least 0700 and files at least 0600, so the owner can fill them.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    std::error_code ec;
    switch (archive_entry_filetype(entry)) {
      // A repeated folder entry succeeds, because create_directories accepts a folder that already
      // exists.
      case AE_IFDIR:
        fs::create_directories(target, ec);
        if (ec) return refuse(name, ec.message());
        ::chmod(target.c_str(), mode | 0700);
        return {};
      case AE_IFREG: return write_file(name, target, mode | 0600);
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        const std::string link_target = link ? link : "";
        if (link_target.empty() || link_target.front() == '/') return refuse(name, "its link leaves the installation");
        // Link text is resolved lexically from the link's own folder: bin/tool -> ../lib/tool
        // gives lib/tool and is accepted, while bin/tool -> ../../x gives ../x and is refused.
        const fs::path resolved = (relative->parent_path() / link_target).lexically_normal();
        if (resolved.empty() || *resolved.begin() == "..") return refuse(name, "its link leaves the installation");
        fs::create_directories(target.parent_path(), ec);
        // symlink fails when the name already exists, so a repeated link entry refuses the
        // package.
        if (ec || ::symlink(link_target.c_str(), target.c_str()) != 0) return refuse(name, system_error_text(errno));
        // Recorded after it is made, so later entries under it and the final check both see it.
        links_.insert(*relative);
        return {};
      }
      default: return refuse(name, "only files, folders and links are accepted");
    }
  }

 private:
  std::expected<void, std::string> write_file(const std::string& name, const fs::path& target, mode_t mode) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return refuse(name, ec.message());
    // O_EXCL fails on any existing name, so a repeated file entry, or a file named where a link
    // already stands, is refused.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return refuse(name, system_error_text(errno));
    std::expected<void, std::string> written;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int read = archive_read_data_block(reader_, &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) {
        written = std::unexpected(fmt::format("The package is damaged: {}", archive_error_text(reader_)));
        break;
      }
      // The limit covers all files together: with limit 1000 and 900 bytes written, a 200-byte
      // block gives 1100 and is refused before it is written.
      total_bytes_ += size;
      if (total_bytes_ > max_total_bytes_) {
        written = std::unexpected("The package unpacks to more than the size limit.");
        break;
      }
      // Sparse entries leave holes: write at the offset the archive gives.
      const int error = ::lseek(fd, offset, SEEK_SET) < 0
                            ? errno
                            : write_all(fd, std::string_view(static_cast<const char*>(block), size));
      if (error != 0) {
        written = refuse(name, system_error_text(error));
        break;
      }
    }
    ::fchmod(fd, mode);
    // A close error replaces only a success; an earlier error is kept.
    if (::close(fd) != 0 && written) written = refuse(name, system_error_text(errno));
    return written;
  }

 public:
  // Each link was checked on its own; a chain of links is checked here as
  // the system resolves it.
  std::expected<void, std::string> check_links() const {
    std::error_code ec;
    // The destination is made canonical as well, so both sides of the comparison are resolved the
    // same way.
    const fs::path inside = fs::canonical(destination_, ec);
    if (ec) return std::unexpected(fmt::format("The folder {} could not be read: {}", destination_.string(), ec.message()));
    for (const fs::path& link : links_) {
      // A dangling link is refused too: what it names may appear later.
      const fs::path resolved = fs::canonical(destination_ / link, ec);
      const fs::path relative = resolved.lexically_relative(inside);
      // "." means the link leads to the top folder itself, and a leading ".." means it leads out;
      // both are refused, as is any canonical failure.
      if (ec || relative.empty() || relative == "." || *relative.begin() == "..")
        return refuse(link.string(), "its link does not lead to a place inside the installation");
    }
    return {};
  }

 private:
  static std::unexpected<std::string> refuse(const std::string& name, const std::string& why) {
    return std::unexpected(fmt::format("The package entry {} was refused: {}.", debug_quoted(name), why));
  }

  archive* reader_;
  fs::path destination_;
  std::uint64_t max_total_bytes_;
  std::uint64_t total_bytes_ = 0;
  std::set<fs::path> links_;
};

}  // namespace

// Both fields are required, and any failure of those reads is returned from finish().
std::expected<InstallMarker, std::string> parse_install_marker(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  auto fields = json::Fields::open(*value, "InstallMarker", {"prefix", "files"});
  if (!fields) return std::unexpected(fields.error());
  InstallMarker marker;
  json::RecordReader reader(*fields);
  reader.required("prefix", marker.prefix, json::read_string);
  reader.required("files", marker.files, [](const json::Value& files) { return json::read_array(files, json::read_string); });
  if (auto read = std::move(reader).finish(); !read) return std::unexpected(read.error());
  return marker;
}

std::string install_marker_json(const InstallMarker& marker) {
  // ordered_json keeps prefix before files in the written text.
  nlohmann::ordered_json out;
  out["prefix"] = marker.prefix;
  out["files"] = marker.files;
  return json::dump_pretty(out);
}

std::expected<fs::path, std::string> find_installation(const fs::path& program) {
  constexpr std::string_view kNotInstalled =
      "Only a copy installed with cmake --install can update itself; this one runs from its build folder.";
  std::error_code ec;
  // weakly_canonical resolves links, so a link to the program is judged by its real place:
  // /opt/qm/bin/quillmarsh gives the root /opt/qm.
  const fs::path resolved = fs::weakly_canonical(program, ec);
  if (ec || resolved.parent_path().filename() != "bin") return std::unexpected(std::string(kNotInstalled));
  const fs::path root = resolved.parent_path().parent_path();
  if (!fs::is_regular_file(root / kInstallMarkerPath, ec)) return std::unexpected(std::string(kNotInstalled));
  return root;
}

std::expected<void, std::string> check_installation_is_own(const fs::path& root) {
  auto marker = read_marker(root);
  if (!marker) return std::unexpected(fmt::format("The installation in {} cannot be replaced: {}.", root.string(), marker.error()));
  std::set<fs::path> files;
  std::set<fs::path> folders;
  // Each listed file permits itself and every folder above it: "bin/quillmarsh" permits the file
  // bin/quillmarsh and the folder bin.
  for (const std::string& file : marker->files) {
    const fs::path relative = fs::path(file).lexically_normal();
    files.insert(relative);
    for (fs::path above = relative.parent_path(); !above.empty(); above = above.parent_path()) folders.insert(above);
  }
  std::error_code ec;
  // Iteration stops at the first error, which is reported after the loop.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(root);
    // A link to a folder is judged as a file entry, so it must appear among the listed files; a
    // folder with no listed file under it is refused.
    const bool folder = it->is_directory(ec) && !it->is_symlink(ec);
    if (folder ? folders.contains(relative) : files.contains(relative)) continue;
    return std::unexpected(fmt::format(
        "The installation folder {} also holds {}, which Quillmarsh did not install; install the update the way this copy was installed.",
        root.string(), debug_quoted(relative.string())));
  }
  if (ec) return std::unexpected(fmt::format("The installation folder {} could not be read: {}.", root.string(), ec.message()));
  return {};
}

std::expected<void, std::string> unpack_package(const fs::path& archive_path, const fs::path& destination,
                                                std::uint64_t max_total_bytes) {
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return std::unexpected("The package reader could not be started.");
  // Only gzip and tar are enabled, so any other kind of package fails at open or at the first
  // header.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(fmt::format("The package could not be opened: {}", archive_error_text(reader.get())));
  // mkdir fails on an existing folder, so a leftover staging folder is never reused. This return
  // comes before any cleanup, so a folder that already existed is not removed.
  if (::mkdir(destination.c_str(), 0755) != 0)
    return std::unexpected(fmt::format("The folder {} could not be made: {}", destination.string(), system_error_text(errno)));
  Unpacker unpacker(reader.get(), destination, max_total_bytes);
  std::expected<void, std::string> result;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    // A warning still lets the entry through.
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) {
      result = std::unexpected(fmt::format("The package is damaged: {}", archive_error_text(reader.get())));
      break;
    }
    if (result = unpacker.entry(entry); !result) break;
  }
  // Link chains are checked only after every entry, since a link may name something unpacked
  // later.
  if (result) result = unpacker.check_links();
  if (!result) {
    std::error_code ec;
    fs::remove_all(destination, ec);
  }
  return result;
}

std::expected<void, std::string> adapt_unpacked_tree(const fs::path& tree, const fs::path& root) {
  auto marker = read_marker(tree);
  if (!marker) return std::unexpected("The package is not a Quillmarsh installation: " + marker.error() + ".");
  const fs::path program = tree / kInstalledProgramPath;
  struct stat info{};
  if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
    return std::unexpected("The package holds no program to start.");
  // A package made for this same prefix needs no rewriting.
  if (fs::path(marker->prefix) == root) return {};

  const fs::path launcher = tree / kInstalledLauncherPath;
  // A missing or unreadable launcher is left as it is.
  if (auto entry = read_small_file(launcher)) {
    const std::string packaged = (fs::path(marker->prefix) / kInstalledProgramPath).string();
    const std::string installed = (root / kInstalledProgramPath).string();
    std::string adapted;
    // Every occurrence is replaced from left to right: with prefix /usr/local and root /opt/qm,
    // /usr/local/bin/quillmarsh becomes /opt/qm/bin/quillmarsh.
    for (std::size_t at = 0;;) {
      const std::size_t found = entry->find(packaged, at);
      adapted.append(*entry, at, found == std::string::npos ? std::string::npos : found - at);
      if (found == std::string::npos) break;
      adapted += installed;
      at = found + packaged.size();
    }
    if (auto written = write_file_atomically(launcher, adapted, kInstalledFileMode); !written) return written;
  }
  marker->prefix = root.string();
  return write_file_atomically(tree / kInstallMarkerPath, install_marker_json(*marker), kInstalledFileMode);
}

std::expected<void, std::string> exchange_folders(const fs::path& a, const fs::path& b) {
  // RENAME_EXCHANGE swaps both names in one step, so each path names a whole tree at every moment.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // EINVAL and ENOSYS mean the exchange is not supported here; any other error is final.
  if (errno != EINVAL && errno != ENOSYS)
    return std::unexpected(fmt::format("{} and {} could not be exchanged: {}", a.string(), b.string(), system_error_text(errno)));
  // No atomic exchange here: one folder moves aside for a moment, and every
  // failure puts it back.
  const fs::path aside = a.string() + ".aside";
  // The order is a to a.aside, then b to a, then a.aside to b; each later failure undoes the
  // earlier steps in reverse.
  if (::rename(a.c_str(), aside.c_str()) != 0)
    return std::unexpected(fmt::format("{} could not be moved: {}", a.string(), system_error_text(errno)));
  if (::rename(b.c_str(), a.c_str()) != 0) {
    const int error = errno;
    ::rename(aside.c_str(), a.c_str());
    return std::unexpected(fmt::format("{} could not be moved: {}", b.string(), system_error_text(error)));
  }
  if (::rename(aside.c_str(), b.c_str()) != 0) {
    const int error = errno;
    ::rename(a.c_str(), b.c_str());
    ::rename(aside.c_str(), a.c_str());
    return std::unexpected(fmt::format("{} could not be moved: {}", a.string(), system_error_text(error)));
  }
  return {};
}

// A hidden sibling with the same parent: /opt/qm gives /opt/.qm.update, which keeps it beside the
// folder it is later exchanged with.
fs::path update_staging_folder(const fs::path& root) {
  return root.parent_path() / ("." + root.filename().string() + ".update");
}

}  // namespace qm
