// The session's lock state as the desktop announces it on D-Bus: a screen
// saver on the test's session bus, and logind on a bus of the test's own
// standing in for the system bus. The watch is per process, and every test
// runs in a process of its own.
#include "platform/session_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_bus_service.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// What the watch reported, in order.
class Reports {
 public:
  void add(bool locked) {
    std::lock_guard lock(mutex_);
    reports_.push_back(locked);
    changed_.notify_all();
  }
  // The reports once there are `count` of them (or after 10 s).
  std::vector<bool> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return reports_.size() >= count; });
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> reports_;
};

// A message bus of the test's own, stopped when the test ends.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[512] = {};
    if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    ::pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

std::shared_ptr<platform::SessionLockWatch> start_watch(Reports& reports) {
  auto watch = platform::make_desktop_session_lock_watch();
  watch->start([&reports](bool locked) { reports.add(locked); });
  return watch;
}

TEST(SessionLockWatch, FollowsTheScreenSaversAsTheyComeChangeAndGo) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);  // no logind
  auto gnome = std::make_unique<test::FakeScreenSaver>("org.gnome.ScreenSaver", true);
  ASSERT_TRUE(gnome->owned());
  Reports reports;
  auto watch = start_watch(reports);
  // Unlocked until the running screen saver has answered.
  EXPECT_EQ(reports.wait_for(2), (std::vector<bool>{false, true}));
  gnome->set_active(false);
  EXPECT_EQ(reports.wait_for(3).back(), false);

  test::FakeScreenSaver freedesktop;
  ASSERT_TRUE(freedesktop.owned());
  freedesktop.set_active(true);
  EXPECT_EQ(reports.wait_for(4).back(), true);
  gnome.reset();               // an idle saver leaving changes nothing,
  freedesktop.set_active(true);  // nor does a signal that repeats the state
  freedesktop.set_active(false);
  EXPECT_EQ(reports.wait_for(5), (std::vector<bool>{false, true, false, true, false}));
}

TEST(SessionLockWatch, AScreenSaverThatLeavesTheBusNoLongerLocks) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  Reports reports;
  auto watch = start_watch(reports);
  EXPECT_EQ(reports.wait_for(1), std::vector<bool>{false});
  {
    test::FakeScreenSaver saver;
    ASSERT_TRUE(saver.owned());
    saver.set_active(true);
    EXPECT_EQ(reports.wait_for(2).back(), true);
  }
  EXPECT_EQ(reports.wait_for(3), (std::vector<bool>{false, true, false}));
}

TEST(SessionLockWatch, FollowsTheLockHintOfThisSession) {
  PrivateBus system;
  ASSERT_FALSE(system.address().empty());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().c_str(), 1);
  ::setenv("XDG_SESSION_ID", "7", 1);
  const std::string session_path = "/org/freedesktop/login1/session/_37";
  std::atomic<bool> hint{true};
  test::FakeBusService logind(
      system.address(), "org.freedesktop.login1",
      {{"/org/freedesktop/login1",
        "<node><interface name='org.freedesktop.login1.Manager'><method name='GetSession'>"
        "<arg type='s' direction='in'/><arg type='o' direction='out'/></method></interface></node>"},
       {session_path,
        "<node><interface name='org.freedesktop.login1.Session'>"
        "<property name='LockedHint' type='b' access='read'/><property name='IdleHint' type='b' access='read'/>"
        "</interface></node>"}},
      [&](const std::string&, const std::string& method, GVariant* parameters) -> GVariant* {
        const char* id = nullptr;
        g_variant_get(parameters, "(&s)", &id);
        if (method != "GetSession" || std::string(id) != "7") return nullptr;
        return g_variant_new("(o)", session_path.c_str());
      },
      [&](const std::string&, const std::string& property) -> GVariant* {
        return property == "LockedHint" ? g_variant_new_boolean(hint.load()) : g_variant_new_boolean(FALSE);
      });
  ASSERT_TRUE(logind.owned());
  const auto changed = [&](const char* text) {
    logind.emit(session_path, "org.freedesktop.DBus.Properties", "PropertiesChanged", g_variant_new_parsed(text));
  };

  Reports reports;
  auto watch = start_watch(reports);
  EXPECT_EQ(reports.wait_for(1), std::vector<bool>{true});
  hint = false;
  changed("('org.freedesktop.login1.Session', {'LockedHint': <false>}, @as [])");
  EXPECT_EQ(reports.wait_for(2).back(), false);
  changed("('org.freedesktop.login1.Session', {'IdleHint': <true>}, @as [])");  // not ours
  hint = true;  // announced only as changed, to be read again
  changed("('org.freedesktop.login1.Session', @a{sv} {}, ['LockedHint'])");
  EXPECT_EQ(reports.wait_for(3), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace qm
