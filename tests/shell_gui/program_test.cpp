// The real program on the private desktop: its windows, the tray item on
// the session bus, when it shows its window at start, second launches and
// callback addresses.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop_support.hpp"
// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A StatusNotifier host as a desktop panel would run one: it owns the
// watcher's name and records the items that register.
class FakeTrayHost {
 public:
  FakeTrayHost() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"xml(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      </interface></node>)xml",
                                                       nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          static_cast<FakeTrayHost*>(data)->items_.push_back(service ? service : sender);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer) -> GVariant* {
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          [](GDBusConnection*, const char*, gpointer data) {
                                            static_cast<FakeTrayHost*>(data)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
    wait_until([&] { return owned_; });
  }
  ~FakeTrayHost() {
    g_bus_unown_name(owner_);
    g_object_unref(bus_);
  }

  // The first item that registers (its bus name), once it has.
  std::optional<std::string> item(std::chrono::milliseconds limit = kEventLimit) {
    wait_until([&] { return !items_.empty(); }, limit);
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

  GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
                 GVariant* parameters) {
    return g_dbus_connection_call_sync(bus_, service.c_str(), path, interface, method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  // The labels (or "-" for separators) and ids of the item's menu.
  std::vector<std::pair<std::string, int>> menu(const std::string& service) {
    std::vector<std::pair<std::string, int>> items;
    GVariant* reply = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
      int id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* properties = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      const char* type = nullptr;
      g_variant_lookup(properties, "label", "&s", &label);
      g_variant_lookup(properties, "type", "&s", &type);
      items.emplace_back(type && std::string(type) == "separator" ? "-" : (label ? label : ""), id);
    }
    return items;
  }

  void click_menu_item(const std::string& service, int id) {
    call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<std::string> items_;
};

// The main window of `program` once it is on the screen.
std::optional<Window> wait_for_main_window(XQuery& x, Program& program, std::chrono::milliseconds limit = kEventLimit) {
  std::optional<Window> window;
  wait_until(
      [&] {
        window = x.client(program.pid(), "Quillmarsh");
        return window && x.viewable(*window);
      },
      limit);
  return window && x.viewable(*window) ? window : std::nullopt;
}

bool main_window_shown(XQuery& x, Program& program) {
  auto window = x.client(program.pid(), "Quillmarsh");
  return window && x.viewable(*window);
}

// Set-up has run once the tray item answers: both happen on the main thread.
void wait_until_set_up(FakeTrayHost& host, const std::string& item) {
  GVariant* reply = host.call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

// The same where no tray host runs: the item is on the bus all the same.
bool wait_until_set_up(Program& program) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string item = fmt::format("org.kde.StatusNotifierItem-{}-1", program.pid());
  const bool answered = wait_until(
      [&] {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
      });
  g_object_unref(bus);
  return answered;
}

void finish_setup(const ProgramHome& home) { write_file(home.data() / "settings.json", R"({"onboarded": true})"); }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Program, FirstStartShowsTheMainWindowCentred) {
  ProgramHome home;
  XQuery x;
  Program program(home, {});
  const auto window = wait_for_main_window(x, program);
  ASSERT_TRUE(window);
  fmt::print("start to main window mapped: {} ms\n",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - program.started())
                 .count());
  const auto g = x.geometry(*window);
  EXPECT_EQ(std::pair(g.width, g.height), std::pair(860, 640));
  // Centred: the window's middle is the screen's, give or take the frame
  // the window manager adds above it.
  const auto frame = x.property(*window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  ASSERT_EQ(frame.size(), 4u);
  const int screen_w = DisplayWidth(x.display(), 0), screen_h = DisplayHeight(x.display(), 0);
  EXPECT_NEAR(g.x + g.width / 2.0, screen_w / 2.0, frame[0] + frame[1] + 1.0);
  EXPECT_NEAR(g.y + g.height / 2.0, screen_h / 2.0, frame[2] + frame[3] + 1.0);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.display(), *window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(std::pair(hints.min_width, hints.min_height), std::pair(680, 480));
  // The pill exists but is not shown.
  EXPECT_FALSE(x.client(program.pid(), "Quillmarsh pill"));
}

// All the program writes is in its own folders: the web views keep no site
// data under the desktop's data and cache homes (WebKit's default folders
// there are named after the program).
TEST(Program, WebViewsWriteNothingOutsideOurFolders) {
  ProgramHome home;
  XQuery x;
  Program program(home, {});
  ASSERT_TRUE(wait_for_main_window(x, program));
  std::this_thread::sleep_for(1s);  // WebKit's network process opens its stores after the first load
  std::vector<std::string> written;
  for (const auto& folder : {home.xdg_data(), home.xdg_cache()}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      // The graphics driver's shader cache is shared by every program.
      if (entry.path().filename() != "mesa_shader_cache") written.push_back(entry.path().string());
    }
  }
  EXPECT_THAT(written, ::testing::IsEmpty());
}

// Once set up, the program waits in the tray; where no tray runs, a start
// by hand shows the window, since nothing else would show that it runs.
// The login start stays out of sight either way.
TEST(Program, AfterTheSetupAStartByHandShowsTheWindowOnlyWhereNoTrayRuns) {
  ProgramHome home;
  finish_setup(home);
  XQuery x;
  {
    Program at_login(home, {"--autostart"});
    ASSERT_TRUE(wait_until_set_up(at_login));
    EXPECT_FALSE(main_window_shown(x, at_login));
  }
  {
    Program by_hand(home, {});
    EXPECT_TRUE(wait_for_main_window(x, by_hand));
  }
  FakeTrayHost host;
  Program beside_a_tray(home, {});
  const auto item = host.item();
  ASSERT_TRUE(item);
  wait_until_set_up(host, *item);
  EXPECT_FALSE(main_window_shown(x, beside_a_tray));
}

// The program started with --autostart beside a tray host, once set up.
class InTray : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto registered = host.item();
    ASSERT_TRUE(registered);
    item = *registered;
    wait_until_set_up(host, item);
    ASSERT_FALSE(main_window_shown(x, program)) << "--autostart starts in the tray";
  }

  FakeTrayHost host;
  ProgramHome home;
  XQuery x;
  Program program{home, {"--autostart"}};
  std::string item;
};

TEST_F(InTray, TrayActivatesClosingHidesAndQuitEndsWithZero) {
  EXPECT_TRUE(wait_until([&] { return read_file(home.log()).find("[tray] a tray shows the icon") != std::string::npos; }))
      << "the pages are told that the icon shows";

  host.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  const auto window = wait_for_main_window(x, program);
  ASSERT_TRUE(window);
  EXPECT_TRUE(wait_until([&] { return x.active_window() == window; })) << "the main window takes the focus";

  const auto menu = host.menu(item);
  std::vector<std::string> labels;
  for (const auto& [label, id] : menu) labels.push_back(label);
  EXPECT_THAT(labels, ElementsAre("Open Quillmarsh", "Show setup again\u2026", "-", "Quit"));

  x.request_close(*window);
  EXPECT_TRUE(wait_until([&] { return !x.viewable(*window); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(program.running()) << "closing the main window only hides it";

  host.click_menu_item(item, menu.back().second);
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(InTray, SecondLaunchShowsTheRunningInstanceAndHandsOverCallbacks) {
  Program& first = program;

  // (How fast a second launch ends is measured by scripts/measure-shell;
  // the limits here only leave room for a busy machine.)
  Program second(home, {});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_TRUE(wait_for_main_window(x, first));

  // Callback addresses reach the running instance; other arguments do not.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"https://example.com/auth-callback?code=x"},
        std::vector<std::string>{"quillmarsh://auth-callback?code=x", "--autostart"},
        std::vector<std::string>{"quillmarsh://auth-callback?code=secret-code"}}) {
    Program launch(home, args);
    EXPECT_EQ(launch.wait_exit(), 0);
  }
  EXPECT_TRUE(wait_until([&] { return count(read_file(home.log()), "completing a sign-in") == 1; }));
  std::this_thread::sleep_for(300ms);
  const std::string log = read_file(home.log());
  EXPECT_EQ(count(log, "completing a sign-in"), 1u);
  EXPECT_EQ(log.find("secret-code"), std::string::npos);
  EXPECT_EQ(count(read_file(home.log()), "starting"), 1u) << "no second instance started";
}

// A launch while a copy is ending is run by that copy (when it came before
// the end began) or starts the next copy once the ending one has let go of
// its locks: none is lost, none is refused. The end lasts 1.5 s here (an
// exit wait, as a slow keyring makes it), and launches come every 150 ms
// from before the Quit until after the end.
TEST(Program, ALaunchWhileACopyIsEndingIsRunOrStartsTheNextCopy) {
  ProgramHome home;
  const std::vector<std::string> slow_end{"QUILLMARSH_TEST_SLOW_EXIT_MS=1500"};
  const auto log = [&] { return read_file(home.log()); };
  Program first(home, {"--autostart"}, slow_end);
  ASSERT_TRUE(wait_until_set_up(first));

  std::vector<std::unique_ptr<Program>> launches;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    wait_until([&] { return std::chrono::steady_clock::now() >= start + i * 150ms; });
    if (i == 3) ::kill(first.pid(), SIGTERM);  // Quit, as the session's end asks for it
    launches.push_back(std::make_unique<Program>(home, std::vector<std::string>{}, slow_end));
  }
  EXPECT_EQ(first.wait_exit(), 0);

  // Settled: every launch has ended but the one that became the next copy,
  // and each that ended was run, by the first copy or the next.
  std::size_t ended = 0, still_running = 0;
  std::vector<int> codes;
  const bool settled = wait_until([&] {
    ended = still_running = 0;
    codes.clear();
    for (auto& launch : launches) {
      if (launch->running()) {
        ++still_running;
      } else {
        ++ended;
        codes.push_back(*launch->wait_exit(0ms));
      }
    }
    return still_running == 1 && count(log(), "starting") == 2 &&
           count(log(), "[instance] a later launch was handed over") == ended;
  });
  EXPECT_TRUE(settled) << ended << " launches ended, " << still_running << " run; the log:\n" << log();
  EXPECT_THAT(codes, ::testing::Each(0));
}

// Two copies on one data folder would each save their stores whole; a
// second login or another machine on the same home has its own runtime
// folder, so the data folder holds a lock of its own.
TEST(Program, ASecondCopyOnTheSameDataFolderRefusesWithoutWritingAnything) {
  ProgramHome home;
  const std::string vocabulary =
      R"({"version": 1, "entries": [{"id": "000102030405060708090a0b0c0d0e0f", "text": "Quillmarsh", "added": 1}]})";
  write_file(home.data() / "vocabulary.json", vocabulary);
  const auto set_up_copies = [&] { return count(read_file(home.log()), "starting"); };
  auto first = std::make_unique<Program>(home, std::vector<std::string>{});
  // Its log is open once set-up runs, long after it locked the data folder.
  ASSERT_TRUE(wait_until([&] { return set_up_copies() == 1; }));

  const auto other_runtime = home.root / "other-runtime";
  std::filesystem::create_directories(other_runtime);
  ::chmod(other_runtime.c_str(), 0700);
  const std::vector<std::string> elsewhere{"XDG_RUNTIME_DIR=" + other_runtime.string()};
  const auto error_file = home.root / "second.err";
  Program second(home, {}, elsewhere, program_path(), error_file);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(read_file(error_file), "Another copy of Quillmarsh is using the data folder " + home.data().string() +
                                       "; this one is not starting.\n");
  EXPECT_EQ(read_file(home.data() / "vocabulary.json"), vocabulary);
  EXPECT_EQ(set_up_copies(), 1u) << "the second copy wrote nothing to the log";

  // Once the first copy has ended, however it ended, the data folder is free.
  first.reset();
  Program third(home, {}, elsewhere);
  EXPECT_TRUE(wait_until([&] { return set_up_copies() == 2; }));
}

// In the desktop's layout the log and the model live in the state folder,
// apart from the data folder: two copies on two data folders but one state
// folder would write one log.
TEST(Program, TwoCopiesNeverShareTheFolderOfTheLogAndTheModel) {
  ProgramHome home;
  const auto state_folder = home.root / "xdg-state/com.quillmarsh.windows";
  const auto log = state_folder / "logs/quillmarsh.log";
  const std::vector<std::string> desktop_layout{"QUILLMARSH_DATA_DIR", "XDG_STATE_HOME=" + (home.root / "xdg-state").string()};
  const auto set_up_copies = [&] { return count(read_file(log), "starting"); };
  Program first(home, {}, desktop_layout);
  ASSERT_TRUE(wait_until([&] { return set_up_copies() == 1; }));

  const auto other_runtime = home.root / "other-runtime";
  std::filesystem::create_directories(other_runtime);
  ::chmod(other_runtime.c_str(), 0700);
  std::vector<std::string> other_data_folder = desktop_layout;
  other_data_folder.push_back("XDG_RUNTIME_DIR=" + other_runtime.string());
  other_data_folder.push_back("XDG_DATA_HOME=" + (home.root / "other-xdg-data").string());
  const auto error_file = home.root / "second.err";
  Program second(home, {}, other_data_folder, program_path(), error_file);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(read_file(error_file), "Another copy of Quillmarsh is using the log and model folder " +
                                       state_folder.string() + "; this one is not starting.\n");
  EXPECT_EQ(set_up_copies(), 1u) << "the second copy wrote nothing to the log";
  EXPECT_TRUE(std::filesystem::exists(home.root / "other-xdg-data/com.quillmarsh.windows/instance.lock"));
}

TEST(Program, WithoutAStatusNotifierHostTheIconSitsInTheXEmbedTray) {
  ProgramHome home;
  XQuery x;
  // trayer: a freedesktop system tray (XEmbed), with no StatusNotifier host.
  pid_t tray_pid = -1;
  const char* tray_argv[] = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                             "--height", "32", nullptr};
  ASSERT_EQ(::posix_spawnp(&tray_pid, "trayer", nullptr, nullptr, const_cast<char**>(tray_argv), environ), 0);
  struct StopTray {
    pid_t pid;
    void operator()() {
      if (pid < 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~StopTray() { (*this)(); }
  } stop_tray{tray_pid};
  const Atom selection = XInternAtom(x.display(), "_NET_SYSTEM_TRAY_S0", False);
  ASSERT_TRUE(wait_until([&] { return XGetSelectionOwner(x.display(), selection) != None; }));

  // Started by hand once set up: the XEmbed tray counts as a tray.
  finish_setup(home);
  Program program(home, {});
  std::optional<Window> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = embedded_tray_icon(x, x.root())).has_value(); }));
  EXPECT_FALSE(main_window_shown(x, program));

  // A left click on the icon opens the main window.
  ASSERT_TRUE(wait_until([&] { return x.viewable(*icon) && x.geometry(*icon).width > 1; }));
  const auto g = x.geometry(*icon);
  XTestFakeMotionEvent(x.display(), 0, g.x + g.width / 2, g.y + g.height / 2, CurrentTime);
  XTestFakeButtonEvent(x.display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x.display(), 1, False, CurrentTime);
  XFlush(x.display());
  EXPECT_TRUE(wait_for_main_window(x, program));

  // The program knows when the tray shows its icon, and when the tray goes.
  const auto logged = [&](const char* line) { return read_file(home.log()).find(line) != std::string::npos; };
  EXPECT_TRUE(logged("[tray] a tray shows the icon"));
  stop_tray();
  EXPECT_TRUE(wait_until([&] { return logged("[tray] no tray shows the icon"); }));
}

}  // namespace
}  // namespace qm::test
