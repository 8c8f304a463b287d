#pragma once
// The page bridge on WebKitGTK: serves the embedded front end from our own
// URI scheme with its content security policy, carries the pages' command
// calls to the dispatcher and the replies back (a script message handler
// with reply), delivers the core's events to the pages, and keeps every
// window on our origin. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "dispatcher.hpp"
#include "frontend.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::platform::gtk {

struct WebPageBridgeHooks {
  // Answers one call: the dispatcher's, then "Command {} not found".
  std::function<void(CommandCall)> answer;
  // Opens an address the user followed out of our pages.
  std::function<void(const std::string& url)> open_externally;
  // The application handle given to the commands that take one.
  App* app = nullptr;
};

class WebPageBridge {
 public:
  // Pages are served under `policy` (the configuration's content security
  // policy) with their script hashes added.
  WebPageBridge(const AssetTable& assets, std::string policy, WebPageBridgeHooks hooks);
  ~WebPageBridge();
  WebPageBridge(const WebPageBridge&) = delete;
  WebPageBridge& operator=(const WebPageBridge&) = delete;

  // Registers our scheme on the context; once, before its first view loads.
  void attach_context(WebKitWebContext* context);
  // Connects a window's view. The view needs a user content manager of its
  // own: replies cannot tell views that share one apart.
  void attach_view(std::string_view label, WebKitWebView* view);
  // Delivers one event to the view while it shows one of our pages.
  void deliver_event(WebKitWebView* view, std::string_view event, std::string_view payload_json);

  // For the signal handlers.
  struct ViewLink;
  const WebPageBridgeHooks& hooks() const { return hooks_; }
  ServedFile serve(std::string_view request_path) const { return serve_frontend_path(assets_, policy_, request_path); }
  void forget(ViewLink* link);  // its view is gone

 private:
  const AssetTable& assets_;
  const std::string policy_;
  WebPageBridgeHooks hooks_;
  std::map<WebKitWebView*, ViewLink*> views_;
};

}  // namespace qm::platform::gtk
