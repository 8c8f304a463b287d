#include "platform/linux/web_page_bridge.hpp"

#include <webkit2/webkit2.h>

#include <boost/url/parse.hpp>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>

#include "json.hpp"
#include "page_bridge.hpp"
#include "threads.hpp"

namespace qm::platform::gtk {

// One attached view: what the signal handlers need to know about it.
struct WebPageBridge::ViewLink {
  WebPageBridge* bridge;
  std::string label;
  WebKitWebView* view;
  WebKitUserContentManager* manager;
  // The events the page has listened to since the view was made. Only these
  // reach it: each delivery costs both processes a round of messages, and
  // the main window's page, for one, never listens to the microphone's
  // level, twenty times a second during a dictation.
  std::set<std::string, std::less<>> listened;
};

namespace {

constexpr const char* kHandlerName = "quillmarsh";

// The string property `name` of a message object, if it is one.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  if (!jsc_value_object_has_property(object, name)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// Raw bytes travel as an array of numbers 0 to 255: typed arrays lose their
// kind on the way out of the page.
std::optional<BytesPayload> bytes_property(JSCValue* object, const char* name) {
  if (!jsc_value_object_has_property(object, name)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<BytesPayload> bytes;
  if (jsc_value_is_array(value)) {
    JSCValue* length_value = jsc_value_object_get_property(value, "length");
    const std::int32_t length = jsc_value_to_int32(length_value);
    g_object_unref(length_value);
    bytes.emplace();
    for (std::int32_t i = 0; bytes && i < length; ++i) {
      JSCValue* element = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
      const double number = jsc_value_is_number(element) ? jsc_value_to_double(element) : -1;
      g_object_unref(element);
      if (number >= 0 && number <= 255 && number == static_cast<std::uint8_t>(number))
        bytes->bytes.push_back(static_cast<std::uint8_t>(number));
      else
        bytes.reset();
    }
  }
  g_object_unref(value);
  return bytes;
}

// Holds the page's pending promise until its one reply.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const CommandReply& reply) {
    if (sent_) return;
    sent_ = true;
    if (reply) {
      JSCValue* value = jsc_value_new_string(context_, reply->c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, reply.error().c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const CommandReply& answer) {
  PendingReply(reply, jsc_value_get_context(message)).send(answer);
}

// The page's "listen" service: from now on the named event reaches it.
CommandReply start_listening(WebPageBridge::ViewLink& link, const std::optional<std::string>& event) {
  static const std::regex valid_name("[A-Za-z0-9\\-/:_]{1,100}");
  if (!event || !std::regex_match(*event, valid_name))
    return std::unexpected(std::string("The page asked to listen to an event without a valid name."));
  link.listened.insert(*event);
  return std::string("null");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* link = static_cast<WebPageBridge::ViewLink*>(data);
  const char* uri = webkit_web_view_get_uri(link->view);
  if (!uri || !accepts_calls(link->label, uri)) {
    reply_now(reply, message, std::unexpected(std::string(kRefusedCall)));
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    reply_now(reply, message, std::unexpected(std::string("The page sent a call the core cannot read.")));
    return TRUE;
  }
  if (auto service = string_property(message, "service")) {
    reply_now(reply, message,
              *service == "listen" ? start_listening(*link, string_property(message, "event")) : answer_service(*service));
    return TRUE;
  }
  auto name = string_property(message, "cmd");
  std::optional<CommandPayload> payload;
  if (auto args = string_property(message, "args")) payload = std::move(*args);
  else if (auto bytes = bytes_property(message, "bytes")) payload = std::move(*bytes);
  if (!name || !payload) {
    reply_now(reply, message, std::unexpected(std::string("The page sent a call the core cannot read.")));
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  CommandCall call{std::move(*name), std::move(*payload), link->bridge->hooks().app,
                   [pending](CommandReply answer) { pending->send(answer); }};
  // A handler that fails is a crash report, never an exception through WebKit.
  run_guarded([&] { link->bridge->hooks().answer(std::move(call)); });
  return TRUE;
}

// Whether the navigation may go on in the view; an address the user followed
// out of our pages goes to the default browser.
bool navigation_allowed(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        const WebPageBridge::ViewLink* link) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool by_user = webkit_navigation_action_is_user_gesture(action) &&
                       (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  switch (decide_navigation(uri, by_user)) {
    case Navigation::allow:
      // Our pages never open windows of their own.
      return type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    case Navigation::open_externally:
      if (link->bridge->hooks().open_externally) link->bridge->hooks().open_externally(uri);
      return false;
    case Navigation::refuse:
      return false;
  }
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  // A handler that fails is a crash report and a refused navigation, never
  // an exception through WebKit.
  bool allowed = false;
  run_guarded([&] { allowed = navigation_allowed(decision, type, static_cast<WebPageBridge::ViewLink*>(data)); });
  if (allowed)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The file the request asks for; none when it is not a page of ours.
std::optional<ServedFile> requested_file(WebKitURISchemeRequest* request, const WebPageBridge& bridge) {
  auto url = boost::urls::parse_uri(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->encoded_host() != kPageHost || url->has_port()) return std::nullopt;
  return bridge.serve(url->encoded_path());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // A failure to serve is a crash report and a failed load, never an
  // exception through WebKit; the request is finished either way.
  std::optional<ServedFile> found;
  if (!run_guarded([&] { found = requested_file(request, *static_cast<const WebPageBridge*>(data)); })) {
    finish_with_error(request, "the page could not be served");
    return;
  }
  if (!found) {
    finish_with_error(request, "not a page of this program");
    return;
  }
  const ServedFile& file = *found;
  GBytes* bytes = g_bytes_new(file.bytes.data(), file.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (file.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", file.content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_view_gone(gpointer data, GObject*) {
  auto* link = static_cast<WebPageBridge::ViewLink*>(data);
  link->bridge->forget(link);
}

}  // namespace

WebPageBridge::WebPageBridge(const AssetTable& assets, std::string policy, WebPageBridgeHooks hooks)
    : assets_(assets), policy_(std::move(policy)), hooks_(std::move(hooks)) {}

WebPageBridge::~WebPageBridge() {
  for (auto& [view, link] : views_) {
    g_signal_handlers_disconnect_by_data(link->manager, link);
    g_signal_handlers_disconnect_by_data(view, link);
    g_object_weak_unref(G_OBJECT(view), on_view_gone, link);
    delete link;
  }
}

void WebPageBridge::attach_context(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), on_scheme_request,
                                         this, nullptr);
  // Secure, so that our pages count as a secure context; CORS-enabled, so
  // that module scripts load from it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
}

void WebPageBridge::attach_view(std::string_view label, WebKitWebView* view) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  for (const auto& [other, link] : views_) {
    if (link->manager == manager) throw std::logic_error("two web views share one user content manager");
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr))
    throw std::logic_error("the page bridge's message handler is already registered on this view");
  auto* link = new ViewLink{this, std::string(label), view, manager};
  views_[view] = link;
  g_signal_connect(manager, "script-message-with-reply-received::quillmarsh", G_CALLBACK(on_script_message), link);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), link);
  g_object_weak_ref(G_OBJECT(view), on_view_gone, link);
}

void WebPageBridge::deliver_event(WebKitWebView* view, std::string_view event, std::string_view payload_json) {
  auto it = views_.find(view);
  const char* uri = webkit_web_view_get_uri(view);
  if (it == views_.end() || !uri || !accepts_calls(it->second->label, uri)) return;
  if (!it->second->listened.contains(event)) return;
  // One function for every event, the event passed as its arguments: a
  // script text of its own per event would be compiled, and its code kept
  // by the page's JavaScript engine, for every event of every dictation.
  static constexpr std::string_view kDeliver = "globalThis.__quillmarshEvent?.(event, payload);";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "event", g_variant_new_string(json::clean_utf8(event).c_str()));
  g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(json::clean_utf8(payload_json).c_str()));
  GVariant* values = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(view, kDeliver.data(), static_cast<gssize>(kDeliver.size()), values,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(values);
}

void WebPageBridge::forget(ViewLink* link) {
  views_.erase(link->view);
  delete link;
}

}  // namespace qm::platform::gtk
