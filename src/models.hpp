#pragma once
// The model server: its address, the HTTP client that talks to it, and the
// model list ("manifest.json") with the checks every listed file must pass
// before anything is written to disk.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "curl_easy.hpp"
#include <string_view>
#include <vector>

#include "records.hpp"

namespace qm {

// QUILLMARSH_MODELS_URL when set, valid UTF-8, not blank and a server address
// read whole (read_server_address; used exactly as given); otherwise the
// built-in address of the model server, and a refused address is logged.
// Read anew at every call.
std::string models_base_url();

// The base address without any "/" at its end; the list lies at
// "<that>/manifest.json" and a file at "<that>/<blob>".
std::string_view trim_trailing_slashes(std::string_view base);

struct ModelsClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // The longest wait for the head of an answer and then for each next piece
  // of its body; every piece starts the wait again.
  std::chrono::milliseconds read_timeout{30'000};
};

// Why a request got no (whole) answer; its description is one line without
// the request's address.
struct ModelsFailure {
  enum class Kind {
    sending,    // not sent, or no head in time
    body,       // the body broke off, stalled or could not be decoded
    building,   // the address cannot be used
    redirect,   // a redirection could not be followed
    stopped,    // the caller's own callback stopped the transfer
  };
  Kind kind = Kind::sending;
  std::string description() const;
};

struct HttpHead {
  long status = 0;
  std::string content_range;  // empty when the answer has none
};

// The HTTP client of the model server: no limit on a request's total time,
// redirections followed (http and https only), TLS verified.
class ModelsClient {
 public:
  explicit ModelsClient(ModelsClientOptions options) : options_(options) {}

  // Sends a GET with `headers`. `on_head` sees the final answer's head once,
  // before any piece of its body (also when the body is empty); `on_piece`
  // sees the body piece by piece as it arrives. Either returns false to stop
  // the transfer, which then fails with Kind::stopped.
  std::expected<void, ModelsFailure> get(const std::string& url, const std::vector<std::string>& headers,
                                       const std::function<bool(const HttpHead&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_piece) const;

 private:
  ModelsClientOptions options_;
};

// The models client; the library set-up failing is a fatal internal error.
ModelsClient make_models_client(ModelsClientOptions options = {});


// The checks of a fetched list, in order: the format, the punctuation
// package, each file's name, address and size, and the sum of the sizes
// (at most 2 GiB each).
// Returns the package's files in list order.
std::expected<std::vector<ModelFile>, std::string> check_model_list(const Manifest& manifest);

// Requests the list once, reads and checks it. Writes nothing to disk.
std::expected<std::vector<ModelFile>, std::string> fetch_model_list(const ModelsClient& client, std::string_view base);

}  // namespace qm
