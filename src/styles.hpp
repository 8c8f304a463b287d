#pragma once
// Writing styles per kind of application, and the improve request: after a
// pasted dictation the server may rewrite it in the style chosen for that
// kind of application.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace qm {

struct CategoryStyle {
  Category category;
  Style style;
  bool operator==(const CategoryStyle&) const = default;
};

Style default_style(Category category);
// The style for the app's executable name (by_app), else its category's.
Style style_for_app(const StylePolicy& policy, const std::optional<std::string>& exe, Category category);
std::vector<CategoryStyle> styles_by_category(const StylePolicy& policy, std::span<const Category> categories);

// The improve address beside a streaming server address: ws becomes http
// (loopback hosts only), wss becomes https, the path "/v1/format", no query.
std::optional<std::string> improve_url(std::string_view stream_url);

struct ImproveOutcome {
  enum class Kind { improved, unchanged, failed };
  Kind kind = Kind::unchanged;
  // improved: the new text; unchanged: the server's status (or "skipped");
  // failed: "timeout", "network: ...", "HTTP 429", "unreadable reply".
  std::string value;
  bool operator==(const ImproveOutcome&) const = default;
};
// Unchanged { status: "x" } / Failed("timeout") for log lines.
std::string debug_form(const ImproveOutcome& outcome);

// The request body: {"text":…,"style":…,"hotwords":[…]}.
std::string improve_request_json(std::string_view text, Style style, const std::vector<std::string>& hotwords);
// Judges a 2xx reply body against the text that was sent.
ImproveOutcome judge_improve_reply(std::string_view body, std::string_view sent_text);

// Payloads of the "improve" event.
std::string improving_event_json(std::uint64_t dictation_id);
std::string improved_event_json(std::uint64_t dictation_id, std::string_view text);
std::string unchanged_event_json(std::uint64_t dictation_id);

struct ImproveClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{7000};
  std::size_t max_reply_bytes = 1 << 20;
};

// The HTTP client of improve requests: TLS verified, no redirects, http and
// https only, bounded in time and reply size.
class ImproveClient {
 public:
  ImproveClient() = default;
  explicit ImproveClient(ImproveClientOptions options) : options_(options) {}
  ImproveOutcome improve(const std::string& url, const std::string& token, std::string_view text, Style style,
                         const std::vector<std::string>& hotwords) const;

 private:
  ImproveClientOptions options_;
};

// Prepares the HTTP library once for the process; fails only when the
// system's network or TLS facilities are broken.
std::expected<ImproveClient, std::string> make_improve_client(ImproveClientOptions options = {});

struct ImproveJob;
// Sends the job's text to be improved and replaces the insertion with the
// result, or reports that it stays. Blocking: runs on the blocking pool.
void run_improve(ImproveJob job);

}  // namespace qm
