#pragma once
// Start-up and set-up: the process entry, the order in which the desktop
// facilities are registered, the application context thread, the set-up of
// the long-lived state, second launches and sign-in callback addresses.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"
#include "dispatcher.hpp"
#include "platform/audio_host.hpp"
#include "platform/credentials.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "platform/session_lock.hpp"
#include "platform/shell.hpp"

namespace qm {

// What set-up and the commands take from the desktop besides the shell: the
// session's keyboard and mouse, the desktop that text is inserted into, the
// audio system, the session's lock state, the secret store of the sign-in
// and the folder of the program's own files. All but the last are asked for
// once, during set-up; a missing lock watch means a session that never locks.
struct DesktopParts {
  std::function<std::shared_ptr<platform::InputHooks>()> input_hooks;
  std::function<std::shared_ptr<platform::SessionLockWatch>()> session_lock;
  // The secret store of one sign-in service's records (credential_service).
  std::function<std::shared_ptr<platform::CredentialStore>(std::string service)> credential_store;
  std::function<std::expected<std::shared_ptr<platform::Desktop>, std::string>()> delivery_desktop;
  std::function<std::shared_ptr<platform::AudioHost>()> audio_host;
  std::function<std::expected<std::filesystem::path, std::string>()> resource_folder;
};

// The real desktop: X11, PulseAudio and the installation's folders.
DesktopParts system_desktop_parts();
// What text delivery gets when the desktop cannot take text at all: every
// insertion reports its failure.
std::shared_ptr<platform::Desktop> unreachable_desktop();
// A desktop that `open` opens on the blocking pool; until it has, every use
// waits for it. A failure to open is logged, and the desktop is then the
// unreachable one.
std::shared_ptr<platform::Desktop> open_desktop_in_background(
    std::function<std::expected<std::shared_ptr<platform::Desktop>, std::string>()> open);

// The deep-link facility: recognises addresses of the program's scheme in a
// launch's arguments and delivers them to the listener as the payload of a
// "deep-link://new-url" event (a JSON array of strings).
class DeepLinks {
 public:
  explicit DeepLinks(std::string scheme) : scheme_(std::move(scheme)) {}

  // The address of a launch that is a deep link: its only argument (after
  // the program path) parses as a URL of the scheme.
  std::optional<std::string> deep_link_of(const std::vector<std::string>& args) const;
  // Hands a launch's arguments over; the listener gets a deep link's address.
  void handle_cli(const std::vector<std::string>& args);
  void set_listener(std::function<void(std::string payload)> listener);

 private:
  std::string scheme_;
  std::mutex mutex_;
  std::function<void(std::string)> listener_;
};

// The application handle that set-up, the windows, the tray and the command
// handlers share. One per process; it outlives everything that uses it.
class App {
 public:
  App(platform::Shell& shell, AppContext context, std::vector<std::string> args,
      DesktopParts desktop = system_desktop_parts())
      : shell_(shell), context_(std::move(context)), args_(std::move(args)), desktop_(std::move(desktop)),
        deep_links_(context_.config.deep_link_scheme) {}

  platform::Shell& shell() { return shell_; }
  const DesktopParts& desktop() const { return desktop_; }
  const AppContext& context() const { return context_; }
  // The process's command line, program path first.
  const std::vector<std::string>& args() const { return args_; }
  DeepLinks& deep_links() { return deep_links_; }
  // The long-lived objects set-up hands to the command handlers.
  ManagedStates& states() { return states_; }
  // The dictation id the pill was last shown for (0 before the first).
  std::atomic<std::uint64_t>& pill_show_generation() { return pill_show_generation_; }
  // Whether a tray on the desktop shows the program's icon.
  std::atomic<bool>& tray_shown() { return tray_shown_; }

  // Completes a browser sign-in from its callback address; runs as a task.
  using SignInCompletion = std::function<void(App& app, std::string callback_url)>;
  void set_sign_in_completion(SignInCompletion completion) { sign_in_completion_ = std::move(completion); }
  const SignInCompletion& sign_in_completion() const { return sign_in_completion_; }

 private:
  platform::Shell& shell_;
  AppContext context_;
  std::vector<std::string> args_;
  DesktopParts desktop_;
  DeepLinks deep_links_;
  ManagedStates states_;
  std::atomic<std::uint64_t> pill_show_generation_{0};
  std::atomic<bool> tray_shown_{false};
  SignInCompletion sign_in_completion_;
};

inline constexpr std::string_view kAutostartArgument = "--autostart";
inline constexpr std::string_view kSignInCallbackPrefix = "quillmarsh://auth-callback";

// The process entry: runs the application on the main thread; returns only
// when start-up fails before the event loop.
int process_main(int argc, char** argv);

// The set-up step, run once on the main thread before the event loop serves
// anything else. Errors: the tray or the pill window could not be made.
std::expected<void, std::string> setup_app(App& app);

// Close requests of every window: refused, and the window is hidden.
void on_window_close_requested(App& app, std::string_view label, platform::CloseRequest& request);

// A later launch's arguments (program path first) and working folder.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& working_folder);
// The deep-link listener: `payload` is the event's JSON array of addresses.
void on_deep_link_urls(App& app, std::string_view payload);
// Starts the sign-in completion for an address with the callback prefix;
// drops every other text.
void handle_auth_callback_url(App& app, const std::string& url);

// Runs `build` on a thread with an 8 MiB stack and waits for it. A failure
// inside it is one line on standard error and exit code 101: the log is not
// open yet, so no crash report is written.
AppContext build_context_on_large_stack(const std::function<AppContext()>& build);

}  // namespace qm
