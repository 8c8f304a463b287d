#pragma once
// Files carried inside the executable, generated at build time by
// cmake/EmbedFiles.cmake.
#include <span>
#include <string_view>

namespace qm {

struct EmbeddedFile {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

// The application icons of icons/ as PNG files: "32x32.png", "128x128.png".
extern const std::span<const EmbeddedFile> kEmbeddedIcons;

}  // namespace qm
