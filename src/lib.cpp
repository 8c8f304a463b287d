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
#include <stdexcept>
#include <thread>

#include "accounts.hpp"
#include "app_identity.hpp"
#include "audio.hpp"
#include "command_handlers.hpp"
#include "delivery.hpp"
#include "dictation.hpp"
#include "dispatcher.hpp"
#include "files.hpp"
#include "finishing.hpp"
#include "history.hpp"
#include "hotkey.hpp"
#include "frontend.hpp"
#include "history.hpp"
#include "installation.hpp"
#include "json.hpp"
#include "log.hpp"
#include "model_download.hpp"
#include "platform/credentials.hpp"
#include "platform/desktop_entry.hpp"
#include "page_bridge.hpp"
#include "platform/linux/automation.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/web_page_bridge.hpp"
#include "platform/single_instance.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "sign_in.hpp"
#include "snippets.hpp"
#include "stats.hpp"
#include "styles.hpp"
#include "text.hpp"
#include "threads.hpp"
#include "tray.hpp"
#include "updater.hpp"
#include "updates.hpp"
#include "vault.hpp"
#include "vocabulary.hpp"
#include "windows.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// A launch that finds a lock held waits for its holder this much longer
// than a copy may take to end (the system's teardown of the process).
constexpr auto kEndMargin = 4s;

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

// The pill as the dictation controller shows it.
class AppPill final : public PillWindow {
 public:
  explicit AppPill(App& app) : app_(app) {}
  void show_pill(std::uint64_t dictation_id) override { qm::show_pill(app_, dictation_id); }
  void hide_pill(std::uint64_t dictation_id) override { qm::hide_pill(app_, dictation_id); }

 private:
  App& app_;
};

// The shared object of finishing, the improve jobs and the replacements,
// with the desktop that text goes into. When the program quits, a typing
// under way stops and a paste is waited for (bounded), so that the user's
// clipboard and keyboard are back.
std::shared_ptr<DeliveryContext> make_delivery_context(App& app, std::shared_ptr<Text> text,
                                                       std::shared_ptr<Snippets> snippets,
                                                       std::shared_ptr<History> history, std::shared_ptr<Stats> stats,
                                                       std::shared_ptr<RecordingStore> recordings,
                                                       std::shared_ptr<AccessTokenSource> accounts) {
  // The display connections are made on the blocking pool; the first
  // insertion waits for them.
  auto desktop = open_desktop_in_background(app.desktop().delivery_desktop);
  auto client = make_improve_client();
  if (!client) {
    log_message("[improve] dictations are not improved: " + client.error());
    client = ImproveClient();
  }
  app.shell().add_exit_wait(
      [desktop](std::chrono::steady_clock::time_point deadline) { end_delivery(*desktop, deadline); });
  // The context keeps its desktop for as long as it lives.
  return std::shared_ptr<DeliveryContext>(
      new DeliveryContext{app.shell(), *desktop, runtime(), std::move(text), std::move(snippets),
                          std::move(history), std::move(stats), std::move(recordings), std::move(accounts),
                          std::move(*client)},
      [desktop](DeliveryContext* context) { delete context; });
}

std::string working_folder() {
  std::error_code ec;
  const fs::path folder = fs::current_path(ec);
  return ec ? std::string() : folder.string();
}

// What taking the folders' locks had to say (a file of the user's moved
// aside): on standard error at once, in the log once it is open.
std::vector<std::string>& lock_notes() {
  static std::vector<std::string> notes;
  return notes;
}

// Takes `folder`'s lock for this copy, into `held`, waiting within
// `patience` for a copy that is ending. False when this copy must not
// start; standard error then says why (the log is not open).
bool lock_folder_for_this_copy(const fs::path& folder, std::string_view what, const platform::Patience& patience,
                               FileDescriptor& held) {
  std::vector<std::string> said;
  auto claim = platform::lock_data_folder(folder, &said, patience);
  for (std::string& note : said) {
    fmt::print(stderr, "{}\n", escape_log_text(note));
    lock_notes().push_back(std::move(note));
  }
  if (claim && std::holds_alternative<FileDescriptor>(*claim)) {
    held = std::move(std::get<FileDescriptor>(*claim));
    return true;
  }
  if (!claim) {
    fmt::print(stderr, "[instance] could not lock the {} {}: {}; not starting\n", what, folder.string(),
               escape_log_text(claim.error()));
  } else {
    fmt::print(stderr, "Another copy of Quillmarsh is using the {} {}; this one is not starting.\n", what,
               folder.string());
  }
  return false;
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
  log_message("[instance] a later launch was handed over");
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
  for (const std::string& note : std::exchange(lock_notes(), {})) write_log_line(note);
  // The first snapshot loads settings.json; the hook watches its key from
  // the first keystroke on.
  set_dictation_key(settings_snapshot().key);

  if (auto tray = build_tray(app); !tray) return tray;
  if (auto pill = create_pill_window(app); !pill) return pill;

  // The sign-in state. The saved session is read in the background: a
  // locked or slow keyring must not hold up the windows and the key.
  // A session issued by another service than this copy's is neither read
  // nor touched: the records are this service's only.
  AuthConfig auth_config = load_auth_config();
  auto credential_store = app.desktop().credential_store(credential_service(auth_config));
  const auto sign_out_marker = sign_out_marker_path(data_folder_path(), auth_config);
  auto accounts = make_auth_client(
      std::move(auth_config), std::move(credential_store),
      [&app](const Notice& notice) { app.shell().emit("account", notice_json(notice)); },
      {.sign_out_marker = sign_out_marker});
  if (!accounts) stop_start_up(accounts.error());
  restore_saved_session_in_background(*accounts, runtime());
  // A keyring that is merely slow gets the time of the exit to take the
  // last changes; what it has not taken then could not have been saved.
  app.shell().add_exit_wait(
      [accounts = *accounts](std::chrono::steady_clock::time_point deadline) { accounts->finish_storing(deadline); });
  app.states().manage(*accounts);
  // A callback address is looked at once the state is known, in the order
  // they came. Each completes on the blocking pool: its exchange may wait 15 s.
  app.set_sign_in_completion([accounts = *accounts](App& handle, std::string url) {
    accounts->when_known([&handle, accounts, url = std::move(url)]() mutable {
      runtime().spawn_blocking([&handle, accounts, url = std::move(url)] {
        complete_sign_in_from_callback(*accounts, url,
                                       [&handle] { handle.shell().post([&handle] { show_main_window(handle); }); });
      });
    });
  });
  app.deep_links().set_listener([&app](std::string payload) { on_deep_link_urls(app, payload); });
  if (auto url = app.deep_links().deep_link_of(app.args())) {
    if (auto text = normalised_url(*url)) handle_auth_callback_url(app, *text);
  }
  renew_sign_in_loop(*accounts, runtime());

  platform::Shell& shell = app.shell();
  auto vocabulary = load_vocabulary();
  app.states().manage(vocabulary);

  auto resources = app.desktop().resource_folder();
  auto text = new_text_state(shell, vocabulary, resources ? std::optional(*resources) : std::nullopt);
  app.states().manage(text);
  // Finding the runtime library is a few file checks; loading it and the
  // model runs in the background.
  make_model_folders_private(punctuation_model_folder());
  ensure_punctuation_model(text);

  auto snippets = load_snippets();
  app.states().manage(snippets);

  auto history = load_history(history_file_path());
  prune_history(*history, settings_snapshot().history_days, platform::unix_seconds(history->clock()));
  app.states().manage(history);

  auto stats = load_stats();
  app.states().manage(stats);

  // The recordings store: removed history entries take their recordings
  // along, both sweeps run now, and finishing keeps recordings in it.
  auto vault = set_up_vault(*history);
  app.states().manage(vault);

  auto delivery = make_delivery_context(app, text, snippets, history, stats, vault, *accounts);

  std::shared_ptr<EventSink> events(std::shared_ptr<void>(), &shell);
  DictationServices services = default_dictation_services(events, *accounts, std::make_shared<AppPill>(app),
                                                          dictation_vocabulary(vocabulary),
                                                          make_dictation_finishing(delivery));
  services.start_microphone = [events, host = app.desktop().audio_host()](MicEventConsumer consumer) {
    MicrophoneSetup setup = default_microphone_setup(events);
    setup.host = host;
    auto started = start_microphone_thread(std::move(setup), std::move(consumer));
    if (!started) throw std::runtime_error(started.error());
    return *started;
  };
  auto dictations = create_dictation_controller(std::move(services));
  app.states().manage(dictations);

  start_hotkey_threads(
      events, [dictations](KeyEventKind kind, std::uint64_t at_ms) { handle_key_event(*dictations, kind, at_ms); },
      app.desktop().input_hooks(), [dictations] { on_keyboard_taken(*dictations); });
  // The exit ends the process without exit handlers.
  app.shell().add_exit_wait([](std::chrono::steady_clock::time_point) { restore_hotkey_desktop(); });
  if (app.desktop().session_lock) {
    app.desktop().session_lock()->start(
        [dictations](bool locked) { on_session_lock_changed(*dictations, locked); });
  }

  // The background update check: a minute from now, then every six hours.
  update_check_loop(app);

  const auto launched_with = [&app](std::string_view argument) {
    return std::ranges::find(app.args(), argument) != app.args().end();
  };
  // The setup shows the window, unless the login started the program; so
  // does the program an update started. A start by hand where no tray runs
  // shows it too: nothing else would show that the program runs.
  const bool by_hand = !launched_with(kAutostartArgument);
  if (launched_with(kShowWindowArgument) ||
      (by_hand && (!settings_snapshot().onboarded || !app.shell().tray_host_present())))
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
  // Holds the lock and the socket until the process ends. A copy that is
  // ending gives launches back: they wait for its locks.
  static std::unique_ptr<platform::InstanceListener> listener;
  const platform::Patience patience(platform::gtk::longest_exit() + kEndMargin);
  if (auto folder = platform::instance_folder()) {
    auto claim = platform::claim_single_instance(*folder, kAppIdentifier, {args, working_folder()}, patience);
    if (!claim) {
      // Two instances saving the same stores would damage them.
      std::fprintf(stderr, "[instance] %s; not starting\n", claim.error().c_str());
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
  // One copy per data folder, also beside an instance of another runtime
  // folder: each copy saves its stores whole, so the last writer would win.
  // The same for the folder of the log and the model, which in the desktop's
  // layout lies apart from the data folder. A copy that is refused here has
  // written nothing (the log is not open).
  static FileDescriptor data_folder_lock, state_folder_lock;
  const DataFolders folders = configured_data_folders();
  const std::filesystem::path state_folder = folders.models.parent_path();
  if (!lock_folder_for_this_copy(folders.data, "data folder", patience, data_folder_lock) ||
      (state_folder != folders.data &&
       !lock_folder_for_this_copy(state_folder, "log and model folder", patience, state_folder_lock)))
    return 1;
  // 2. Deep links: the facility lives in the application handle and takes
  //    its scheme from the configuration.
  // 3. The opener. 4. Starting with the session, with the launch argument.
  platform::gtk::GtkShellOptions options;
  // The end's first step: launches from then on go to the next copy.
  options.on_exit = [] { listener->stop(); };
  options.opener = platform::make_gio_opener();
  options.autostart =
      platform::make_xdg_autostart(platform::autostart_folder(), program_path(args[0]), std::string(kAutostartArgument));
  // 5. The updater: the feed beside the model server and the built-in key.
  //    An update starts the installed program in place of this one and
  //    hands it the instance lock; the new program shows its window, from
  //    which the user asked for the update.
  register_updater(installed_program_updater([] {
    std::vector<int> locks{listener->lock_descriptor(), data_folder_lock.get()};
    if (state_folder_lock.valid()) locks.push_back(state_folder_lock.get());
    return locks;
  }));
  runtime().spawn_blocking([] { remove_update_leftovers(kRunningProgram); });

  AppContext context = build_context_on_large_stack([] { return build_app_context(embedded_frontend()); });
  options.window_icon = context.default_window_icon;
  // Test build only: WebKitWebDriver may drive the main window.
  static const std::unique_ptr<platform::gtk::Automation> automation = platform::gtk::automation_for_launch(args);
  if (automation) options.automated_window = std::string(kMainWindowLabel);

  // The page bridge and the command dispatcher, installed into the shell's
  // web views: our pages from our own scheme, their calls to the
  // dispatcher, the core's events to them. All live until the process ends.
  static App* app = nullptr;
  static Dispatcher* dispatcher = nullptr;
  static platform::gtk::WebPageBridge* bridge = nullptr;
  static WebKitWebView* main_view = nullptr;
  static platform::gtk::GtkShell* gtk_shell = nullptr;
  options.web_views.on_context = [](WebKitWebContext* web_context) {
    bridge->attach_context(web_context);
    if (automation) {
      automation->allow(
          web_context,
          [] {
            show_main_window(*app);
            return main_view;
          },
          // The next test's launch must not hand over to a finished session.
          [] { app->shell().post([] { app->shell().exit(0); }); });
    }
  };
  options.web_views.on_view = [](std::string_view label, WebKitWebView* view) {
    bridge->attach_view(label, view);
    if (label == kMainWindowLabel) main_view = view;
    // Every window is a page of the driver's session, which it closes at the end.
    if (automation) automation->close_with_driver(view, [label = std::string(label)] { gtk_shell->destroy_window(label); });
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
  listener->listen([](platform::Launch launch) { on_second_instance(*app, launch.args, launch.working_folder); },
                   [](std::function<void()> work) { app->shell().post(std::move(work)); });
  (*shell)->run([] {
    if (auto ready = setup_app(*app); !ready) stop_start_up("Failed to setup app: " + ready.error());
  });
}

}  // namespace qm
