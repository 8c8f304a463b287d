/*
 * Runs a fake D-Bus service on a thread of its own. The constructor starts run(), which connects
 * either to the session bus or to a given address, registers each object's interfaces from its
 * introspection XML, and requests the well-known name. Meanwhile the constructor waits up to ten
 * seconds for that name to be acquired or for setup to fail. Incoming method calls and property
 * reads pass through static GLib callbacks to the Methods and Properties functions. Signal
 * emission and shutdown post their work onto the service's private main context through on_thread.
 * FakeScreenSaver wraps one such service that answers GetActive and emits ActiveChanged.
 */
#pragma once
// Desktop services on a D-Bus bus, as tests need them: a screen saver on the
// session bus (org.freedesktop.ScreenSaver or org.gnome.ScreenSaver, with
// GetActive and ActiveChanged) and logind on a bus of the test's own. Each
// runs on a thread with a GLib main context of its own, so it answers while
// the test waits or sleeps.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class FakeBusService {
 public:
  struct Object {
    std::string path;
    std::string introspection;  // one <node> with the object's interfaces
  };
  // Answers a method call (interface, method, parameters) with a reply tuple.
  using Methods = std::function<GVariant*(const std::string&, const std::string&, GVariant*)>;
  // Gives a property's value (interface, property).
  using Properties = std::function<GVariant*(const std::string&, const std::string&)>;

  // `bus_address` empty: the session bus.
  FakeBusService(std::string bus_address, std::string name, std::vector<Object> objects, Methods methods,
                 Properties properties = {})
      : address_(std::move(bus_address)),
        name_(std::move(name)),
        objects_(std::move(objects)),
        methods_(std::move(methods)),
        properties_(std::move(properties)) {
    // The thread is started in the constructor body rather than the initializer list. By then
    // every member that run() reads, including context_, has been constructed.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // After ten seconds the constructor returns even if neither outcome arrived; owned() then
    // reports false.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return owned_ || failed_; });
  }
  ~FakeBusService() {
    // Releasing the name and setting stopping_ both run as a job on the service thread.
    // Dispatching that job wakes the blocking iteration in run(), which then sees stopping_ and
    // leaves its loop.
    on_thread([this] {
      if (owner_ != 0) g_bus_unown_name(owner_);
      stopping_ = true;
    });
    thread_.join();
    // The context is unreferenced only after join, when run() has already popped it.
    g_main_context_unref(context_);
  }
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }

  // Emits a signal of the object at `path`; `parameters` is a floating tuple.
  void emit(const std::string& path, const std::string& interface, const std::string& signal, GVariant* parameters) {
    // Sinking the floating reference keeps the variant alive until the job runs on the other
    // thread. Because it is no longer floating, emit_signal does not consume it, and the job's
    // unref balances the sink.
    g_variant_ref_sink(parameters);
    on_thread([this, path, interface, signal, parameters] {
      g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), interface.c_str(), signal.c_str(), parameters,
                                    nullptr);
      // Flushes so the signal has left the connection before the job returns.
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_variant_unref(parameters);
    });
  }

 private:
  // The function is copied to the heap because it outlives this call. g_main_context_invoke_full
  // runs it on the thread that owns context_, and the destroy callback deletes it after it has
  // run.
  void on_thread(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Returning G_SOURCE_REMOVE makes each job run exactly once.
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void run() {
    // Making context_ the thread default sends this connection's name-owning and method-call
    // callbacks to this thread's loop instead of GLib's global default context.
    g_main_context_push_thread_default(context_);
    // An empty address shares the session bus. Any other address opens a private connection,
    // flagged as an authenticating client and a message-bus connection so that it registers with
    // the bus and can own names.
    bus_ = address_.empty()
               ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
               : g_dbus_connection_new_for_address_sync(
                     address_.c_str(),
                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                     nullptr, nullptr, nullptr);
    bool registered = bus_ != nullptr;
    // A single static vtable serves every instance; the `this` passed as user data tells them
    // apart. The set-property slot is null, so properties can only be read.
    static const GDBusInterfaceVTable vtable{&FakeBusService::on_method, &FakeBusService::on_get_property, nullptr,
                                             {}};
    for (const Object& object : objects_) {
      // With no connection, or with XML that fails to parse, setup stops and is reported as
      // failed. Objects registered before that point stay registered.
      GDBusNodeInfo* node = registered ? g_dbus_node_info_new_for_xml(object.introspection.c_str(), nullptr) : nullptr;
      if (!node) {
        registered = false;
        break;
      }
      for (GDBusInterfaceInfo** interface = node->interfaces; *interface; ++interface)
        g_dbus_connection_register_object(bus_, object.path.c_str(), *interface, &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
    }
    // Claiming the name is asynchronous; on_acquired or on_lost reports the result later through
    // owned_ and failed_.
    if (registered) {
      owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                            &FakeBusService::on_acquired, &FakeBusService::on_lost, this, nullptr);
    } else {
      std::lock_guard lock(mutex_);
      failed_ = true;
      changed_.notify_all();
    }
    while (!stopping_) g_main_context_iteration(context_, TRUE);
    // Sends any queued outgoing messages before the connection is dropped.
    if (bus_) {
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
  }

  static void on_method(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeBusService*>(data);
    // A null reply from methods_ becomes a D-Bus Failed error, so a Methods function can refuse
    // any call it does not know.
    if (GVariant* reply = self->methods_(interface, method, parameters))
      g_dbus_method_invocation_return_value(invocation, reply);
    else
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not here");
  }
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char* interface,
                                   const char* property, GError**, gpointer data) {
    auto* self = static_cast<FakeBusService*>(data);
    // When no Properties function was given, every property read returns null.
    return self->properties_ ? self->properties_(interface, property) : nullptr;
  }
  static void on_acquired(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<FakeBusService*>(data);
    std::lock_guard lock(self->mutex_);
    self->owned_ = true;
    self->changed_.notify_all();
  }
  // Also runs when the name cannot be acquired at all. Setting failed_ lets the constructor stop
  // waiting in that case too.
  static void on_lost(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<FakeBusService*>(data);
    std::lock_guard lock(self->mutex_);
    self->owned_ = false;
    self->failed_ = true;
    self->changed_.notify_all();
  }

  std::string address_;
  std::string name_;
  std::vector<Object> objects_;
  Methods methods_;
  Properties properties_;
  // Each instance owns its own context; it is created with the object and released in the
  // destructor.
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // owned_ and failed_ are guarded by mutex_ and announced through changed_.
  bool owned_ = false;
  bool failed_ = false;
  std::thread thread_;
};

// A desktop's screen saver, inactive until told otherwise.
class FakeScreenSaver {
 public:
  // Members are initialised in declaration order and service_ comes last, so path_ and active_
  // already exist when the service starts taking calls. For example, "org.gnome.ScreenSaver" is
  // served at "/org/gnome/ScreenSaver".
  explicit FakeScreenSaver(std::string name = "org.freedesktop.ScreenSaver", bool active = false)
      : name_(name), path_(object_path(name)), active_(active),
        service_("", name, {{path_, introspection(name)}}, [this](const std::string&, const std::string& method,
                                                                  GVariant*) -> GVariant* {
          // Any method other than GetActive returns null, which the service turns into a Failed
          // error.
          if (method != "GetActive") return nullptr;
          ++asked_;
          return g_variant_new("(b)", active_.load() ? TRUE : FALSE);
        }) {}

  bool owned() { return service_.owned(); }
  // How often GetActive was asked.
  int asked() const { return asked_.load(); }
  // Turns the screen saver on or off, with the signal that says so.
  void set_active(bool active) {
    // The value is stored before the signal goes out, so a GetActive call made after the signal
    // already sees the new state.
    active_ = active;
    service_.emit(path_, name_, "ActiveChanged", g_variant_new("(b)", active ? TRUE : FALSE));
  }

 private:
  static std::string object_path(const std::string& name) {
    std::string path = "/" + name;
    for (char& c : path)
      if (c == '.') c = '/';
    return path;
  }
  // The interface takes the same name as the bus name, as both screen saver services use.
  static std::string introspection(const std::string& name) {
    return "<node><interface name='" + name +
           "'><method name='GetActive'><arg type='b' direction='out'/></method>"
           "<signal name='ActiveChanged'><arg type='b'/></signal></interface></node>";
  }

  std::string name_;
  std::string path_;
  std::atomic<bool> active_;
  std::atomic<int> asked_{0};
  // Declared last, so it is destroyed first. Its thread has therefore stopped before the fields
  // its callback reads are gone.
  FakeBusService service_;
};

}  // namespace qm::test
