// One fuzz target for what the updater and the model download read from
// outside: minisign keys and signatures, the update feed, versions, the
// install marker, update packages (the tar unpacker and its path rules) and
// the model list. The first byte picks the reader, the rest is the input. A
// reader may refuse anything but must never crash nor hang; the unpacker
// must never write outside its destination.
//
// A new reader is one line in kReaders.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "hotkey.hpp"
#include "installation.hpp"
#include "minisign.hpp"
#include "models.hpp"
#include "records.hpp"
#include "updater.hpp"

namespace {

using namespace qm;
namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void minisign_readers(std::string_view text) {
  (void)parse_minisign_public_key(text);
  (void)parse_minisign_public_key_base64(text);
  auto signature = parse_minisign_signature(text);
  if (!signature) return;
  // A signature that reads must be checked (and refused) without harm.
  MinisignPublicKey key{};
  key.key_id = signature->key_id;
  MinisignVerifier verifier(key, *signature);
  verifier.update(text);
  if (verifier.finish()) fail("minisign: a signature verified against a key of zeros");
}

// Two versions, one per line: a comparison must be antisymmetric and
// reflexive.
void versions(std::string_view text) {
  const std::size_t line = text.find('\n');
  const std::string_view a = text.substr(0, line);
  const std::string_view b = line == std::string_view::npos ? a : text.substr(line + 1);
  const auto ab = compare_versions(a, b), ba = compare_versions(b, a);
  if (ab.has_value() != ba.has_value() || (ab && *ab != -*ba)) fail("versions: comparison is not antisymmetric");
  if (const auto aa = compare_versions(a, a); aa && *aa != 0) fail("versions: a version differs from itself");
}

void install_marker(std::string_view text) {
  auto first = parse_install_marker(text);
  if (!first) return;
  auto second = parse_install_marker(install_marker_json(*first));
  if (!second || second->prefix != first->prefix || second->files != first->files)
    fail("install marker: what was read did not survive a write and a second read");
}

// The package is unpacked in a folder of its own beside which nothing may
// appear; everything goes again afterwards.
void unpacker(std::string_view bytes) {
  const fs::path base = fs::temp_directory_path() / ("quillmarsh-fuzz-" + std::to_string(::getpid()));
  const fs::path package = base / "package.tar";
  const fs::path sandbox = base / "sandbox";
  fs::create_directories(sandbox);
  std::ofstream(package, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  (void)unpack_package(package, sandbox / "tree", 1 << 20);
  for (const auto& entry : fs::directory_iterator(sandbox)) {
    if (entry.path().filename() != "tree") fail("unpacker: something was written beside the destination");
  }
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.path() != package && entry.path() != sandbox) fail("unpacker: something was written outside");
  }
  fs::remove_all(base);
}

void model_list(std::string_view text) {
  if (auto manifest = parse_manifest(text)) (void)check_model_list(*manifest);
}

struct Reader {
  const char* name;
  void (*check)(std::string_view input);
};

constexpr Reader kReaders[] = {
    {"minisign", minisign_readers},
    {"feed",
     [](std::string_view text) {
       // The offer's signature text is read before anything is verified.
       if (auto offer = read_update_feed(text, "0.1.1"); offer && *offer) (void)parse_minisign_signature((*offer)->signature);
     }},
    {"versions", versions},
    {"install_marker", install_marker},
    {"unpacker", unpacker},
    {"model_list", model_list},
};

}  // namespace

// The hotkey module's counter, which the delivery module links to; no reader
// touches it, and the hotkey module itself is not part of this target.
std::atomic<std::uint64_t> qm::input_activity_counter{0};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Reader& reader = kReaders[data[0] % std::size(kReaders)];
  reader.check(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
