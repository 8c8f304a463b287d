#pragma once
// The test-only automation mode: WebKitWebDriver may drive the program's own
// main window. It opens a local control port, so only the test build
// (quillmarsh-test) honours the launch argument --automation; the program
// users run has no automation at all.
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::platform::gtk {

inline constexpr const char* kAutomationArgument = "--automation";

class Automation {
 public:
  virtual ~Automation() = default;
  // Allows automation on the context. Each session drives the view that
  // `view_for_session` gives (made with is-controlled-by-automation set);
  // `on_session_end` runs once the driver has ended the session.
  virtual void allow(WebKitWebContext* context, std::function<WebKitWebView*()> view_for_session,
                     std::function<void()> on_session_end) = 0;
  // Runs `on_close` when the driver closes the view's page: the driver ends
  // a session only once every page of it is gone.
  virtual void close_with_driver(WebKitWebView* view, std::function<void()> on_close) = 0;
};

// The automation this launch asks for: only in the test build, and only
// with the argument --automation; otherwise none.
std::unique_ptr<Automation> automation_for_launch(const std::vector<std::string>& args);

// The real thing, linked only into the test build.
std::unique_ptr<Automation> make_webdriver_automation();

}  // namespace qm::platform::gtk
