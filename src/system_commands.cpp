/*
 * Registers the desktop-facing commands on the dispatcher, each under a name the page calls.
 * Handlers that can fail return either nothing or a sentence for the page to show. Opening files,
 * folders, mail and the sound settings goes through the app shell's opener, and autostart through
 * its autostart service. The tray entries let the main window show the tray menu's state and
 * trigger its items.
 */
#include "system_commands.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "app_identity.hpp"
#include "clip_consent.hpp"
#include "installation.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "tray.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Reply = std::expected<void, std::string>;

// Without a program that opens it, the user still learns where it is.
Reply open_or_say_where(App& app, const fs::path& path, std::string_view what) {
  // The opener's own error text is embedded with the path, so the message still tells where the
  // item lives.
  auto opened = app.shell().opener().open_path(path.string());
  if (!opened) return std::unexpected(fmt::format("Could not open {} ({}): {}.", what, path.string(), opened.error()));
  return {};
}

// Returned by autostart_off_reason when no installation is found for the running program.
constexpr std::string_view kBuildFolderAutostartNote =
    "This copy runs from its build folder, so this starts off: at your next login it would start without the stand-in "
    "cloud that make run gives it.";

Reply open_notices(App& app) {
  auto folder = app.desktop().resource_folder();
  if (!folder) return std::unexpected(folder.error());
  // The notices are looked up inside the resource folder; a missing resource folder returns that
  // lookup's own error unchanged.
  const fs::path notices = *folder / "licenses" / "THIRD-PARTY-NOTICES.txt";
  std::error_code ec;
  // The error code keeps a filesystem error from throwing; any such error counts as the file being
  // missing.
  if (!fs::is_regular_file(notices, ec)) return std::unexpected("The acknowledgements file is missing from this installation.");
  return open_or_say_where(app, notices, "the acknowledgements");
}

Reply open_support_mail(App& app) {
  auto opened = app.shell().opener().open_url(fmt::format("mailto:{}", kSupportAddress));
  if (!opened) return std::unexpected(fmt::format("Could not start a message to {}: {}.", kSupportAddress, opened.error()));
  return {};
}

}  // namespace

void wire_system_commands(Dispatcher& dispatcher) {
  dispatcher.wire("clip_consent", [] { return JsonText{clip_consent_json(clip_consent())}; });
  // When the autostart state cannot be read, it is reported as off rather than as an error.
  dispatcher.wire("autostart_get", [](App& app) { return app.shell().autostart().is_enabled().value_or(false); });
  dispatcher.wire("autostart_set", [](App& app, bool on) -> Reply {
    auto changed = app.shell().autostart().set_enabled(on);
    if (!changed) return std::unexpected(fmt::format("Could not change starting at login: {}", changed.error()));
    return {};
  });
  // A copy run from its build folder would start at the next login without
  // the services it was run with: the setup leaves that off unless asked.
  dispatcher.wire("autostart_off_reason", [] {
    // A found installation means there is nothing to explain, so null is returned.
    if (find_installation(kRunningProgram)) return text_or_null(std::nullopt);
    return text_or_null(std::string(kBuildFolderAutostartNote));
  });
  dispatcher.wire("open_logs", [](App& app) -> Reply {
    auto folder = current_logs_folder();
    // No current logs folder means logging never opened one, so there is nothing to open.
    if (!folder) return std::unexpected("The log is not open.");
    return open_or_say_where(app, *folder, "the log folder");
  });
  dispatcher.wire("open_notices", open_notices);
  dispatcher.wire("open_support_mail", open_support_mail);
  dispatcher.wire("open_mic_settings", [](App& app) { return app.shell().opener().open_sound_input_settings(); });
  // Where no tray shows the icon, the main window offers its menu's items.
  dispatcher.wire("tray_status", [](App& app) { return JsonText{tray_status_json(app)}; });
  // The id is passed as the tray menu would pass it, so both paths run the same handler.
  dispatcher.wire("tray_menu_item", [](App& app, std::string id) { on_tray_menu_event(app, id); });
}

}  // namespace qm
