#include "lib.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <optional>

#include "app_identity.hpp"
#include "command_handlers.hpp"
#include "dispatcher.hpp"
#include "frontend.hpp"
#include "json.hpp"
#include "log.hpp"
#include "platform/desktop_entry.hpp"
#include "page_bridge.hpp"
#include "platform/linux/automation.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/web_page_bridge.hpp"
#include "platform/single_instance.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "threads.hpp"
#include "tray.hpp"
#include "windows.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// A second launch gives up handing over after this long.
constexpr auto kHandoverLimit = 1500ms;

// Start-up cannot go on: one line on standard error (and a crash report once
// the log is open), exit code 101.
[[noreturn]] void stop_start_up(const std::string& message) {
  write_crash_report(message);
  std::fflush(stderr);
  ::_exit(101);
}

// The URL parser's text form of an address: the scheme in lower case, the
// rest as written. None when the text is no URL.
std::optional<std::string> normalised_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  return std::string(url.buffer());
}

std::optional<std::vector<std::string>> parse_deep_link_urls(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const json::Value& element : *value->as_array()) {
    const std::string* text = element.as_string();
    if (!text) return std::nullopt;
    auto url = normalised_url(*text);
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

// Until the sign-in state exists, a callback address is only noted (never
// with its query: it carries a one-time code).
void sign_in_not_available(App&, std::string) {
  log_message("[account] a sign-in callback arrived, but this version cannot complete a browser sign-in yet");
}

std::string working_folder() {
  std::error_code ec;
  const fs::path folder = fs::current_path(ec);
  return ec ? std::string() : folder.string();
}

fs::path program_path(const std::string& argv0) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::absolute(argv0, ec) : self;
}

}  // namespace

// --- the deep-link facility ---

std::optional<std::string> DeepLinks::deep_link_of(const std::vector<std::string>& args) const {
  if (args.size() != 2) return std::nullopt;
  auto parsed = boost::urls::parse_uri(args[1]);
  if (!parsed || !boost::urls::grammar::ci_is_equal(parsed->scheme(), scheme_)) return std::nullopt;
  return args[1];
}

void DeepLinks::handle_cli(const std::vector<std::string>& args) {
  auto url = deep_link_of(args);
  if (!url) return;
  std::function<void(std::string)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(json::dump_compact(nlohmann::ordered_json::array({*url})));
}

void DeepLinks::set_listener(std::function<void(std::string payload)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// --- second launches and callback addresses ---

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  app.deep_links().handle_cli(args);
  show_main_window(app);
}

void on_deep_link_urls(App& app, std::string_view payload) {
  auto urls = parse_deep_link_urls(payload);
  if (!urls) return;
  for (const std::string& url : *urls) handle_auth_callback_url(app, url);
}

void handle_auth_callback_url(App& app, const std::string& url) {
  if (url.size() < kSignInCallbackPrefix.size() || !url.starts_with(kSignInCallbackPrefix)) return;
  const App::SignInCompletion& complete = app.sign_in_completion();
  if (!complete) return;
  runtime().spawn([&app, complete, url] { complete(app, url); });
}

void on_window_close_requested(App& app, std::string_view label, platform::CloseRequest& request) {
  request.prevent_close();
  app.shell().hide_window(label);
}

// --- set-up ---

std::expected<void, std::string> setup_app(App& app) {
  init_data_folder();
  init_log(logs_folder_path());
  // The first snapshot loads settings.json. The dictation-key threads join
  // here: the snapshot's key goes into the key atomic before they start.
  settings_snapshot();

  if (auto tray = build_tray(app); !tray) return tray;
  if (auto pill = create_pill_window(app); !pill) return pill;

  // The sign-in state (accounts, with the credential store) joins here and
  // replaces this completion with the real one; the renewal task follows
  // the launch addresses.
  app.set_sign_in_completion(&sign_in_not_available);
  app.deep_links().set_listener([&app](std::string payload) { on_deep_link_urls(app, payload); });
  if (auto url = app.deep_links().deep_link_of(app.args())) {
    if (auto text = normalised_url(*url)) handle_auth_callback_url(app, *text);
  }

  // Join here, in this order: vocabulary; the text state with the
  // punctuation model check; snippets; history with its retention sweep;
  // statistics; the recordings store with its sweeps; the improve client;
  // the dictation controller (microphone thread); the dictation-key
  // threads; the update-check task.

  if (settings_snapshot().onboarded) return {};
  if (std::ranges::find(app.args(), kAutostartArgument) != app.args().end()) return {};
  show_main_window(app);
  return {};
}

// --- start-up ---

AppContext build_context_on_large_stack(const std::function<AppContext()>& build) {
  struct Job {
    const std::function<AppContext()>* build;
    std::optional<AppContext> result;
    std::exception_ptr failure;
  } job{&build, std::nullopt, nullptr};

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  // Not the usual guard: a failure here is reported by start-up as one line,
  // without a crash report (the log is not open yet).
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* work = static_cast<Job*>(data);
        set_current_thread_name("app-context");
        try {
          work->result = (*work->build)();
        } catch (...) {
          work->failure = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) stop_start_up(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 job.failure ? describe_exception(job.failure).c_str() : "no context");
    std::fflush(stderr);
    ::_exit(101);
  }
  return std::move(*job.result);
}

int process_main(int argc, char** argv) {
  set_current_thread_name("main");
  std::vector<std::string> args(argv, argv + argc);

  // 1. One instance: a later launch hands its arguments over and ends.
  // Holds the lock and the socket until the process ends.
  static std::unique_ptr<platform::InstanceListener> listener;
  if (auto folder = platform::instance_folder()) {
    auto claim = platform::claim_single_instance(*folder, kAppIdentifier, {args, working_folder()}, kHandoverLimit);
    if (!claim) {
      // Two instances saving the same stores would damage them.
      std::fprintf(stderr, "[instance] %s; not starting, another instance may be running\n", claim.error().c_str());
      return 1;
    } else if (std::holds_alternative<platform::HandedOver>(*claim)) {
      return 0;
    } else if (std::holds_alternative<platform::NoAnswer>(*claim)) {
      std::fputs("Quillmarsh is already running but does not answer.\n", stderr);
      return 1;
    } else {
      listener = std::move(std::get<std::unique_ptr<platform::InstanceListener>>(*claim));
    }
  } else {
    std::fputs("[instance] no private runtime folder for the single-instance lock; not starting\n", stderr);
    return 1;
  }
  // 2. Deep links: the facility lives in the application handle and takes
  //    its scheme from the configuration.
  // 3. The opener. 4. Starting with the session, with the launch argument.
  platform::gtk::GtkShellOptions options;
  options.opener = platform::make_gio_opener();
  options.autostart =
      platform::make_xdg_autostart(platform::autostart_folder(), program_path(args[0]), std::string(kAutostartArgument));
  // 5. The updater registers here with the feed, key and install mode of
  //    the configuration.

  AppContext context = build_context_on_large_stack([] { return build_app_context(embedded_frontend()); });
  options.window_icon = context.default_window_icon;
  // Test-only: WebKitWebDriver may drive the main window.
  const bool automation = std::ranges::find(args, platform::gtk::kAutomationArgument) != args.end();
  if (automation) options.automated_window = std::string(kMainWindowLabel);

  // The page bridge and the command dispatcher, installed into the shell's
  // web views: our pages from our own scheme, their calls to the
  // dispatcher, the core's events to them. All live until the process ends.
  static App* app = nullptr;
  static Dispatcher* dispatcher = nullptr;
  static platform::gtk::WebPageBridge* bridge = nullptr;
  static WebKitWebView* main_view = nullptr;
  static platform::gtk::GtkShell* gtk_shell = nullptr;
  options.web_views.on_context = [automation](WebKitWebContext* web_context) {
    bridge->attach_context(web_context);
    if (automation) {
      platform::gtk::allow_automation(web_context, [] {
        show_main_window(*app);
        return main_view;
      });
    }
  };
  options.web_views.on_view = [automation](std::string_view label, WebKitWebView* view) {
    bridge->attach_view(label, view);
    if (label == kMainWindowLabel) main_view = view;
    // Every window is a page of the driver's session, which it closes at the end.
    if (automation) platform::gtk::close_with_driver(view, [label = std::string(label)] { gtk_shell->destroy_window(label); });
  };
  options.web_views.page_address = [](std::string_view page) { return page_address(page); };
  options.web_views.deliver_event = [](WebKitWebView* view, std::string_view event, std::string_view payload) {
    bridge->deliver_event(view, event, payload);
  };

  auto shell = platform::gtk::GtkShell::open(std::move(options));
  if (!shell) stop_start_up("Quillmarsh failed to start: " + shell.error());
  gtk_shell = shell->get();
  app = new App(**shell, std::move(context), std::move(args));
  dispatcher = new Dispatcher(app->states(), runtime(), [](std::function<void()> work) { app->shell().post(std::move(work)); });
  wire_command_handlers(*dispatcher);
  bridge = new platform::gtk::WebPageBridge(
      *app->context().frontend, app->context().config.content_security_policy,
      {[](CommandCall call) { dispatcher->answer(std::move(call)); },
       // A link the default browser cannot open stays unopened; the page
       // has nothing to show for it.
       [](const std::string& url) { (void)app->shell().opener().open_url(url); },
       app});
  (*shell)->set_close_handler(
      [](std::string_view label, platform::CloseRequest& request) { on_window_close_requested(*app, label, request); });
  if (auto main_window = (*shell)->create_window(main_window_spec(app->context().config.main_window)); !main_window)
    stop_start_up("Quillmarsh failed to start: " + main_window.error());
  if (listener) {
    listener->listen([](platform::Launch launch) {
      app->shell().post([launch = std::move(launch)] { on_second_instance(*app, launch.args, launch.working_folder); });
    });
  }
  (*shell)->run([] {
    if (auto ready = setup_app(*app); !ready) stop_start_up("Failed to setup app: " + ready.error());
  });
}

}  // namespace qm
