/*
 * Describes the tray icon and its menu, creates it through the shell and routes its callbacks. The
 * "open" and "setup" items and a left-button release on the icon bring up the main window, "setup"
 * also emits "show-setup" to the pages, and "quit" exits with status 0. A change in whether a tray
 * shows the icon is stored, logged and emitted as "tray".
 */
#include "tray.hpp"

#include <cstdio>
#include <cstdlib>

#include "json.hpp"
#include "log.hpp"
#include "windows.hpp"

namespace qm {

platform::TraySpec tray_spec(App& app) {
  platform::TraySpec spec;
  spec.id = "main";
  spec.icon = app.context().default_window_icon;
  spec.tooltip = "Quillmarsh";
  // These ids are the ones on_tray_menu_event matches; an id it does not know is ignored.
  spec.menu = {{"open", "Open Quillmarsh"}, {"setup", "Show setup again\u2026"}, {}, {"quit", "Quit"}};
  spec.menu_on_left_click = false;
  // Every callback captures app by reference, so app must outlive the tray.
  spec.on_menu_event = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  spec.on_icon_event = [&app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); };
  spec.on_shown = [&app](bool shown) { on_tray_shown(app, shown); };
  return spec;
}

std::expected<void, std::string> build_tray(App& app) {
  if (app.context().default_window_icon.empty()) {
    // The icons are embedded at build time: without them the build is broken.
    std::fputs("the app has an icon\n", stderr);
    std::abort();
  }
  return app.shell().create_tray(tray_spec(app));
}

void on_tray_menu_event(App& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "setup") {
    show_main_window(app);
    app.shell().emit("show-setup", "null");
  } else if (item_id == "quit") {
    app.shell().exit(0);
  }
}

void on_tray_shown(App& app, bool shown) {
  // exchange returns the previous value, so a report equal to it changes nothing; only real
  // changes are logged and emitted.
  if (app.tray_shown().exchange(shown) == shown) return;
  log_message(shown ? "[tray] a tray shows the icon"
                    : "[tray] no tray shows the icon; the main window offers Quit and the setup");
  app.shell().emit("tray", tray_status_json(app));
}

std::string tray_status_json(App& app) {
  nlohmann::ordered_json status;
  status["shown"] = app.tray_shown().load();
  return json::dump_compact(status);
}

void on_tray_icon_event(App& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEvent::Kind::click && event.button == platform::MouseButton::left &&
      event.state == platform::ButtonState::up) {
    show_main_window(app);
  }
}

}  // namespace qm
