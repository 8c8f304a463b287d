// One fuzz target for the strict reader and the readers of stored and
// downloaded records. The first byte picks the reader, the rest is the text.
// A reader may refuse any text but must never crash; and whatever it accepts
// must come back unchanged after its writer wrote it and the reader read
// that again.
//
// A new reader is one line in kReaders.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "history.hpp"
#include "json.hpp"
#include "records.hpp"
#include "settings.hpp"
#include "snippets.hpp"
#include "stats.hpp"
#include "vocabulary.hpp"

namespace {

using namespace qm;

[[noreturn]] void round_trip_failed(const char* reader) {
  std::fprintf(stderr, "%s: what was read did not survive a write and a second read\n", reader);
  std::abort();
}

// A store file: read, write pretty, read again.
template <auto read, auto write>
void store_round_trip(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  auto first = read(*value);
  if (!first) return;
  auto again = json::parse(json::dump_pretty(write(*first)));
  if (!again) round_trip_failed("store");
  auto second = read(*again);
  if (!second || *second != *first) round_trip_failed("store");
}

// A record kept as compact text: parse, write, parse again.
template <auto parse, auto write>
void text_round_trip(std::string_view text) {
  auto first = parse(text);
  if (!first) return;
  auto second = parse(write(*first));
  if (!second || *second != *first) round_trip_failed("record");
}

struct Reader {
  const char* name;
  void (*check)(std::string_view text);
};

constexpr Reader kReaders[] = {
    {"json", [](std::string_view text) { (void)json::parse(text); }},
    {"settings", store_round_trip<&read_prefs, &prefs_to_json>},
    {"history", store_round_trip<&read_history, &history_to_json>},
    {"stats", store_round_trip<&read_stats, &stats_to_json>},
    {"saved_session", text_round_trip<&parse_saved_session, &saved_session_json>},
    {"pending", text_round_trip<&parse_pending_sign_in, &pending_sign_in_json>},
    {"manifest",
     [](std::string_view text) {
       if (auto manifest = parse_manifest(text); manifest && manifest->punctuation)
         (void)placement_order(manifest->punctuation->files);
     }},
    {"vocabulary", store_round_trip<&read_vocabulary_file, &vocabulary_file_to_json>},
    {"snippets", store_round_trip<&read_snippets_file, &snippets_file_to_json>},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Reader& reader = kReaders[data[0] % std::size(kReaders)];
  reader.check(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
