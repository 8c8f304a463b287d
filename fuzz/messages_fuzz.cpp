// One fuzz target for the decoders of messages from outside the process:
// a later launch's message on the single-instance socket, the streaming
// server's messages, the improve reply, the readers of a page's command
// arguments, and server addresses (configured, or a package's in the update
// feed). The first byte picks the decoder, the rest is the text. A decoder
// may refuse any text but must never crash nor hang; what the launch reader
// accepts must come back unchanged through its writer, and an address that
// reads keeps its text and its whole authority.
//
// A new decoder is one line in kDecoders.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "addresses.hpp"
#include "dispatcher.hpp"
#include "history.hpp"
#include "hotkey.hpp"
#include "json.hpp"
#include "platform/single_instance.hpp"
#include "snippets.hpp"
#include "stream.hpp"
#include "styles.hpp"

namespace {

using namespace qm;

// Every argument reader a command may use, on the value and on each of its
// members (a call's arguments are an object of them).
void argument_readers(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  const auto read_all = [](const json::Value& v) {
    (void)CommandArg<bool>::read(v);
    (void)CommandArg<std::uint64_t>::read(v);
    (void)CommandArg<std::string>::read(v);
    (void)CommandArg<std::optional<std::string>>::read(v);
    (void)CommandArg<std::vector<std::string>>::read(v);
    (void)CommandArg<DictationKey>::read(v);
    (void)CommandArg<Category>::read(v);
    (void)CommandArg<Style>::read(v);
    (void)CommandArg<InsertSettings>::read(v);
    (void)read_history_settings(v);
    (void)read_snippet(v);
  };
  read_all(*value);
  if (const auto* members = value->as_object()) {
    if (!json::Fields::open(*value, "arguments", {})) return;
    for (const auto& member : *members) read_all(member.value);
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void address_reader(std::string_view text) {
  const auto url = parse_address(text);
  if (!url) return;
  if (url->buffer() != text) fail("address: what was read is not written as it was given");
  // The authority runs from "//" to the first "/", "?" or "#", whatever it
  // begins with.
  if (url->has_authority()) {
    const std::size_t start = text.find("//") + 2;
    if (url->encoded_authority() != text.substr(start, text.find_first_of("/?#", start) - start))
      fail("address: the authority was not read whole");
  }
  (void)check_stream_url(text);
  (void)http_address_beside_stream(text, "/v1/me");
}

struct Decoder {
  const char* name;
  void (*check)(std::string_view text);
};

constexpr Decoder kDecoders[] = {
    {"launch",
     [](std::string_view text) {
       auto first = platform::decode_launch(text);
       if (!first) return;
       auto second = platform::decode_launch(platform::encode_launch(*first));
       if (!second || *second != *first) fail("launch: what was read did not survive a write and a second read");
     }},
    {"server_message", [](std::string_view text) { (void)parse_server_message(text); }},
    {"improve_reply", [](std::string_view text) { (void)judge_improve_reply(text, "sent text"); }},
    {"arguments", argument_readers},
    {"address", address_reader},
};

}  // namespace

// The hotkey module's counter, which the improve path links to; no decoder
// touches it, and the hotkey module itself is not part of this target.
std::atomic<std::uint64_t> qm::input_activity_counter{0};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Decoder& decoder = kDecoders[data[0] % std::size(kDecoders)];
  decoder.check(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
