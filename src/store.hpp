#pragma once
// JSON stores: one file holding one JSON value, read whole at start and
// written whole after every change, always through an atomic replace.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files.hpp"
#include "json.hpp"

namespace qm {

// Where write_file_atomically makes its temporary file: in a folder of ours
// at "<stem>.tmp" (a leftover of an interrupted save is replaced); in a
// folder that others' files share (~/.config/autostart) at a fresh hidden
// name that no file holds, so that no one else's file is ever removed.
enum class TemporaryName { fixed, fresh };

// Writes `bytes` to the temporary file, flushes it to disk, renames it over
// `path` and flushes the folder. A reader of `path` sees the old complete
// file or the new complete file, never a mix. The file is for this user
// only unless `mode` says otherwise; missing folders above it are made for
// this user only.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       mode_t mode = kPrivateFileMode,
                                                       TemporaryName temporary_name = TemporaryName::fixed);

// `path` with its extension replaced (settings.json -> settings.tmp).
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// What a store file may hold at most. No store the program writes comes
// near these, and they keep what reading a file costs to about a second
// and a small multiple of its size whatever it holds:
// - bytes: a larger file is not read at all;
// - values: more JSON values are refused while parsing (the history's 2000
//   entries are 18,000), keeping the parsed document under about 20 MB;
// - string_bytes: a longer string or key (as UTF-8) is refused before
//   parsing. The longest strings written are the history's texts: one
//   dictation's text comes in one server message of at most 1 MiB, an
//   improved one in a reply of at most 1 MiB; clean-up and snippets make it
//   longer, though not sixteen-fold.
struct StoreLimits {
  std::size_t bytes = std::size_t{64} << 20;
  std::size_t values = 200'000;
  std::size_t string_bytes = std::size_t{16} << 20;
};

// Reads the store at `path` and decodes it with `read`.
// - missing file: none, silently;
// - unreadable file (a file with other names, hard links, counts as one):
//   logged, moved aside as "<stem>.unreadable"; if it cannot be moved,
//   later saves to this path are refused so the file is never overwritten
//   by a store that could not see it;
// - invalid file (not one JSON value, or `read` refuses it), or one beyond
//   `limits`: logged and moved aside as "<stem>.broken".
// An aside copy never destroys an earlier one: the next free name
// ("<stem>.unreadable-2", "<stem>.broken-2") is taken instead. It is for
// this user only, whatever mode the file had, unless it has other names.
using StoreReader = std::function<std::expected<void, std::string>(const json::Value&)>;
bool load_json_store(const std::filesystem::path& path, const StoreReader& read, const StoreLimits& limits = {});

template <class T>
std::optional<T> load_json_store_as(const std::filesystem::path& path,
                                    std::expected<T, std::string> (*read)(const json::Value&),
                                    const StoreLimits& limits = {}) {
  std::optional<T> result;
  load_json_store(
      path,
      [&](const json::Value& value) -> std::expected<void, std::string> {
        auto decoded = read(value);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        result = std::move(*decoded);
        return {};
      },
      limits);
  return result;
}

// Writes `value` in the pretty store layout through write_file_atomically.
std::expected<void, std::string> save_json_store(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace qm
