// The session's lock state from D-Bus, on a thread with a GLib main context
// of its own: logind's LockedHint of this session (system bus), set by the
// desktop's locker, and the screen savers' Active state (session bus). Each
// is read once and then followed by its signals. The session is locked
// while any of them says so.
#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>

#include "log.hpp"
#include "platform/session_lock.hpp"
#include "platform/linux/glib_error.hpp"
#include "threads.hpp"

namespace qm::platform {
namespace {

// Turns three separate sources into one boolean for the caller: start() hands a shared owner of
// the watch to a detached thread, whose run() subscribes, reads each source once, reports, then
// dispatches callbacks forever. Each callback writes only its own slot of state (locked_hint_, or
// the one entry of saver_active_ its SaverWatch points at) and then calls report(), which ORs the
// slots together. changed_ is therefore only ever called from the watch's thread, and only when
// the combined value differs from the last one passed.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";

struct ScreenSaver {
  const char* name;
  const char* path;
  const char* interface;
};
constexpr std::array<ScreenSaver, 2> kScreenSavers{{
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
}};

// The first boolean of a reply or signal body "(b)" or "(v)" holding one.
std::optional<bool> boolean_in(GVariant* tuple) {
  if (!tuple || !g_variant_is_of_type(tuple, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(tuple) < 1)
    return std::nullopt;
  GVariant* value = g_variant_get_child_value(tuple, 0);
  // Unwrapping here lets one function read a Properties.Get reply "(v)" as well as a GetActive
  // reply or ActiveChanged body "(b)". The outer reference is dropped before `value` is replaced,
  // so each child taken is released exactly once. A "(s)" body gives nullopt.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<bool> result;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) result = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  return result;
}

// start() must be called on an object owned by a std::shared_ptr, as the factory at the end makes
// it, because shared_from_this is what keeps the watch alive for its thread.
class DbusSessionLockWatch final : public SessionLockWatch, public std::enable_shared_from_this<DbusSessionLockWatch> {
 public:
  void start(std::function<void(bool locked)> changed) override {
    changed_ = std::move(changed);
    // The thread's copy of `self` is never released, since run() never returns. That is what keeps
    // the raw `this` and `&saver_watches_[i]` pointers handed to GLib valid.
    auto self = shared_from_this();
    if (auto started = start_detached_thread("session-lock", [self] { self->run(); }); !started)
      log_message("[lock] the lock screen is not watched: " + started.error());
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    // Signals and name watches call back in the context that is the
    // thread's default when they are set up.
    g_main_context_push_thread_default(context);
    watch_logind();
    watch_screen_savers();
    // reported_ is still empty here, so this first call always passes the state read so far to
    // changed_, even when nothing is locked. Callbacks only run from the loop below, after it.
    report();
    // The loop has no exit, so the context, both connections and the object stay alive for the
    // rest of the process.
    for (;;) g_main_context_iteration(context, TRUE);
  }

  // ---- logind

  void watch_logind() {
    GError* error = nullptr;
    // On failure locked_hint_ stays false, and only the screen savers decide.
    system_bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!system_bus_) {
      log_message("[lock] the session's lock hint is not watched, no system bus: " + take_error(error));
      return;
    }
    // A restart of the system bus must not end the program (the default
    // for a shared bus connection).
    g_dbus_connection_set_exit_on_close(system_bus_, FALSE);
    auto path = session_path();
    if (!path) {
      log_message("[lock] the session's lock hint is not watched: " + path.error());
      return;
    }
    session_path_ = *path;
    // Subscribing before the first read means a change made during the read still arrives later as
    // a signal.
    g_dbus_connection_signal_subscribe(system_bus_, kLogind, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       session_path_.c_str(), kLogindSession, G_DBUS_SIGNAL_FLAGS_NONE,
                                       &DbusSessionLockWatch::on_session_properties, this, nullptr);
    read_locked_hint();
  }

  // This session's object: the one the desktop named, else the one of this
  // process.
  std::expected<std::string, std::string> session_path() {
    // An empty XDG_SESSION_ID counts as unset; the session is then looked up by this process's
    // pid.
    const char* id = std::getenv("XDG_SESSION_ID");
    const bool by_id = id != nullptr && *id != '\0';
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        system_bus_, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        by_id ? "GetSession" : "GetSessionByPID",
        by_id ? g_variant_new("(s)", id) : g_variant_new("(u)", static_cast<guint32>(::getpid())),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) return std::unexpected(take_error(error));
    const char* path = nullptr;
    // "&o" borrows the string from the reply, so it is copied before the reply is released.
    g_variant_get(reply, "(&o)", &path);
    std::string result(path);
    g_variant_unref(reply);
    return result;
  }

  void read_locked_hint() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        system_bus_, kLogind, session_path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kLogindSession, "LockedHint"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      log_message("[lock] the session's lock hint cannot be read: " + take_error(error));
      return;
    }
    // A value that is not a boolean counts as unlocked.
    locked_hint_ = boolean_in(reply).value_or(false);
    g_variant_unref(reply);
  }

  static void on_session_properties(GDBusConnection*, const char*, const char*, const char*, const char*,
                                    GVariant* parameters, gpointer data) {
    auto* self = static_cast<DbusSessionLockWatch*>(data);
    // The body is (interface, changed properties, invalidated names); any other shape is ignored.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    // A LockedHint of another type yields null here and falls through to the invalidated names.
    GVariant* hint = g_variant_lookup_value(changed, "LockedHint", G_VARIANT_TYPE_BOOLEAN);
    g_variant_unref(changed);
    if (hint) {
      self->locked_hint_ = g_variant_get_boolean(hint) != FALSE;
      g_variant_unref(hint);
    } else {
      // An invalidated property carries no value, so it is read again synchronously. If that read
      // fails, locked_hint_ keeps its old value, but report() still runs.
      GVariant* invalidated = g_variant_get_child_value(parameters, 2);
      gsize count = 0;
      // The strings stay owned by `invalidated`; only the array itself is freed.
      const gchar** names = g_variant_get_strv(invalidated, &count);
      bool named = false;
      for (gsize i = 0; i < count; ++i) named |= std::string_view(names[i]) == "LockedHint";
      g_free(names);
      g_variant_unref(invalidated);
      if (!named) return;
      self->read_locked_hint();
    }
    self->report();
  }

  // ---- screen savers

  struct SaverWatch {
    // Gives a static callback both the watch and the position of its screen saver in kScreenSavers
    // and saver_active_. The entries live in saver_watches_, which must stay in place while GLib
    // holds pointers to them.
    DbusSessionLockWatch* watch;
    std::size_t index;
  };

  void watch_screen_savers() {
    GError* error = nullptr;
    session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session_bus_) {
      log_message("[lock] the screen saver is not watched, no session bus: " + take_error(error));
      return;
    }
    for (std::size_t i = 0; i < kScreenSavers.size(); ++i) {
      saver_watches_[i] = SaverWatch{this, i};
      const ScreenSaver& saver = kScreenSavers[i];
      // Only signals whose sender, interface and path all match this screen saver reach
      // on_active_changed.
      g_dbus_connection_signal_subscribe(session_bus_, saver.name, saver.interface, "ActiveChanged", saver.path,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &DbusSessionLockWatch::on_active_changed,
                                         &saver_watches_[i], nullptr);
      // The state is read whenever a screen saver takes its name; one that
      // leaves the bus no longer holds the screen.
      g_bus_watch_name_on_connection(session_bus_, saver.name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &DbusSessionLockWatch::on_saver_appeared,
                                     &DbusSessionLockWatch::on_saver_vanished, &saver_watches_[i], nullptr);
    }
  }

  static void on_active_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                                GVariant* parameters, gpointer data) {
    auto* saver = static_cast<SaverWatch*>(data);
    if (auto active = boolean_in(parameters)) {
      // A body without a boolean is ignored and leaves the previous state.
      saver->watch->saver_active_[saver->index] = *active;
      saver->watch->report();
    }
  }

  static void on_saver_appeared(GDBusConnection* bus, const char*, const char*, gpointer data) {
    auto* saver = static_cast<SaverWatch*>(data);
    const ScreenSaver& which = kScreenSavers[saver->index];
    GError* error = nullptr;
    // This synchronous call blocks the watch's thread, and every other callback, for up to
    // kCallTimeoutMs.
    GVariant* reply = g_dbus_connection_call_sync(bus, which.name, which.path, which.interface, "GetActive", nullptr,
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    if (!reply) {
      // Its signals are still followed.
      log_message(fmt::format("[lock] {} does not say whether it is active: {}", which.name, take_error(error)));
      return;
    }
    // A reply without a boolean counts as inactive.
    saver->watch->saver_active_[saver->index] = boolean_in(reply).value_or(false);
    g_variant_unref(reply);
    saver->watch->report();
  }

  static void on_saver_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* saver = static_cast<SaverWatch*>(data);
    // GLib also calls this at start for a name nobody owns. Because report() only passes changes,
    // that call normally reaches changed_ not at all.
    saver->watch->saver_active_[saver->index] = false;
    saver->watch->report();
  }

  // ---- the state

  void report() {
    // Example: hint false and screen savers {false, true} give locked true; if reported_ already
    // holds true, changed_ is not called.
    bool locked = locked_hint_;
    for (const bool active : saver_active_) locked |= active;
    if (reported_ == locked) return;
    reported_ = locked;
    changed_(locked);
  }

  std::function<void(bool locked)> changed_;
  GDBusConnection* system_bus_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
  std::string session_path_;
  std::array<SaverWatch, kScreenSavers.size()> saver_watches_{};
  // Touched only on the watch's thread.
  bool locked_hint_ = false;
  std::array<bool, kScreenSavers.size()> saver_active_{};
  // Empty until the first report().
  std::optional<bool> reported_;
};

}  // namespace

std::shared_ptr<SessionLockWatch> make_desktop_session_lock_watch() {
  return std::make_shared<DbusSessionLockWatch>();
}

}  // namespace qm::platform
