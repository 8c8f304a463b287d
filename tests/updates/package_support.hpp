#pragma once
// Key pairs made with Debian's minisign for each test run (none is kept in
// the source tree), signatures of files, and hand-made package archives.
#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qm::test {

namespace fs = std::filesystem;

struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string public_text;    // the two-line file
  std::string public_base64;  // as the build setting carries it
};

inline void run_command(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string base64_of_file(const fs::path& file) {
  const fs::path out = file.string() + ".b64";
  run_command("base64 -w0 '" + file.string() + "' > '" + out.string() + "'");
  return read_file(out);
}

// A fresh key pair without a password in `folder`.
inline KeyPair make_key_pair(const fs::path& folder) {
  fs::create_directories(folder);
  KeyPair pair{folder / "key.pub", folder / "key.key", "", ""};
  run_command("minisign -G -W -p '" + pair.public_file.string() + "' -s '" + pair.secret_file.string() +
              "' > /dev/null 2>&1");
  pair.public_text = read_file(pair.public_file);
  pair.public_base64 = base64_of_file(pair.public_file);
  return pair;
}

// The text of the signature file of `file`; the trusted comment names
// version 0.1.2 and the file's name, as the update-package target's does.
inline std::string sign_file(const KeyPair& pair, const fs::path& file, std::string comment = "") {
  if (comment.empty()) comment = "Quillmarsh 0.1.2 linux-x86_64 file:" + file.filename().string();
  const fs::path signature = file.string() + ".minisig";
  fs::remove(signature);
  run_command("minisign -S -s '" + pair.secret_file.string() + "' -m '" + file.string() + "' -t '" + comment +
              "' > /dev/null 2>&1");
  return read_file(signature);
}

struct ArchiveEntry {
  enum class Kind { file, folder, link, hard_link, fifo };
  std::string name;
  Kind kind = Kind::file;
  std::string content;  // a file's bytes, or the target of a link
  int mode = 0644;
};

// A gzip-compressed tar archive of `entries`, in their order.
inline void write_package(const fs::path& path, const std::vector<ArchiveEntry>& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write archive");
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntry::Kind::link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::hard_link:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(writer, entry);
    if (e.kind == ArchiveEntry::Kind::file) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

// The entries of a small installed tree, made for `prefix`, whose program
// prints `version`.
inline std::vector<ArchiveEntry> installed_tree(const std::string& prefix, const std::string& version) {
  return {
      {"./", ArchiveEntry::Kind::folder, "", 0755},
      {"./bin/", ArchiveEntry::Kind::folder, "", 0755},
      {"./bin/quillmarsh", ArchiveEntry::Kind::file, "#!/bin/sh\necho " + version + "\n", 0755},
      {"./share/applications/quillmarsh.desktop", ArchiveEntry::Kind::file,
       "[Desktop Entry]\nExec=" + prefix + "/bin/quillmarsh %u\n"},
      {"./share/quillmarsh/installation.json", ArchiveEntry::Kind::file,
       R"({"prefix": ")" + prefix +
           R"(", "files": ["bin/quillmarsh", "share/applications/quillmarsh.desktop", "share/quillmarsh/installation.json"]})"},
  };
}

// Unpacks the entries into `prefix` as an install would leave them.
inline void install_tree(const fs::path& prefix, const std::vector<ArchiveEntry>& entries) {
  const fs::path archive_path = prefix.string() + ".tar.gz";
  write_package(archive_path, entries);
  fs::create_directories(prefix);
  run_command("tar -xzf '" + archive_path.string() + "' -C '" + prefix.string() + "'");
  fs::remove(archive_path);
}

// Every file and link under `root` with its content (a link's target), sorted.
inline std::vector<std::pair<std::string, std::string>> tree_content(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> content;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) content.emplace_back(name, "-> " + fs::read_symlink(entry.path()).string());
    else if (entry.is_regular_file()) content.emplace_back(name, read_file(entry.path()));
  }
  std::sort(content.begin(), content.end());
  return content;
}

}  // namespace qm::test
