#include "platform/linux/automation.hpp"

#include <webkit2/webkit2.h>

#include <charconv>
#include <string>

#include "app_identity.hpp"

namespace qm::platform::gtk {
namespace {

using ViewForSession = std::function<WebKitWebView*()>;
using OnClose = std::function<void()>;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return (*static_cast<ViewForSession*>(data))();
}

void on_page_closed(WebKitWebView*, gpointer data) { (*static_cast<OnClose*>(data))(); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // The driver shows the application's name and version ("0.1.1").
  guint64 parts[3] = {0, 0, 0};
  std::string_view version = kAppVersion;
  for (auto& part : parts) {
    auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), part);
    if (error != std::errc()) break;
    version.remove_prefix(static_cast<std::size_t>(end - version.data()));
    if (version.starts_with('.')) version.remove_prefix(1);
  }
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kAppName).c_str());
  webkit_application_info_set_version(info, parts[0], parts[1], parts[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view_for_session) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                        new ViewForSession(std::move(view_for_session)),
                        [](gpointer data, GClosure*) { delete static_cast<ViewForSession*>(data); }, GConnectFlags{});
}

void close_with_driver(WebKitWebView* view, std::function<void()> on_close) {
  g_signal_connect_data(view, "close", G_CALLBACK(on_page_closed), new OnClose(std::move(on_close)),
                        [](gpointer data, GClosure*) { delete static_cast<OnClose*>(data); }, GConnectFlags{});
}

}  // namespace qm::platform::gtk
