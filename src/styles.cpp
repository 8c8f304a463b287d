/*
 * Chooses a writing style for each application or category and runs the improve request that asks
 * the server to rewrite a pasted dictation in that style. style_for_app and styles_by_category
 * both fall back to default_style when the policy has no entry. run_improve ties the rest
 * together: ImproveClient::improve sends the body from improve_request_json over HTTP, and
 * judge_improve_reply turns the reply into an ImproveOutcome. Only an improved outcome replaces
 * the inserted text; every other outcome is logged through debug_form and reported as unchanged.
 */
#include "styles.hpp"

#include <array>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "addresses.hpp"
#include "curl_easy.hpp"
#include "delivery.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "log.hpp"
#include "white_space.hpp"

namespace qm {
namespace {

using Kind = ImproveOutcome::Kind;

// Shorthands for the two outcomes that carry no new text: their value is the server's status or
// the failure reason.
ImproveOutcome unchanged(std::string status) { return {Kind::unchanged, std::move(status)}; }
ImproveOutcome failed(std::string reason) { return {Kind::failed, std::move(reason)}; }

// A null text leaves out the "text" key, and ordered_json keeps the keys as kind, id, text. For
// example, id 7 without text gives only the kind and the id.
std::string event_json(std::string_view kind, std::uint64_t id, const std::string_view* text) {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["id"] = id;
  if (text) j["text"] = *text;
  return json::dump_compact(j);
}

}  // namespace

// Email maps to formal and code to as_spoken. The other three categories break out of the switch
// to clean, as does any value the switch does not list.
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

// Precedence is an exact executable-name match in by_app, then the category's entry in
// by_category, then the built-in default. Without an executable name the app lookup is skipped.
Style style_for_app(const StylePolicy& policy, const std::optional<std::string>& exe, Category category) {
  if (exe) {
    if (const auto it = policy.by_app.find(*exe); it != policy.by_app.end()) return it->second;
  }
  if (const auto it = policy.by_category.find(category); it != policy.by_category.end()) return it->second;
  return default_style(category);
}

// Yields one entry per input category, in input order, so a repeated category appears repeatedly.
std::vector<CategoryStyle> styles_by_category(const StylePolicy& policy, std::span<const Category> categories) {
  std::vector<CategoryStyle> out;
  for (Category category : categories) {
    const auto it = policy.by_category.find(category);
    out.push_back({category, it != policy.by_category.end() ? it->second : default_style(category)});
  }
  return out;
}

std::optional<std::string> improve_url(std::string_view stream_url) {
  auto url = http_address_beside_stream(stream_url, "/v1/format");
  if (!url) return std::nullopt;
  return std::move(*url);
}

// Failed breaks out of the switch so that it is formatted after it, in the Failed(...) form.
std::string debug_form(const ImproveOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::improved: return fmt::format("Improved {{ text: {} }}", debug_quoted(outcome.value));
    case Kind::unchanged: return fmt::format("Unchanged {{ status: {} }}", debug_quoted(outcome.value));
    case Kind::failed: break;
  }
  return fmt::format("Failed({})", debug_quoted(outcome.value));
}

// The hotwords key is always written, as an empty array when there are no hotwords.
std::string improve_request_json(std::string_view text, Style style, const std::vector<std::string>& hotwords) {
  nlohmann::ordered_json j;
  j["text"] = text;
  j["style"] = to_name(style);
  j["hotwords"] = nlohmann::ordered_json::array();
  for (const std::string& word : hotwords) j["hotwords"].push_back(word);
  return json::dump_compact(j);
}

// Every malformed case gives failed("unreadable reply"). A result counts as improved only when the
// status is "ok" and the trimmed text is non-empty and differs from the trimmed sent text. For
// example, sending "hi there " and getting " hi there" with status "ok" is unchanged("ok"), and
// any other status, such as "busy", becomes unchanged("busy").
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
  const auto reply = http_request({.method = "POST",
                                   .url = url,
                                   .headers = {"Content-Type: application/json", "Authorization: Bearer " + token},
                                   .body = improve_request_json(text, style, hotwords),
                                   .user_agent = http_user_agent(),
                                   .connect_timeout = options_.connect_timeout,
                                   .total_timeout = options_.request_timeout,
                                   .max_reply_bytes = options_.max_reply_bytes});
  // An oversized reply is reported like a bad body, and only the remaining failure kinds carry the
  // library's description.
  if (!reply) {
    switch (reply.error().kind) {
      case HttpFailure::Kind::timed_out: return failed("timeout");
      case HttpFailure::Kind::too_long: return failed("unreadable reply");
      case HttpFailure::Kind::other: break;
    }
    return failed(fmt::format("network: {}", reply.error().description));
  }
  // Any status outside 200–299, such as 429, becomes "HTTP 429" without the body being read.
  if (reply->status < 200 || reply->status > 299) return failed(fmt::format("HTTP {}", reply->status));
  return judge_improve_reply(reply->body, text);
}

std::expected<ImproveClient, std::string> make_improve_client(ImproveClientOptions options) {
  if (!init_http()) return std::unexpected("the HTTP client can be built");
  return ImproveClient(options);
}

void run_improve(ImproveJob job) {
  DeliveryContext& context = *job.context;
  ImproveReport report(context.events, job.dictation_id);
  const auto started = context.desktop.now();
  // as_spoken never contacts the server; its outcome is unchanged with the status "skipped".
  const ImproveOutcome outcome =
      job.style == Style::as_spoken
          ? unchanged("skipped")
          : context.improve_client.improve(job.url, job.token, job.text, job.style, job.hotwords);
  // The elapsed time covers the whole request, and it is passed on when the text is replaced or
  // written to the log.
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
