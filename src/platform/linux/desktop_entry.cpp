#include "platform/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <thread>

#include "app_identity.hpp"
#include "platform/folders.hpp"
#include "process_environment.hpp"
#include "store.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// Characters that make an Exec argument need double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string quote_argument(std::string_view arg) {
  std::string out;
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) {
    out = arg;
  } else {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // A literal percent sign is written twice (field codes start with '%').
  std::string doubled;
  for (char c : out) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  return doubled;
}

// The string-value escapes of the Desktop Entry format.
std::string escape_string_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  static constexpr const char* kNoFolder = "the autostart folder is unknown (neither XDG_CONFIG_HOME nor HOME is set)";

  XdgAutostart(std::optional<fs::path> folder, fs::path program, std::string argument)
      : program_(std::move(program)), argument_(std::move(argument)) {
    if (folder) entry_ = *folder / "quillmarsh.desktop";
  }

  std::expected<bool, std::string> is_enabled() override {
    if (entry_.empty()) return std::unexpected(kNoFolder);
    std::error_code ec;
    const bool exists = fs::is_regular_file(entry_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return exists;
  }

  std::expected<void, std::string> set_enabled(bool on) override {
    if (entry_.empty()) return std::unexpected(kNoFolder);
    if (!on) {
      std::error_code ec;
      fs::remove(entry_, ec);
      if (ec) return std::unexpected(ec.message());
      return {};
    }
    const std::string text = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={}\nIcon=quillmarsh\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        kAppName, desktop_exec_value({program_.string(), argument_}));
    // The folder is the user's, shared with other programs' entries: missing
    // folders are made 0700 (as the XDG rules ask), and the entry is
    // written through a temporary name that no one else's file holds.
    return write_file_atomically(entry_, text, kPrivateFileMode, TemporaryName::fresh);
  }

 private:
  fs::path entry_;
  fs::path program_;
  std::string argument_;
};

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown error"; }
};

using LaunchContext = std::unique_ptr<GAppLaunchContext, decltype(&g_object_unref)>;

// Programs we start get the user's environment, not what we set for
// ourselves alone.
LaunchContext users_launch_context() {
  LaunchContext context(g_app_launch_context_new(), &g_object_unref);
  for (const UserVariable& variable : user_values_of_own_variables()) {
    if (variable.value) g_app_launch_context_setenv(context.get(), variable.name.c_str(), variable.value->c_str());
    else g_app_launch_context_unsetenv(context.get(), variable.name.c_str());
  }
  return context;
}

// Starts `app`, with `uri` when there is one. What the program writes goes
// to /dev/null, not into our own output (the terminal of `make run`, say),
// and it reads nothing of ours. `flags` and `on_started` as for
// g_desktop_app_info_launch_uris_as_manager.
bool launch_apart(GAppInfo* app, const char* uri, GSpawnFlags flags, GDesktopAppLaunchCallback on_started,
                  gpointer data, GError** error) {
  GList uris{const_cast<char*>(uri), nullptr, nullptr};
  GList* list = uri ? &uris : nullptr;
  const LaunchContext context = users_launch_context();
  if (!G_IS_DESKTOP_APP_INFO(app)) return g_app_info_launch_uris(app, list, context.get(), error);
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const bool launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      G_DESKTOP_APP_INFO(app), list, context.get(), flags, nullptr, nullptr, on_started, data, nothing, nothing,
      nothing, error);
  if (nothing >= 0) ::close(nothing);
  return launched;
}

constexpr std::string_view kNoSoundSettings =
    "No sound settings program is installed: install PulseAudio Volume Control (pavucontrol) or your desktop's "
    "sound settings.";

// XDG_CURRENT_DESKTOP: the desktop's names, most specific first.
std::string current_desktops() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  return desktops ? desktops : "";
}

// GIO says "Operation not supported" when no program is registered for an
// address or a file: the user is told what is missing instead.
std::string open_failure_text(const GErrorText& error, const std::string& url) {
  if (!g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) return error.text();
  const char* scheme = g_uri_peek_scheme(url.c_str());  // lower-cased
  const std::string_view name = scheme ? scheme : "";
  if (name == "http" || name == "https") return "no default web browser is set";
  if (name == "mailto") return "no mail program is set";
  return "no program is set to open it";
}

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    GErrorText error;
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_uri(url.c_str()), &g_object_unref);
    std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app(g_file_query_default_handler(file.get(), nullptr, &error.error),
                                                             &g_object_unref);
    if (!app || !launch_apart(app.get(), url.c_str(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, &error.error))
      return std::unexpected(open_failure_text(error, url));
    return {};
  }

  std::expected<void, std::string> open_path(const std::string& path) override {
    GErrorText error;
    std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, &error.error), &g_free);
    if (!uri) return std::unexpected(error.text());
    return open_url(uri.get());
  }

  // The first of the sound settings programs that is installed and stays
  // up; with none installed, the sentence says what to install. Waits a
  // moment for each program it starts.
  std::expected<void, std::string> open_sound_input_settings() override {
    std::optional<std::string> failure;
    for (const std::string& command : sound_settings_commands(current_desktops())) {
      const std::string program = command.substr(0, command.find(' '));
      std::unique_ptr<char, decltype(&g_free)> found(g_find_program_in_path(program.c_str()), &g_free);
      if (!found) continue;
      auto started = start_and_watch(command, program);
      if (started) return {};
      failure = started.error();
    }
    if (failure) return std::unexpected("The sound settings could not be opened: " + *failure);
    return std::unexpected(std::string(kNoSoundSettings));
  }

 private:
  // A program that ends with an error this soon did not open
  // (gnome-control-center outside GNOME, for one, says it runs only there
  // and exits). One still running then, or that ended well (it handed the
  // request to a copy already running), opened.
  static constexpr auto kStartSettle = std::chrono::seconds(2);
  static constexpr auto kExitPoll = std::chrono::milliseconds(20);

  static std::expected<void, std::string> start_and_watch(const std::string& command, const std::string& program) {
    GErrorText error;
    std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app(
        g_app_info_create_from_commandline(command.c_str(), nullptr, G_APP_INFO_CREATE_NONE, &error.error),
        &g_object_unref);
    if (!app || !G_IS_DESKTOP_APP_INFO(app.get())) return std::unexpected(error.text());
    GPid pid = 0;
    const GDesktopAppLaunchCallback note_pid = [](GDesktopAppInfo*, GPid child, gpointer data) {
      *static_cast<GPid*>(data) = child;
    };
    // Not reaped by GLib, so that its end can be seen here.
    if (!launch_apart(app.get(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), note_pid, &pid,
                      &error.error))
      return std::unexpected(error.text());
    const auto deadline = std::chrono::steady_clock::now() + kStartSettle;
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        return std::unexpected(fmt::format("{} closed as soon as it started.", program));
      }
      if (ended < 0) return {};  // no longer ours to watch
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kExitPoll);
    }
    // Running: the main loop reaps it whenever it ends.
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
  }
};

}  // namespace

std::vector<std::string> sound_settings_commands(std::string_view current_desktops) {
  struct SoundSettings {
    std::string_view command;
    std::string_view desktop;  // whose own settings these are, as XDG_CURRENT_DESKTOP names it
  };
  // PulseAudio's volume control is Xfce's mixer and works on every desktop.
  static constexpr std::array<SoundSettings, 7> kSettings{{
      {"pavucontrol --tab=4", "XFCE"},
      {"gnome-control-center sound", "GNOME"},
      {"systemsettings kcm_pulseaudio", "KDE"},
      {"kcmshell6 kcm_pulseaudio", "KDE"},
      {"kcmshell5 kcm_pulseaudio", "KDE"},
      {"mate-volume-control --page=input", "MATE"},
      {"pavucontrol-qt", "LXQt"},
  }};
  std::vector<std::string_view> desktops;
  for (std::size_t start = 0; start <= current_desktops.size();) {
    const std::size_t end = std::min(current_desktops.find(':', start), current_desktops.size());
    desktops.push_back(current_desktops.substr(start, end - start));
    start = end + 1;
  }
  const auto own = [&](const SoundSettings& settings) {
    return std::ranges::any_of(desktops, [&](std::string_view desktop) {
      return std::ranges::equal(desktop, settings.desktop,
                                [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
    });
  };
  std::vector<std::string> commands;
  for (const SoundSettings& settings : kSettings)
    if (own(settings)) commands.emplace_back(settings.command);
  for (const SoundSettings& settings : kSettings)
    if (!own(settings)) commands.emplace_back(settings.command);
  return commands;
}

std::string desktop_exec_value(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& arg : command) {
    if (!line.empty()) line += ' ';
    line += quote_argument(arg);
  }
  return escape_string_value(line);
}

std::unique_ptr<Autostart> make_xdg_autostart(std::optional<fs::path> folder, fs::path program, std::string argument) {
  return std::make_unique<XdgAutostart>(std::move(folder), std::move(program), std::move(argument));
}

std::optional<fs::path> autostart_folder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return fs::path(config) / "autostart";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".config/autostart";
  return std::nullopt;
}

std::vector<Launcher> installed_launchers() {
  std::vector<Launcher> launchers;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item; item = item->next) {
    auto* info = G_APP_INFO(item->data);
    if (!G_IS_DESKTOP_APP_INFO(info)) continue;
    Launcher launcher;
    if (const char* id = g_app_info_get_id(info)) {
      const std::string_view file(id);
      launcher.id = std::string(file.substr(0, file.rfind(".desktop")));
    }
    if (const char* program = g_app_info_get_executable(info)) launcher.program = fs::path(program).filename().string();
    if (const char* window_class = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info)))
      launcher.window_class = window_class;
    if (const char* name = g_app_info_get_name(info)) launcher.name = name;
    launcher.shown = g_app_info_should_show(info);
    launchers.push_back(std::move(launcher));
  }
  g_list_free_full(all, g_object_unref);
  std::ranges::sort(launchers, {}, &Launcher::id);
  return launchers;
}

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

}  // namespace qm::platform
