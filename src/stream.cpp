/*
 * Turns a configured server address into a connection target, builds and parses the JSON messages
 * of the streaming protocol, and packs audio samples into little-endian frames. parse_stream_url
 * accepts wss to any host and ws only to a loopback host, filling in the default port and the
 * request target. Every address it puts in an error passes through redact_address first.
 * StreamCommandChannel is a mutex-guarded queue with a wake callback: senders push, and the
 * receiver, once listening, takes the whole queue each time it is woken. Each StreamSender holds a
 * shared Handle, and when the last holder releases it the channel's sending side is closed.
 */
#include "stream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "addresses.hpp"
#include "json.hpp"
#include "stream_session.hpp"

namespace qm {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only ASCII A–Z are changed, with no locale involved: 'A' (65) + 32 gives 'a' (97). The
  // unsigned char keeps bytes above 127 from turning negative.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

StreamError bad_url(std::string_view address, AddressFault fault = AddressFault::not_an_address) {
  // Only a user-info fault gets its own wording; every other fault gets the generic message.
  if (fault == AddressFault::holds_user_info) {
    return {"bad_url", fmt::format("the server address {}: {}", address_fault_words(fault), redact_address(address))};
  }
  return {"bad_url", fmt::format("not a valid server address: {}", redact_address(address))};
}

// The length of the address's leading scheme and "://", or 0 when it does
// not begin with one. A scheme is a letter, then letters, digits, "+", "-"
// and "." up to the first ":"; a "://" further on is in a user name or
// password.
std::size_t scheme_prefix_length(std::string_view address) {
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto colon = address.find(':');
  if (colon == 0 || colon == std::string_view::npos || !is_letter(address.front())) return 0;
  const bool scheme_chars = std::ranges::all_of(address.substr(0, colon), [&](char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
  return scheme_chars && address.substr(colon).starts_with("://") ? colon + 3 : 0;
}

}  // namespace

std::string trim_host_brackets(std::string_view host) {
  // Strips every bracket at either end, so "[::1]" gives "::1" and a host made only of brackets
  // gives an empty string.
  const auto first = host.find_first_not_of("[]");
  if (first == std::string_view::npos) return {};
  const auto last = host.find_last_not_of("[]");
  return std::string(host.substr(first, last - first + 1));
}

std::string redact_address(std::string_view address) {
  // A password may hold "/", "?", "#", "\\", "://" or "@", so no parser can
  // tell where it ends: everything after the scheme's "://" (or from the
  // start, without one) up to the last "@" goes, whatever a parser makes of
  // the rest. An "@" in a path or query costs its host in the message, never
  // a secret.
  std::string shown;
  std::string_view rest = address;
  if (const auto at = address.rfind('@'); at != std::string_view::npos) {
    const std::size_t kept = scheme_prefix_length(address);
    shown = std::string(address.substr(0, kept)) + "\u2026@";
    rest = address.substr(at + 1);
  }
  // A query or fragment may carry a token.
  shown += rest.substr(0, rest.find_first_of("?#"));
  return shown;
}

std::expected<StreamTarget, StreamError> parse_stream_url(std::string_view address) {
  // What the address is comes first: only a readable one can be judged by
  // its scheme and host.
  const auto parsed = read_server_address(address);
  // The fault from reading is passed on, so an address holding user info gets its own message.
  if (!parsed) return std::unexpected(bad_url(address, parsed.error()));
  const std::string scheme = ascii_lower(parsed->scheme());
  StreamTarget target;
  // The host is lowercased and stripped of brackets, so "[::1]" is stored as "::1".
  target.host = ascii_lower(trim_host_brackets(parsed->host()));
  if (scheme == "wss") {
    target.secure = true;
  } else if (scheme == "ws") {
    // Plain ws is allowed only to a loopback host; any other host fails with insecure_url rather
    // than bad_url.
    if (!is_loopback_host(*parsed)) {
      return std::unexpected(StreamError{
          "insecure_url",
          fmt::format("refusing to send audio over an unencrypted connection to {} (use wss://)",
                      redact_address(address))});
    }
  } else {
    // Any scheme other than ws or wss, such as http, is refused as bad_url.
    return std::unexpected(bad_url(address));
  }
  const std::string_view port = parsed->port();
  // The port defaults to 443 for wss and 80 for ws.
  target.port = port.empty() ? (target.secure ? "443" : "80") : std::string(port);
  // An empty path becomes "/". The query is appended after "?", and any fragment is dropped.
  target.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.target += "?" + std::string(parsed->encoded_query());
  return target;
}

std::optional<StreamError> check_stream_url(std::string_view address) {
  auto target = parse_stream_url(address);
  if (target) return std::nullopt;
  return std::move(target.error());
}

ClientMessage ClientMessage::start(std::string language, std::vector<std::string> hotwords,
                                   std::optional<std::string> token) {
  // Only start carries version 1 and client "windows". finish and cancel set only the type,
  // leaving the other optionals empty.
  return {.type = "start",
          .version = 1,
          .language = std::move(language),
          .hotwords = std::move(hotwords),
          .token = std::move(token),
          .client = "windows"};
}
ClientMessage ClientMessage::finish() { return {.type = "finish"}; }
ClientMessage ClientMessage::cancel() { return {.type = "cancel"}; }

std::string serialize_client_message(const ClientMessage& message) {
  nlohmann::ordered_json json;
  json["type"] = message.type;
  // Absent optionals and an empty hotword list are left out rather than written as null or [].
  if (message.version) json["version"] = *message.version;
  if (message.language) json["language"] = *message.language;
  if (!message.hotwords.empty()) json["hotwords"] = message.hotwords;
  if (message.token) json["token"] = *message.token;
  if (message.client) json["client"] = *message.client;
  return json::dump_compact(json);
}

std::expected<ServerMessage, std::string> parse_server_message(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto fields = json::Fields::open(*value, "ServerMessage", {"type", "text", "code", "message"});
  if (!fields) return std::unexpected(std::move(fields.error()));

  ServerMessage message;
  // "type" must be present and a string; the other three fields are optional, but a present one of
  // the wrong type refuses the whole message.
  auto type = fields->require("type");
  if (!type) return std::unexpected(std::move(type.error()));
  auto type_text = json::read_string(**type);
  if (!type_text) return std::unexpected(std::move(type_text.error()));
  message.type = std::move(*type_text);

  // Each pair ties a field name to the member it fills, so one loop reads all three optional
  // strings.
  for (auto [name, slot] : {std::pair{"text", &message.text}, std::pair{"code", &message.code},
                            std::pair{"message", &message.message}}) {
    if (const json::Value* field = fields->optional(name)) {
      auto read = json::read_string(*field);
      if (!read) return std::unexpected(std::move(read.error()));
      *slot = std::move(*read);
    }
  }
  return message;
}

std::string encode_audio_frame(std::span<const std::int16_t> samples) {
  // Each sample takes two bytes, low byte first. On a little-endian host memory already has that
  // layout, so a memcpy suffices. Otherwise the bytes are split by hand: 0x1234 gives 0x34 then
  // 0x12, and -2 (bits 0xFFFE) gives 0xFE then 0xFF.
  std::string frame(samples.size() * 2, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(frame.data(), samples.data(), frame.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = static_cast<std::uint16_t>(samples[i]);
      frame[2 * i] = static_cast<char>(bits & 0xFF);
      frame[2 * i + 1] = static_cast<char>(bits >> 8);
    }
  }
  return frame;
}

// --- the command channel ---

bool StreamCommandChannel::push(StreamCommand command) {
  // The wake callback is copied under the lock but called after it is released, so the callback
  // can call take(), which takes the same mutex.
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Once the receiver has closed, the command is dropped and the caller gets false.
    if (receiver_gone_) return false;
    queue_.push_back(std::move(command));
    // wake_pending_ folds pushes made before the next take() into a single wake.
    if (wake_ && !wake_pending_) {
      wake_pending_ = true;
      wake = wake_;
    }
  }
  if (wake) wake();
  return true;
}

void StreamCommandChannel::close_sending() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Closing also wakes the receiver, so its next take() reports senders_gone.
    senders_gone_ = true;
    if (wake_ && !wake_pending_) {
      wake_pending_ = true;
      wake = wake_;
    }
  }
  if (wake) wake();
}

bool StreamCommandChannel::receiver_open() const {
  std::lock_guard lock(mutex_);
  return !receiver_gone_;
}

void StreamCommandChannel::listen(std::function<void()> wake) {
  bool wake_now = false;
  {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    // If commands are already queued or the senders are already gone, the receiver is woken at
    // once and wake_pending_ is set to match.
    wake_now = !queue_.empty() || senders_gone_;
    wake_pending_ = wake_now;
  }
  // Commands that arrived before anyone listened are taken now.
  if (wake_now) wake_();
}

StreamCommandChannel::Taken StreamCommandChannel::take() {
  std::lock_guard lock(mutex_);
  // Clearing wake_pending_ lets the next push wake again. All queued commands leave together with
  // the senders_gone flag.
  wake_pending_ = false;
  Taken taken;
  taken.commands.swap(queue_);
  taken.senders_gone = senders_gone_;
  return taken;
}

void StreamCommandChannel::close_receiving() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  // Later pushes fail, and commands still queued are discarded.
  wake_ = nullptr;
  queue_.clear();
}

std::size_t StreamCommandChannel::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

struct StreamSender::Handle {
  std::shared_ptr<StreamCommandChannel> channel;
  // Runs when the last StreamSender sharing this Handle goes, closing the sending side exactly
  // once.
  ~Handle() { channel->close_sending(); }
};

StreamSender::StreamSender(std::shared_ptr<StreamCommandChannel> channel)
    : handle_(std::make_shared<Handle>(std::move(channel))) {}

// Returns false when the receiver has closed.
bool StreamSender::send(StreamCommand command) const { return handle_->channel->push(std::move(command)); }

bool StreamSender::is_open() const { return handle_->channel->receiver_open(); }

void send_stream_audio(const StreamSender& sender, std::vector<std::int16_t> block) {
  // The result of send is ignored: audio sent after the receiver closed is silently dropped.
  sender.send(StreamAudio{std::move(block)});
}

}  // namespace qm
