/*
 * Shows the program's tray icon and menu in whichever kind of tray is there. When a StatusNotifier
 * watcher is on the session bus, the icon goes out as a StatusNotifierItem with a dbusmenu menu.
 * When no watcher or host shows it, a GTK XEmbed status icon stands in. Bus callbacks keep
 * registered_ and host_ up to date, and follow_hosts decides from them which icon is visible and
 * tells the program through on_shown when visibility changes. Clicks and menu choices from either
 * path reach the same TraySpec callbacks. tray_host_present asks once, synchronously, whether any
 * tray exists at all.
 */
#include "platform/linux/tray_icon.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log.hpp"
#include "platform/linux/pixbuf.hpp"

namespace qm::platform::gtk {
namespace {

// Object paths and bus name of the StatusNotifier protocol; the watcher name is also the interface
// name in the calls and signal subscription below.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Introspection data for the exported item; export_item registers its first interface, and
// on_get_property and on_method answer the properties and methods declared here.
constexpr const char* kItemInterfaceXml = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/><signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/><signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
</node>)xml";

// The answer to Get IsStatusNotifierHostRegistered. A watcher that cannot
// say is taken at its word that it shows the icon.
bool host_registered(GVariant* reply) {
  // A null reply comes from a failed or timed-out call.
  if (!reply) return true;
  bool host = true;
  GVariant* value = nullptr;
  // Properties.Get wraps the value in a variant; anything but a boolean leaves host true.
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
  g_variant_unref(value);
  // Consumes the reply, so callers hand over ownership of the call result.
  g_variant_unref(reply);
  return host;
}

// Arguments for org.freedesktop.DBus.Properties.Get: interface name, then property name; the
// floating variant is consumed by the call it is passed to.
GVariant* host_registered_request() { return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"); }

// An empty a(iiay), used for the overlay, attention and tooltip pixmaps, which this item never
// sets.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// One (width, height, ARGB bytes) entry per image, in the order spec_.icon lists them.
GVariant* pixmaps(const std::vector<Image>& images) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const Image& image : images) {
    // argb is a local vector; g_variant_new_fixed_array copies its bytes, so the variant outlives
    // it.
    const auto argb = argb32_network_order(image);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // @ay inserts the ready-made byte variant; width and height are cast to the 32-bit ints the
    // signature needs.
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
                          bytes);
  }
  return g_variant_builder_end(&builder);
}

class LinuxTrayIcon final : public TrayIcon {
 public:
  // The popup menu is built first, so either icon path can open it from its first callback;
  // without a session bus only the XEmbed path is used.
  explicit LinuxTrayIcon(TraySpec spec) : spec_(std::move(spec)) {
    build_popup_menu();
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      log_message(fmt::format("[tray] no session bus ({}); using the XEmbed tray", error ? error->message : "?"));
      g_clear_error(&error);
      // registered_ and host_ are still false here, so this shows the XEmbed icon.
      follow_hosts();
      return;
    }
    // Item and menu are exported before the watcher name is watched, so a watcher found at once
    // can query them when on_watcher_appeared registers the item.
    export_item();
    export_menu();
    // The host decides which icon shows: a StatusNotifier host when one
    // appears, the XEmbed icon while none is there.
    host_signals_ = g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*, gpointer data) {
          const std::string_view name(signal);
          if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
            static_cast<LinuxTrayIcon*>(data)->ask_for_host();
        },
        this, nullptr);
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &LinuxTrayIcon::on_watcher_appeared,
                                               &LinuxTrayIcon::on_watcher_vanished, this, nullptr);
  }

  ~LinuxTrayIcon() override {
    // Every id is zero unless it was set up, so the no-bus path skips all bus calls; signals and
    // watches go first so no callback reaches a half-destroyed object.
    if (host_signals_) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (registration_id_) g_dbus_connection_unregister_object(bus_, registration_id_);
    if (menu_server_) g_object_unref(menu_server_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_) g_object_unref(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (popup_menu_) gtk_widget_destroy(popup_menu_);
    if (bus_) g_object_unref(bus_);
  }

 private:
  void build_popup_menu() {
    popup_menu_ = gtk_menu_new();
    // Sinks the floating reference: the menu has no parent widget, so this object owns it.
    g_object_ref_sink(popup_menu_);
    for (const TrayMenuItem& item : spec_.menu) {
      GtkWidget* widget = item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.separator()) {
        // The item's id rides on the widget and is freed with it, so one captureless callback
        // serves every entry.
        g_object_set_data_full(G_OBJECT(widget), "qm-item-id", g_strdup(item.id.c_str()), g_free);
        // The unary + turns the captureless lambda into a plain function pointer that G_CALLBACK
        // accepts.
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                           auto* self = static_cast<LinuxTrayIcon*>(data);
                           self->menu_event(static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "qm-item-id")));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(popup_menu_), widget);
    }
    gtk_widget_show_all(popup_menu_);
  }

  void menu_event(const char* id) {
    // An entry without an id and an unset callback are both ignored.
    if (spec_.on_menu_event && id) spec_.on_menu_event(id);
  }

  void icon_event(TrayIconEvent event) {
    if (spec_.on_icon_event) spec_.on_icon_event(event);
  }

  // No triggering event is passed, since this is reached both from the bus ContextMenu method and
  // from the XEmbed popup-menu signal.
  void popup() { gtk_menu_popup_at_pointer(GTK_MENU(popup_menu_), nullptr); }

  // --- StatusNotifierItem ---
  void export_item() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemInterfaceXml, &error);
    // Static because GDBus keeps this pointer while the object stays registered; set_property is
    // null as every property is read-only.
    static const GDBusInterfaceVTable vtable{&LinuxTrayIcon::on_method, &LinuxTrayIcon::on_get_property, nullptr, {}};
    registration_id_ =
        g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!registration_id_) {
      log_message(fmt::format("[tray] could not export the tray item: {}", error ? error->message : "?"));
      g_clear_error(&error);
    }
    // With process id 4242 the name is org.kde.StatusNotifierItem-4242-1.
    const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    // Owned without callbacks; registration with the watcher sends the connection's unique name
    // instead.
    owner_id_ = g_bus_own_name_on_connection(bus_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                             nullptr, nullptr);
  }

  void export_menu() {
    // Served at kMenuPath, the path the Menu property reports.
    menu_server_ = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const TrayMenuItem& item : spec_.menu) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      if (item.separator()) {
        // Separators get no id and no handler, so activating one does nothing.
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
        g_object_set_data_full(G_OBJECT(entry), "qm-item-id", g_strdup(item.id.c_str()), g_free);
        // Same id-on-object scheme as the GTK menu, so both menus report choices through
        // menu_event.
        g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* activated, guint, gpointer data) {
                           static_cast<LinuxTrayIcon*>(data)->menu_event(
                               static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "qm-item-id")));
                         }),
                         this);
      }
      dbusmenu_menuitem_child_append(root, entry);
      // The root holds its own reference to the child, so this one is dropped; the server likewise
      // keeps root.
      g_object_unref(entry);
    }
    dbusmenu_server_set_root(menu_server_, root);
    g_object_unref(root);
  }

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<LinuxTrayIcon*>(data);
    // Answered at once with no value, as none of the methods returns one; Scroll and unknown
    // methods are answered and otherwise ignored.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name(method);
    if (name == "Activate") {
      // A primary activation is reported as a left-button release.
      self->icon_event({TrayIconEvent::Kind::click, MouseButton::left, ButtonState::up});
    } else if (name == "SecondaryActivate") {
      // A secondary activation is reported as a middle-button release.
      self->icon_event({TrayIconEvent::Kind::click, MouseButton::middle, ButtonState::up});
    } else if (name == "ContextMenu") {
      self->popup();
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                   GError**, gpointer data) {
    auto* self = static_cast<LinuxTrayIcon*>(data);
    const std::string_view name(property);
    // Each value is a floating variant that GDBus consumes.
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->spec_.id.c_str());
    if (name == "Title") return g_variant_new_string(self->spec_.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // Rebuilt from spec_.icon on every Get.
    if (name == "IconPixmap") return pixmaps(self->spec_.icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->spec_.tooltip.c_str(), "");
    // True asks the host to open the menu on a primary click rather than send Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(self->spec_.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names: the pixmaps carry the icon
  }

  static void on_watcher_appeared(GDBusConnection* bus, const char*, const char*, gpointer data) {
    auto* self = static_cast<LinuxTrayIcon*>(data);
    // Registers under the connection's unique name, which the watcher pairs with kItemPath to
    // reach the item; the answer arrives in on_registered.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &LinuxTrayIcon::on_registered, self);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<LinuxTrayIcon*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      log_message(fmt::format("[tray] the StatusNotifier host refused the icon: {}", error ? error->message : "?"));
      g_clear_error(&error);
      // registered_ stays false, so follow_hosts keeps or brings up the XEmbed icon.
      self->follow_hosts();
      return;
    }
    g_variant_unref(reply);
    self->registered_ = true;
    // Being registered does not mean the icon shows: whether a host is there is asked next.
    self->ask_for_host();
  }

  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<LinuxTrayIcon*>(data);
    // Both are reset, so the XEmbed icon returns until a new watcher accepts the item and reports
    // a host.
    self->registered_ = false;
    self->host_ = false;
    self->follow_hosts();
  }

  // A watcher may run with no host to show its items (a panel that has
  // gone): it says whether one is there.
  void ask_for_host() {
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", host_registered_request(),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<LinuxTrayIcon*>(data);
          // No error out-parameter, so a failed Get is not logged; its null reply counts as a host
          // by host_registered's rule.
          self->host_ = host_registered(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          self->follow_hosts();
        },
        this);
  }

  // The XEmbed icon stands in while no StatusNotifier host shows ours; the
  // program is told whenever either comes into view or goes.
  void follow_hosts() {
    // For example, registered_ true but host_ false (the panel has gone) still gives the XEmbed
    // icon.
    const bool status_notifier = registered_ && host_;
    if (status_notifier) hide_xembed_icon();
    else show_xembed_icon();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool embedded = status_icon_ && gtk_status_icon_get_visible(status_icon_) &&
                          gtk_status_icon_is_embedded(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    const bool shown = status_notifier || embedded;
    // on_shown fires only on a change, starting from shown_ false, so an initial not-shown is
    // never reported.
    if (shown == shown_) return;
    shown_ = shown;
    if (spec_.on_shown) spec_.on_shown(shown);
  }

  // --- XEmbed (GtkStatusIcon is the only XEmbed tray client GTK 3 has) ---
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  void show_xembed_icon() {
    // Made once and reused; hiding it only clears its visibility.
    if (!status_icon_) {
      if (spec_.icon.empty()) {
        status_icon_ = gtk_status_icon_new();
      } else {
        // Uses the last image in spec_.icon; the local pixbuf reference is dropped once the status
        // icon holds its own.
        GdkPixbuf* pixbuf = pixbuf_from(spec_.icon.back());
        status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
      }
      gtk_status_icon_set_tooltip_text(status_icon_, spec_.tooltip.c_str());
      gtk_status_icon_set_title(status_icon_, spec_.tooltip.c_str());
      // A click on the XEmbed icon is reported like a bus Activate: left-button release.
      g_signal_connect(status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                         static_cast<LinuxTrayIcon*>(data)->icon_event(
                             {TrayIconEvent::Kind::click, MouseButton::left, ButtonState::up});
                       }),
                       this);
      g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                         static_cast<LinuxTrayIcon*>(data)->popup();
                       }),
                       this);
      // A tray that takes the icon in, or goes away.
      g_signal_connect_swapped(status_icon_, "notify::embedded", G_CALLBACK(+[](gpointer data) {
                                 // Swapped so that `this` arrives as the lambda's only argument.
                                 static_cast<LinuxTrayIcon*>(data)->follow_hosts();
                               }),
                               this);
    }
    gtk_status_icon_set_visible(status_icon_, TRUE);
  }

  void hide_xembed_icon() {
    // Kept rather than destroyed, so its handlers stay connected for the next show.
    if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  TraySpec spec_;
  GtkWidget* popup_menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Zero means not set up; the destructor relies on this.
  guint registration_id_ = 0, owner_id_ = 0, watch_id_ = 0, host_signals_ = 0;
  bool registered_ = false;  // with the StatusNotifier watcher now there
  bool host_ = false;        // the watcher has a host that shows items
  bool shown_ = false;       // as the program was last told
  DbusmenuServer* menu_server_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
};

}  // namespace

// Reorders each RGBA pixel to A, R, G, B bytes, so 10 20 30 255 becomes 255 10 20 30; a trailing
// partial pixel is dropped.
std::vector<std::uint8_t> argb32_network_order(const Image& image) {
  std::vector<std::uint8_t> out;
  out.reserve(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4)
    out.insert(out.end(), {image.rgba[i + 3], image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]});
  return out;
}

bool tray_host_present() {
  // Asked at start, on the main thread: a bus or watcher that hangs holds
  // up the start for a moment only.
  constexpr int kAnswerLimitMs = 500;
  // A shared connection with a reference added, released below.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr,
        nullptr);
    gboolean watcher = FALSE;
    if (owned) {
      // Stays FALSE when the call failed or timed out.
      g_variant_get(owned, "(b)", &watcher);
      g_variant_unref(owned);
    }
    // The host is asked only when the watcher name has an owner; a failed Get counts as a host.
    const bool host = watcher && host_registered(g_dbus_connection_call_sync(
                                     bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                     host_registered_request(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                     kAnswerLimitMs, nullptr, nullptr));
    g_object_unref(bus);
    if (host) return true;
  }
  // The freedesktop system tray: an owner of the screen's tray selection.
  GdkDisplay* display = gdk_display_get_default();
  // Without an X11 display there is no XEmbed tray selection to look for.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  // For screen 0 this is _NET_SYSTEM_TRAY_S0; a set owner means a tray is running.
  const std::string selection =
      fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                            gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray_icon(TraySpec spec) {
  // Always succeeds: with no bus the icon itself falls back to XEmbed.
  return std::make_unique<LinuxTrayIcon>(std::move(spec));
}

}  // namespace qm::platform::gtk
