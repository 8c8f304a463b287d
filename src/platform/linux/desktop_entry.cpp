#include "platform/desktop_entry.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <memory>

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
    std::error_code ec;
    if (!on) {
      fs::remove(entry_, ec);
      if (ec) return std::unexpected(ec.message());
      return {};
    }
    fs::create_directories(entry_.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    const std::string text = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={}\nIcon=quillmarsh\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        kAppName, desktop_exec_value({program_.string(), argument_}));
    return write_file_atomically(entry_, text);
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

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    GErrorText error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), users_launch_context().get(), &error.error))
      return std::unexpected(error.text());
    return {};
  }

  std::expected<void, std::string> open_path(const std::string& path) override {
    GErrorText error;
    std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, &error.error), &g_free);
    if (!uri) return std::unexpected(error.text());
    return open_url(uri.get());
  }

  // PulseAudio's volume control on its input devices tab, else the GNOME
  // sound panel.
  std::optional<std::expected<void, std::string>> open_sound_input_settings() override {
    for (const char* command : {"pavucontrol --tab=4", "gnome-control-center sound"}) {
      const std::string_view line(command);
      const std::string program(line.substr(0, line.find(' ')));
      std::unique_ptr<char, decltype(&g_free)> found(g_find_program_in_path(program.c_str()), &g_free);
      if (!found) continue;
      GErrorText error;
      std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app(
          g_app_info_create_from_commandline(command, nullptr, G_APP_INFO_CREATE_NONE, &error.error), &g_object_unref);
      if (!app || !g_app_info_launch(app.get(), nullptr, users_launch_context().get(), &error.error))
        return std::unexpected(error.text());
      return std::expected<void, std::string>();
    }
    return std::nullopt;
  }
};

}  // namespace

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

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

}  // namespace qm::platform
