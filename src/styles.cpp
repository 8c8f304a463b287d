#include "styles.hpp"

#include <array>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "addresses.hpp"
#include "app_identity.hpp"
#include "delivery.hpp"
#include "json.hpp"
#include "log.hpp"
#include "white_space.hpp"

namespace qm {
namespace {

using Kind = ImproveOutcome::Kind;

ImproveOutcome unchanged(std::string status) { return {Kind::unchanged, std::move(status)}; }
ImproveOutcome failed(std::string reason) { return {Kind::failed, std::move(reason)}; }

struct Reply {
  std::string body;
  std::size_t limit = 0;
  bool too_long = false;
};

std::size_t collect_reply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::size_t bytes = size * count;
  if (reply->body.size() + bytes > reply->limit) {
    reply->too_long = true;
    return 0;  // stops the transfer
  }
  reply->body.append(data, bytes);
  return bytes;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string event_json(std::string_view kind, std::uint64_t id, const std::string_view* text) {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["id"] = id;
  if (text) j["text"] = *text;
  return json::dump_compact(j);
}

}  // namespace

Style default_style(Category category) {
  switch (category) {
    case Category::email: return Style::formal;
    case Category::code: return Style::as_spoken;
    case Category::messaging:
    case Category::documents:
    case Category::other: break;
  }
  return Style::clean;
}

Style style_for_app(const StylePolicy& policy, const std::optional<std::string>& exe, Category category) {
  if (exe) {
    if (const auto it = policy.by_app.find(*exe); it != policy.by_app.end()) return it->second;
  }
  if (const auto it = policy.by_category.find(category); it != policy.by_category.end()) return it->second;
  return default_style(category);
}

std::vector<CategoryStyle> styles_by_category(const StylePolicy& policy, std::span<const Category> categories) {
  std::vector<CategoryStyle> out;
  for (Category category : categories) {
    const auto it = policy.by_category.find(category);
    out.push_back({category, it != policy.by_category.end() ? it->second : default_style(category)});
  }
  return out;
}

std::optional<std::string> improve_url(std::string_view stream_url) {
  return http_address_beside_stream(stream_url, "/v1/format");
}

std::string debug_form(const ImproveOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::improved: return fmt::format("Improved {{ text: {} }}", debug_quoted(outcome.value));
    case Kind::unchanged: return fmt::format("Unchanged {{ status: {} }}", debug_quoted(outcome.value));
    case Kind::failed: break;
  }
  return fmt::format("Failed({})", debug_quoted(outcome.value));
}

std::string improve_request_json(std::string_view text, Style style, const std::vector<std::string>& hotwords) {
  nlohmann::ordered_json j;
  j["text"] = text;
  j["style"] = to_name(style);
  j["hotwords"] = nlohmann::ordered_json::array();
  for (const std::string& word : hotwords) j["hotwords"].push_back(word);
  return json::dump_compact(j);
}

ImproveOutcome judge_improve_reply(std::string_view body, std::string_view sent_text) {
  const auto value = json::parse(body);
  if (!value || !value->is_object()) return failed("unreadable reply");
  const auto fields = json::Fields::open(*value, "Reply", {"text", "status"});
  if (!fields) return failed("unreadable reply");
  const json::Value* text = fields->get("text");
  const json::Value* status = fields->get("status");
  if (!text || !status || !text->is_string() || !status->is_string()) return failed("unreadable reply");
  const std::string_view improved = trim_white_space(*text->as_string());
  if (*status->as_string() == "ok" && !improved.empty() && improved != trim_white_space(sent_text))
    return {Kind::improved, std::string(improved)};
  return unchanged(*status->as_string());
}

std::string improving_event_json(std::uint64_t id) { return event_json("improving", id, nullptr); }
std::string improved_event_json(std::uint64_t id, std::string_view text) { return event_json("improved", id, &text); }
std::string unchanged_event_json(std::uint64_t id) { return event_json("unchanged", id, nullptr); }

ImproveOutcome ImproveClient::improve(const std::string& url, const std::string& token, std::string_view text,
                                      Style style, const std::vector<std::string>& hotwords) const {
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failed("network: could not start a request");
  const std::string body = improve_request_json(text, style, hotwords);
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (const std::string& header : {std::string("Content-Type: application/json"), std::string("Expect:"),
                                    "Authorization: Bearer " + token}) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (!grown) return failed("network: out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  Reply reply{.body = {}, .limit = options_.max_reply_bytes};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  static const std::string user_agent = fmt::format("{}-Windows/{}", kAppName, kAppVersion);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_reply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OPERATION_TIMEDOUT) return failed("timeout");
  if (code == CURLE_WRITE_ERROR && reply.too_long) return failed("unreadable reply");
  if (code != CURLE_OK) return failed(fmt::format("network: {}", error[0] ? error : curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return failed(fmt::format("HTTP {}", status));
  return judge_improve_reply(reply.body, text);
}

std::expected<ImproveClient, std::string> make_improve_client(ImproveClientOptions options) {
  static CURLcode init_result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init_result != CURLE_OK) return std::unexpected("the HTTP client can be built");
  return ImproveClient(options);
}

void run_improve(ImproveJob job) {
  DeliveryContext& context = *job.context;
  ImproveReport report(context.events, job.dictation_id);
  const auto started = context.desktop.now();
  const ImproveOutcome outcome =
      job.style == Style::as_spoken
          ? unchanged("skipped")
          : context.improve_client.improve(job.url, job.token, job.text, job.style, job.hotwords);
  const double seconds = std::chrono::duration<double>(context.desktop.now() - started).count();
  if (outcome.kind == Kind::improved) {
    replace_with_improved_text(job, outcome.value, seconds, report);
    return;
  }
  log_message(fmt::format("[dictation {}] style {} ({:.2f} s): {}", job.dictation_id, log_name(job.style), seconds,
                          debug_form(outcome)));
  report.unchanged();
}

}  // namespace qm
