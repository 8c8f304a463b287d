#pragma once
// The test-only automation mode (the launch argument --automation, never on
// in a normal run): WebKitWebDriver may then drive the program's own main
// window. It opens a local control port, so nothing else turns it on.
#include <functional>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::platform::gtk {

inline constexpr const char* kAutomationArgument = "--automation";

// Allows automation on the context; each session drives the view that
// `view_for_session` gives (made with is-controlled-by-automation set).
void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view_for_session);

// Runs `on_close` when the driver closes the view's page: the driver ends a
// session only once every page of it is gone.
void close_with_driver(WebKitWebView* view, std::function<void()> on_close);

}  // namespace qm::platform::gtk
