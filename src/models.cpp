/*
 * Resolves the model server's address, fetches from it over libcurl, and reads and checks the
 * model list. `ModelsClient::get` runs one transfer whose `Transfer` state is shared by the header
 * and body callbacks. The head goes to the caller's `on_head` once, before the first body piece or
 * after a bodiless answer, and the pieces go to `on_piece`. Either callback can stop the transfer,
 * and libcurl failures are sorted into `ModelsFailure` kinds. `fetch_model_list` builds on this by
 * gathering the body up to a bound, then parsing the JSON, reading the manifest and checking it
 * with `check_model_list`.
 */
#include "models.hpp"

#include <unicode/ustring.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "addresses.hpp"
#include "curl_easy.hpp"
#include "delivery.hpp"
#include "log.hpp"
#include "white_space.hpp"

#ifndef QM_MODELS_SERVER
#error "QM_MODELS_SERVER names the built-in model server (CMake cache variable QUILLMARSH_MODELS_SERVER)"
#endif

namespace qm {
namespace {

// A list larger than this is no model list; it is read as a broken body.
constexpr std::size_t kMaxModelListBytes = 4 << 20;
// No model of ours comes near this; a list beyond it would have the
// download fill the disk.
constexpr std::uint64_t kMaxModelBytes = std::uint64_t{2} << 30;
// Pieces of a body as large as libcurl allows: fewer writes per megabyte.
constexpr long kReceiveBufferBytes = 512 * 1024;

// A preflight with no output buffer: valid input that would not fit reports
// U_BUFFER_OVERFLOW_ERROR, so that status counts as valid, while malformed UTF-8 gives an error
// status.
bool valid_utf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

// C0 controls, NUL and DEL, and the C1 controls U+0080 to U+009F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8 the C1 controls are encoded as 0xC2 followed by 0x80 to 0x9F; "a\xC2\x85" is caught
    // here.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool unsafe_file_name(std::string_view name) {
  // A leading dot rules out ".", ".." and hidden names; separators and ':' keep the name inside
  // the staging folder.
  return name.empty() || name.front() == '.' || name.find_first_of("/\\:") != std::string_view::npos ||
         has_control_character(name);
}

bool unsafe_blob(std::string_view blob) {
  // "blobs/x" passes; "blobs/../x" and "other/x" are refused.
  return !blob.starts_with("blobs/") || blob.find("..") != std::string_view::npos;
}

// Shown to the user and written to the log: a name or address with control
// characters appears escaped and quoted.
std::string shown(std::string_view text) {
  return has_control_character(text) ? debug_quoted(text) : std::string(text);
}

bool is_redirect(long status) { return status >= 300 && status < 400; }

// One transfer's state, seen by libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  HttpHead head;
  bool head_complete = false;  // the final answer's head has arrived
  bool head_given = false;     // on_head has seen it
  bool stopped = false;        // a callback said stop

  // Marks the head given before calling out, so a head is offered at most once per transfer,
  // whether on_head accepts it or not.
  bool give_head() {
    head_given = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    if ((*on_head)(head)) return true;
    stopped = true;
    return false;
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Each status line starts a fresh head, so a Content-Range from an interim or redirecting answer
  // never reaches the final head.
  if (line.starts_with("HTTP/")) {  // a new answer (after a redirection or an interim answer)
    transfer->head = {};
    transfer->head_complete = false;
    return bytes;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // Only a final answer completes the head: a 1xx or 3xx block ends without it, and the next
    // status line resets it.
    transfer->head_complete = status >= 200 && !is_redirect(status);
    return bytes;
  }
  constexpr std::string_view kContentRange = "content-range:";
  // The length check keeps the 14-character substr below from being shorter than the name it is
  // compared against; the comparison is case-insensitive because header names are.
  if (line.size() > kContentRange.size()) {
    std::string name(line.substr(0, kContentRange.size()));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == kContentRange) transfer->head.content_range = std::string(trim_white_space(line.substr(name.size())));
  }
  return bytes;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The head is handed over lazily, on the first piece, once the final answer's headers are all
  // in.
  if (!transfer->head_given && !transfer->give_head()) return CURL_WRITEFUNC_ERROR;
  if (!(*transfer->on_piece)(std::string_view(data, bytes))) {
    transfer->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

ModelsFailure::Kind failure_kind(CURLcode code, const Transfer& transfer) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ModelsFailure::Kind::building;
    case CURLE_TOO_MANY_REDIRECTS: return ModelsFailure::Kind::redirect;
    default: break;
  }
  // A failure after the head arrived is a broken body; before it, the request is taken as never
  // answered.
  return transfer.head_complete || transfer.head_given ? ModelsFailure::Kind::body : ModelsFailure::Kind::sending;
}

}  // namespace

std::string models_base_url() {
  if (const char* value = std::getenv("QUILLMARSH_MODELS_URL")) {
    const std::string_view url(value);
    if (valid_utf8(url) && has_non_white_space(url)) {
      // User info would go out as Basic credentials to the model server.
      const auto parsed = read_server_address(url);
      if (parsed) return std::string(url);
      // Said once per run, as the other settings are: the download and the
      // update checks each read it anew.
      static std::mutex said_mutex;
      static std::string said_for;
      std::lock_guard lock(said_mutex);
      // std::exchange returns the value logged last, so a value is logged only when it differs
      // from that one.
      if (std::exchange(said_for, std::string(url)) != url)
        log_message(fmt::format("[models] QUILLMARSH_MODELS_URL {}; using the built-in model server",
                                address_fault_words(parsed.error())));
    }
  }
  return QM_MODELS_SERVER;
}

std::string_view trim_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

std::string ModelsFailure::description() const {
  switch (kind) {
    case Kind::sending: return "error sending request";
    case Kind::body: return "error decoding response body";
    case Kind::building: return "builder error";
    case Kind::redirect: return "error following redirect";
    case Kind::stopped: break;
  }
  return "the transfer was stopped";
}

std::expected<void, ModelsFailure> ModelsClient::get(const std::string& url, const std::vector<std::string>& headers,
                                                   const std::function<bool(const HttpHead&)>& on_head,
                                                   const std::function<bool(std::string_view)>& on_piece) const {
  const CurlEasy curl(curl_easy_init());
  if (!curl) return std::unexpected(ModelsFailure{ModelsFailure::Kind::building});
  CurlHeaders header_list;
  for (const std::string& line : headers) {
    if (!header_list.append(line)) return std::unexpected(ModelsFailure{ModelsFailure::Kind::building});
  }
  Transfer transfer{.curl = curl.get(), .on_head = &on_head, .on_piece = &on_piece};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  set_basic_curl_options(c, url, error);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = perform_transfer(c, options_.read_timeout).code;
  // Checked before the code: a callback's stop makes libcurl fail the write, which would otherwise
  // be classed as a body failure.
  if (transfer.stopped) return std::unexpected(ModelsFailure{ModelsFailure::Kind::stopped});
  if (code != CURLE_OK) return std::unexpected(ModelsFailure{failure_kind(code, transfer)});
  // An answer without a body: its head has not been seen yet.
  if (!transfer.head_given && !transfer.give_head()) return std::unexpected(ModelsFailure{ModelsFailure::Kind::stopped});
  return {};
}

ModelsClient make_models_client(ModelsClientOptions options) {
  // The client is only made once the libcurl library reports ready; otherwise this throws.
  if (!curl_library_ready()) throw std::runtime_error("the HTTP client can be built");
  return ModelsClient(options);
}

std::expected<std::vector<ModelFile>, std::string> check_model_list(const Manifest& manifest) {
  // Only format 1 is read.
  if (manifest.schema != 1)
    return std::unexpected(fmt::format("the model list has an unknown format ({})", manifest.schema));
  if (!manifest.punctuation) return std::unexpected("the model list has no punctuation model");
  std::uint64_t total = 0;
  for (const ModelFile& file : manifest.punctuation->files) {
    if (unsafe_file_name(file.name))
      return std::unexpected("the model list names an unsafe file: " + shown(file.name));
    if (unsafe_blob(file.blob)) return std::unexpected("the model list names an unsafe address: " + shown(file.blob));
    // Both bounds hold before the sum grows, so it never overflows.
    if (file.size > kMaxModelBytes)
      return std::unexpected(fmt::format("the model list names a file larger than 2 GiB: {} ({} bytes)",
                                         shown(file.name), file.size));
    // Each size is at most 2 GiB and the running total stays at most 2 GiB, so the sum stays far
    // below the 64-bit limit. Two files of 1.5 GiB each pass their own check but are refused once
    // the total reaches 3 GiB.
    total += file.size;
    if (total > kMaxModelBytes) return std::unexpected("the model list's files add up to more than 2 GiB");
  }
  return manifest.punctuation->files;
}

std::expected<std::vector<ModelFile>, std::string> fetch_model_list(const ModelsClient& client,
                                                                    std::string_view base) {
  const std::string url = std::string(trim_trailing_slashes(base)) + "/manifest.json";
  long status = 0;
  bool too_long = false;
  std::string body;
  const auto fetched = client.get(
      url, {},
      [&](const HttpHead& head) {
        status = head.status;
        // A non-2xx answer stops the transfer here; its status is kept so the message below can
        // name it.
        return status >= 200 && status <= 299;
      },
      [&](std::string_view piece) {
        // The piece that would cross 4 MiB is not appended and stops the transfer: with 4 MiB
        // minus 10 bytes held, a 20-byte piece sets too_long.
        too_long = body.size() + piece.size() > kMaxModelListBytes;
        if (!too_long) body.append(piece);
        return !too_long;
      });
  const auto unreadable = [](const ModelsFailure& failure) {
    return std::unexpected("the model list could not be read: " + failure.description());
  };
  // A stop comes from one of the callbacks above, so it is judged by the status and too_long below
  // rather than as a failure to reach the server.
  if (!fetched && fetched.error().kind != ModelsFailure::Kind::stopped) {
    if (fetched.error().kind == ModelsFailure::Kind::body) return unreadable(fetched.error());
    return std::unexpected("could not reach the model server: " + fetched.error().description());
  }
  // Checked before too_long: a refused status stops the transfer before any piece is read, so
  // too_long stays false.
  if (status < 200 || status > 299) return std::unexpected(fmt::format("the model server answered {}", status));
  if (too_long) return unreadable({ModelsFailure::Kind::body});
  const auto value = json::parse(body);
  if (!value) return unreadable({ModelsFailure::Kind::body});
  // JSON that is no model list: the sentence names the field it could not read.
  const auto manifest = read_manifest(*value);
  if (!manifest)
    return std::unexpected("the model list could not be read: " + json::plain_error("manifest.json", manifest.error()));
  // The list's file entries are returned only once every name, address and size has passed these
  // checks.
  return check_model_list(*manifest);
}

}  // namespace qm
