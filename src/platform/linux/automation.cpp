// Linked only into the test build (quillmarsh-test): the program users run
// never calls webkit_web_context_set_automation_allowed.
#include "platform/linux/automation.hpp"

#include <webkit2/webkit2.h>

#include <charconv>
#include <string>

#include "app_identity.hpp"
#include "threads.hpp"

namespace qm::platform::gtk {
namespace {

using ViewForSession = std::function<WebKitWebView*()>;
using Callback = std::function<void()>;

// Owned by the "automation-started" connection and deleted when that connection's closure goes;
// every session of the context gets this one instance as its signal data.
struct SessionHooks {
  ViewForSession view_for_session;
  Callback on_session_end;
};

// Like every WebKit callback, these report a failure instead of letting an
// exception through WebKit.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  WebKitWebView* view = nullptr;
  // Should view_for_session throw, the view stays null and WebKit is given no view.
  run_guarded([&] { view = static_cast<SessionHooks*>(data)->view_for_session(); });
  return view;
}

// The Callback is the one close_with_driver stored for this view's connection.
void on_page_closed(WebKitWebView*, gpointer data) { run_guarded(*static_cast<Callback*>(data)); }

// The context drops its session when the driver ends it (DELETE /session).
void on_session_gone(gpointer data, GObject*) { run_guarded(static_cast<SessionHooks*>(data)->on_session_end); }

// Runs for each session the driver starts; `data` is the SessionHooks that allow() connected with.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // The driver shows the application's name and version ("0.1.1").
  guint64 parts[3] = {0, 0, 0};
  std::string_view version = kAppVersion;
  // Reads up to three dotted numbers: "0.1.1" reads 0, drops ".", reads 1, drops ".", reads 1,
  // giving {0, 1, 1}. At the first part that is not a number the loop stops, and the parts left
  // stay 0.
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
  // The weak reference fires when the session object is finalized, which is how the end of a
  // session is seen; no handler is disconnected for it.
  g_object_weak_ref(G_OBJECT(session), on_session_gone, data);
}

class WebDriverAutomation final : public Automation {
 public:
  void allow(WebKitWebContext* context, ViewForSession view_for_session, Callback on_session_end) override {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The destroy notifier frees the SessionHooks once the signal handler is disconnected or the
    // context is finalized.
    g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                          new SessionHooks{std::move(view_for_session), std::move(on_session_end)},
                          [](gpointer data, GClosure*) { delete static_cast<SessionHooks*>(data); }, GConnectFlags{});
  }

  void close_with_driver(WebKitWebView* view, Callback on_close) override {
    // The Callback is copied to the heap and freed with this connection's closure.
    g_signal_connect_data(view, "close", G_CALLBACK(on_page_closed), new Callback(std::move(on_close)),
                          [](gpointer data, GClosure*) { delete static_cast<Callback*>(data); }, GConnectFlags{});
  }
};

}  // namespace

std::unique_ptr<Automation> make_webdriver_automation() { return std::make_unique<WebDriverAutomation>(); }

}  // namespace qm::platform::gtk
