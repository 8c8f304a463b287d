#include "platform/linux/gtk_shell.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "json.hpp"
#include "log.hpp"
#include "platform/linux/pixbuf.hpp"
#include "platform/linux/tray_icon.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_errors.hpp"
#include "platform/linux/x11_lost_windows.hpp"
#include "platform/linux/x11_own_windows.hpp"
#include "threads.hpp"

namespace qm::platform::gtk {
namespace {

using namespace std::chrono_literals;

// Quit waits at most this long for work under way, then for the log.
constexpr auto kExitWaitLimit = 3s;
constexpr auto kLogFlushLimit = 1s;

constexpr const char* kPlaceholderMain = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quillmarsh</title>
<style>body{font-family:sans-serif;display:grid;place-items:center;height:100vh;margin:0;color:#1f3b40;background:#f4f1e8}</style>
</head><body><main><h1>Quillmarsh</h1><p>Quillmarsh is running.</p></main></body></html>)";

constexpr const char* kPlaceholderPill = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quillmarsh pill</title>
<style>html,body{margin:0;height:100%;background:transparent;overflow:hidden}
div{position:absolute;left:50%;bottom:24px;transform:translateX(-50%);padding:10px 28px;border-radius:24px;
background:#1f6f78;color:#fff;font:16px sans-serif}</style>
</head><body><div>Quillmarsh</div></body></html>)";

std::string js_string(std::string_view text) { return json::dump_compact(nlohmann::ordered_json(std::string(text))); }

void deliver_as_dom_event(WebKitWebView* view, std::string_view event, std::string_view payload_json) {
  const std::string script = fmt::format(
      "window.dispatchEvent(new CustomEvent('quillmarsh-event',{{detail:{{event:{},payload:JSON.parse({})}}}}));",
      js_string(event), js_string(payload_json));
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The shape a page asks its window to take: {"x", "y", "width", "height",
// "radius"} in page pixels; an empty rectangle leaves nothing shown.
struct ContentShape {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

std::optional<ContentShape> read_content_shape(std::string_view text) {
  const auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  ContentShape shape;
  for (auto [name, field] : {std::pair{"x", &shape.x}, {"y", &shape.y}, {"width", &shape.width},
                             {"height", &shape.height}, {"radius", &shape.radius}}) {
    const json::Value* number = value->find(name);
    const auto read = number ? json::read_f64(*number) : std::unexpected(std::string());
    if (!read || !std::isfinite(*read)) return std::nullopt;
    *field = *read;
  }
  return shape;
}

// GTK's window scale (GDK_SCALE, or the desktop's XSETTINGS): every window
// is laid out at it. On X11 every monitor has the same.
int window_scale() {
  GdkDisplay* display = gdk_display_get_default();
  return display && gdk_display_get_n_monitors(display) > 0
             ? std::max(1, gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0)))
             : 1;
}

// GTK's font DPI (from Xft.dpi or the desktop's XSETTINGS), 96 when unset.
double font_dpi() {
  int dpi = 0;  // in 1024ths
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
  return dpi > 0 ? dpi / 1024.0 : 96.0;
}

// WebKit zooms every page by the font DPI over 96 by itself, beyond the
// zoom level we set and GTK's window scale.
double font_zoom() { return font_dpi() / 96.0; }

// Cuts `window` to the rounded rectangle `shape` (page pixels at `zoom`).
void apply_content_shape(GtkWidget* window, const ContentShape& shape, double zoom) {
  const int width = gtk_widget_get_allocated_width(window), height = gtk_widget_get_allocated_height(window);
  if (width <= 0 || height <= 0) return;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  const double x = shape.x * zoom, y = shape.y * zoom, w = shape.width * zoom, h = shape.height * zoom;
  const double r = std::clamp(shape.radius * zoom, 0.0, std::min(w, h) / 2);
  if (w >= 1 && h >= 1) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  // Set on the X window itself: GDK lets an empty shape go unapplied now
  // and then, which would leave the last one shown.
  GdkWindow* native = gtk_widget_get_window(window);
  if (native && GDK_IS_X11_WINDOW(native)) {
    const int scale = gdk_window_get_scale_factor(native);
    std::vector<XRectangle> rectangles(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
    for (std::size_t i = 0; i < rectangles.size(); ++i) {
      cairo_rectangle_int_t part;
      cairo_region_get_rectangle(region, static_cast<int>(i), &part);
      rectangles[i] = XRectangle{static_cast<short>(part.x * scale), static_cast<short>(part.y * scale),
                                 static_cast<unsigned short>(part.width * scale),
                                 static_cast<unsigned short>(part.height * scale)};
    }
    XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), ShapeBounding, 0, 0,
                            rectangles.data(), static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
  }
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

// The shape the page asked for last: applied again when the window gets its
// size (it has none until first shown) or its page is zoomed.
struct ShapedWindow {
  GtkWidget* window;
  WebKitUserContentManager* manager;  // a reference of ours
  gulong handler = 0;
  std::optional<ContentShape> shape;

  ~ShapedWindow() {
    g_signal_handler_disconnect(manager, handler);
    g_object_unref(manager);
  }

  void apply() const {
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    if (shape && view)
      apply_content_shape(window, *shape, webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) * font_zoom());
  }
};

void on_content_shape(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  run_guarded([&] {
    auto* shaped = static_cast<ShapedWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto shape = read_content_shape(text ? text : "");
    g_free(text);
    if (!shape) return;
    shaped->shape = *shape;
    shaped->apply();
  });
}

void on_shaped_window_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
  run_guarded([&] { static_cast<ShapedWindow*>(data)->apply(); });
}

// Without a compositing manager nothing shows through a window, so a
// see-through window would cover what lies below its content with black.
// Its page is then offered a "contentShape" handler to tell where its
// content is, and the window is cut to that.
void follow_content_shape(GtkWidget* window, WebKitWebView* view) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  if (!webkit_user_content_manager_register_script_message_handler(manager, "contentShape")) return;
  auto* shaped = new ShapedWindow{window, WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))};
  shaped->handler =
      g_signal_connect(manager, "script-message-received::contentShape", G_CALLBACK(on_content_shape), shaped);
  g_signal_connect(window, "size-allocate", G_CALLBACK(on_shaped_window_allocated), shaped);
  // Freed with the window; no message reaches it afterwards.
  g_object_set_data_full(G_OBJECT(window), "qm-shaped-window", shaped,
                         [](gpointer data) { delete static_cast<ShapedWindow*>(data); });
}

// Our one unmanaged window is the pill: the hook thread leaves its X window
// out of what shows above the others.
void follow_pill_window(GtkWidget* window) {
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     if (GdkWindow* native = gtk_widget_get_window(widget); native && GDK_IS_X11_WINDOW(native))
                       x11::set_pill_window(gdk_x11_window_get_xid(native));
                   }), nullptr);
  g_signal_connect(window, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer) { x11::set_pill_window(0); }), nullptr);
}

// Copies the desktop's scale to `desktop` now and whenever GTK's scale or
// font DPI changes. Returns the handlers to disconnect: on the default
// screen and on GTK's settings.
std::pair<gulong, gulong> follow_desktop_scale(X11Desktop& desktop) {
  static constexpr auto copy = +[](gpointer data) {
    static_cast<X11Desktop*>(data)->set_scale(desktop_scale(window_scale(), font_dpi()));
  };
  copy(&desktop);
  // The screen's monitors change with the window scale.
  const gulong on_monitors = g_signal_connect_swapped(gdk_screen_get_default(), "monitors-changed",
                                                      G_CALLBACK(+[](gpointer data) { copy(data); }), &desktop);
  const gulong on_dpi = g_signal_connect_swapped(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                                                 G_CALLBACK(+[](gpointer data) { copy(data); }), &desktop);
  return {on_monitors, on_dpi};
}

// WebKitGTK binds no key to undo: a program that embeds it does. Ctrl+Z
// undoes and Ctrl+Shift+Z redoes in our pages' text fields as in any GTK
// program (and so the Ctrl+Z of a style rewrite takes back the dictation
// pasted there). Runs after the window's own handling, which a key reaches
// only once the page has left it alone.
gboolean on_unhandled_key(GtkWidget* window, GdkEventKey* event, gpointer) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if ((modifiers & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return FALSE;
  guint key = gdk_keyval_to_lower(event->keyval);
  if (key != GDK_KEY_z) {
    // A keyboard map without Latin letters: the key where Z sits in the
    // first group, as GTK's own shortcuts go.
    guint first_group_key = 0;
    if (gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gtk_widget_get_display(window)),
                                            event->hardware_keycode, GdkModifierType(0), 0, &first_group_key,
                                            nullptr, nullptr, nullptr))
      key = gdk_keyval_to_lower(first_group_key);
  }
  if (key != GDK_KEY_z) return FALSE;
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  if (!view || !WEBKIT_IS_WEB_VIEW(view)) return FALSE;
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), (modifiers & GDK_SHIFT_MASK)
                                                                     ? WEBKIT_EDITING_COMMAND_REDO
                                                                     : WEBKIT_EDITING_COMMAND_UNDO);
  return TRUE;
}

// An empty input shape: clicks go through to the windows below.
void ignore_mouse_on(GtkWidget* window) {
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, nothing);
  cairo_region_destroy(nothing);
}

bool contains(const Rect& rect, Point point) {
  return point.x >= rect.x && point.y >= rect.y && point.x < double(rect.x) + rect.width &&
         point.y < double(rect.y) + rect.height;
}

}  // namespace

// A window the core made. Destroyed from outside (another client can
// destroy any X window), it keeps its place and is built again, page and
// all, hidden (or at once when needed sooner).
struct WindowEntry {
  WindowSpec spec;
  GtkWidget* window = nullptr;  // none while destroyed from outside
  WebKitWebView* view = nullptr;
  bool ignores_mouse = false;
};

struct GtkShell::Impl {
  GtkShellOptions options;
  X11Desktop desktop;
  std::pair<gulong, gulong> scale_handlers;  // on the default screen and GTK's settings
  std::unique_ptr<TrayIcon> tray;
  WebKitWebContext* context = nullptr;
  WebKitSettings* view_settings = nullptr;

  // Main thread only.
  std::map<std::string, WindowEntry, std::less<>> windows;
  std::function<void(std::string_view, CloseRequest&)> close_handler;

  // Labels of the windows that exist, for any thread.
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  std::mutex exit_mutex;
  std::vector<ExitWait> exit_waits;

  // A never-mapped window of GTK's connection, for asking whether another
  // client holds the keyboard. Main thread only.
  Window grab_probe = None;

  // Whether GTK's connection holds the keyboard: a grab of a never-mapped
  // window is refused as AlreadyGrabbed only while another client holds it.
  // Asked the XInput2 way GDK grabs: the server refuses a core grab of the
  // same client's XInput2 grab as if another client held it. Asked while
  // some client holds the keyboard.
  bool gtk_holds_keyboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    if (!keyboard) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const int device = gdk_x11_device_get_id(keyboard);
    gdk_x11_display_error_trap_push(display);
    if (grab_probe == None) grab_probe = create_grab_probe_window(x);
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XIEventMask mask{device, static_cast<int>(bits.size()), bits.data()};
    const int status =
        XIGrabDevice(x, device, grab_probe, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask);
    // Should a server ever let an unmapped window grab, it is given back at once.
    if (status == GrabSuccess) XIUngrabDevice(x, device, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
    return status != AlreadyGrabbed && status != GrabFrozen;
  }

  // The same for any thread, waiting at most `limit` for the main thread.
  std::optional<bool> ask_gtk_holds_keyboard(std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> held = answer->get_future();
    post([this, answer] { answer->set_value(gtk_holds_keyboard()); });
    if (held.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return held.get();
  }

  void post(std::function<void()> work) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(work));
    if (!drain_scheduled) {
      drain_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->queue_mutex);
      batch.swap(self->queue);
      self->drain_scheduled = false;
    }
    for (auto& work : batch) run_guarded(work);
    return G_SOURCE_REMOVE;
  }

  // Runs `op` on the main thread with the window, if it still exists then;
  // one destroyed from outside is built again first.
  void with_window(std::string_view label, std::function<void(WindowEntry&)> op) {
    post([this, label = std::string(label), op = std::move(op)] {
      auto it = windows.find(label);
      if (it == windows.end()) return;
      if (!it->second.window) build(it->second, false);
      op(it->second);
    });
  }

  ~Impl() {
    if (clock_window) gdk_window_destroy(clock_window);
    g_signal_handler_disconnect(gdk_screen_get_default(), scale_handlers.first);
    g_signal_handler_disconnect(gtk_settings_get_default(), scale_handlers.second);
  }

  struct WindowContext {
    Impl* impl;
    std::string label;
  };

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* context = static_cast<WindowContext*>(data);
    CloseRequest request;
    if (context->impl->close_handler) context->impl->close_handler(context->label, request);
    if (request.prevented()) return TRUE;
    context->impl->forget_window(context->label);
    return FALSE;
  }

  // Only a window still in the table was destroyed from outside: our own
  // closing and destroying forget it first.
  static void on_destroy(GtkWidget* window, gpointer data) {
    auto* context = static_cast<WindowContext*>(data);
    auto it = context->impl->windows.find(context->label);
    if (it == context->impl->windows.end() || it->second.window != window) return;
    it->second.window = nullptr;
    it->second.view = nullptr;
    log_message(fmt::format("[window] the {} window was destroyed by another program; it is built again, hidden",
                            context->label));
    // Built again at once, not when next shown: a page loads in its own
    // time, and the events sent to it meanwhile (the pill's for the next
    // dictation) would not reach it.
    context->impl->post([impl = context->impl, label = context->label] {
      auto entry = impl->windows.find(label);
      if (entry != impl->windows.end() && !entry->second.window) impl->build(entry->second, false);
    });
  }

  static void connect_window_signal(GtkWidget* window, const char* signal, GCallback handler, Impl* impl,
                                    const std::string& label) {
    g_signal_connect_data(window, signal, handler, new WindowContext{impl, label},
                          [](gpointer data, GClosure*) { delete static_cast<WindowContext*>(data); },
                          GConnectFlags{});
  }

  // Makes the entry's window, its view and page, from its WindowSpec.
  void build(WindowEntry& entry, bool show);

  // Any view whose window is alive, to share its web process.
  WebKitWebView* live_view() const {
    for (const auto& [label, entry] : windows)
      if (entry.view) return entry.view;
    return nullptr;
  }

  void forget_window(const std::string& label) {
    windows.erase(label);
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }

  WebKitWebView* make_view(std::string_view label) {
    const gboolean automated = !options.automated_window.empty() && label == options.automated_window;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!context) {
      // Our pages keep nothing: with an ephemeral data manager WebKit writes
      // no site data or cache (by default under $XDG_DATA_HOME/quillmarsh and
      // $XDG_CACHE_HOME/quillmarsh, outside our own folders).
      context = webkit_web_context_new_ephemeral();
      // Each page is loaded once and never navigated: no caches to speak of.
      webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
      if (options.web_views.on_context) options.web_views.on_context(context);
      view_settings = webkit_settings_new_with_settings("enable-page-cache", FALSE, "enable-webgl", FALSE, nullptr);
    }
    GObject* object;
    if (WebKitWebView* related = live_view()) {
      // Related to another view: one web process serves every window.
      object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                     "settings", view_settings, "is-controlled-by-automation", automated, nullptr));
    } else {
      object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                     "settings", view_settings, "is-controlled-by-automation", automated, nullptr));
    }
    g_object_unref(content);
    return WEBKIT_WEB_VIEW(object);
  }

  // The X server's time, learnt from a property change on a window of its
  // own: never shown, so no other client goes for it. (On a window another
  // client destroyed, the change's notice would be waited for for ever.)
  GdkWindow* clock_window = nullptr;
  guint32 server_time() {
    if (!clock_window) {
      GdkWindowAttr attributes{};
      attributes.window_type = GDK_WINDOW_TEMP;
      attributes.wclass = GDK_INPUT_OUTPUT;
      attributes.width = attributes.height = 1;
      attributes.event_mask = GDK_PROPERTY_CHANGE_MASK;
      clock_window = gdk_window_new(nullptr, &attributes, 0);
    }
    return GDK_IS_X11_WINDOW(clock_window) ? gdk_x11_get_server_time(clock_window) : GDK_CURRENT_TIME;
  }

  int scale_factor(const WindowEntry& entry) const { return std::max(1, gtk_widget_get_scale_factor(entry.window)); }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  x11::set_gtk_keyboard_check([impl = impl_.get()](std::chrono::milliseconds limit) {
    return impl->ask_gtk_holds_keyboard(limit);
  });
}

GtkShell::~GtkShell() { x11::set_gtk_keyboard_check({}); }

std::chrono::milliseconds longest_exit() { return kExitWaitLimit + kLogFlushLimit; }

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::open(GtkShellOptions options) {
  // WebKit's memory-pressure monitor polls /proc every second or so in
  // every process: an idle program must not wake up for it. Two small
  // pages gain nothing from it. (Read once, before the first web view.)
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  // Accelerated compositing renders through GL, which here usually means
  // software GL: it costs the web process some 75 MB of buffers, and the
  // pill's animated orb four times the CPU. Without the DMA-BUF renderer
  // the program does not set up GL at all either (some 300 ms of start-up
  // and 20 MB). Our two small pages need none of it.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Other threads ask the desktop on connections of their own.
  XInitThreads();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open the display {}", display ? display : "(DISPLAY is not set)"));
  }
  if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display))
    x11::ignore_errors_of_lost_windows(GDK_DISPLAY_XDISPLAY(display));
  // Before other threads trap errors on connections of their own.
  x11::install_error_trap_handler();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->scale_handlers = follow_desktop_scale(impl->desktop);
  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  if (const auto slow = slow_exit_for_tests(); slow > 0ms) {
    shell->add_exit_wait([slow](std::chrono::steady_clock::time_point deadline) {
      std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + slow));
    });
  }
  return shell;
}

namespace {
gboolean quit_on_signal(gpointer shell) {
  log_message("[app] asked to stop by a signal: quitting");
  static_cast<GtkShell*>(shell)->exit(0);
  return G_SOURCE_REMOVE;
}
}  // namespace

void GtkShell::run(const std::function<void()>& on_ready) {
  // A session or service manager ends a program with SIGTERM, a terminal
  // with SIGINT (Ctrl+C) or, when it is closed, SIGHUP: each ends it as
  // Quit does, so that a typing under way stops and the keyboard is given
  // back. The handler GLib installs only wakes the main loop; the exit runs
  // there.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, &quit_on_signal, this);
  }
  on_ready();
  gtk_main();
  ::_exit(0);
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  impl_->post([impl = impl_.get(), event = std::string(event), payload = std::move(payload_json)] {
    const auto& deliver = impl->options.web_views.deliver_event;
    for (auto& [label, entry] : impl->windows) {
      if (!entry.view) continue;  // destroyed from outside: its next page starts afresh
      if (deliver) deliver(entry.view, event, payload);
      else deliver_as_dom_event(entry.view, event, payload);
    }
  });
}

void GtkShell::post(std::function<void()> work) { impl_->post(std::move(work)); }

void GtkShell::exit(int code) {
  if (impl_->options.on_exit) impl_->options.on_exit();
  const auto deadline = std::chrono::steady_clock::now() + kExitWaitLimit;
  std::vector<ExitWait> waits;
  {
    std::lock_guard lock(impl_->exit_mutex);
    waits = impl_->exit_waits;
  }
  // Each wait runs on a thread of its own, so that one which overruns the
  // deadline cannot hold the exit up.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = waits.size();
  for (ExitWait& wait : waits) {
    auto started = start_detached_thread("exit-wait", [pending, deadline, wait = std::move(wait)] {
      struct MarkDone {
        Pending& p;
        ~MarkDone() {
          std::lock_guard lock(p.mutex);
          --p.left;
          p.done.notify_all();
        }
      } mark{*pending};
      wait(deadline);
    });
    if (!started) {
      std::lock_guard lock(pending->mutex);
      --pending->left;
    }
  }
  {
    std::unique_lock lock(pending->mutex);
    pending->done.wait_until(lock, deadline, [&] { return pending->left == 0; });
  }
  flush_log(std::chrono::steady_clock::now() + kLogFlushLimit);
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads still run: static destructors must not run under them.
  ::_exit(code);
}

void GtkShell::add_exit_wait(ExitWait wait) {
  std::lock_guard lock(impl_->exit_mutex);
  impl_->exit_waits.push_back(std::move(wait));
}

std::expected<void, std::string> GtkShell::create_window(const WindowSpec& spec) {
  if (has_window(spec.label)) return std::unexpected(fmt::format("a window labelled `{}` already exists", spec.label));
  WindowEntry& entry = impl_->windows[spec.label];
  entry.spec = spec;
  {
    std::lock_guard lock(impl_->labels_mutex);
    impl_->labels.insert(spec.label);
  }
  impl_->build(entry, spec.visible);
  return {};
}

void GtkShell::Impl::build(WindowEntry& entry, bool show) {
  const WindowSpec& spec = entry.spec;
  // A window that may never be focused and has no frame is kept out of the
  // window manager's hands: a managed frame would swallow its clicks.
  const bool unmanaged = !spec.focusable && !spec.decorations;
  GtkWidget* window = gtk_window_new(unmanaged ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, spec.title.c_str());
  // GTK lays windows out at its own scale; where the desktop's scale is
  // larger (a font DPI over GTK's scale), the window grows by the rest, and
  // its page is zoomed to fill it at WebKit's own font zoom.
  const double grow = desktop.scale() / window_scale();
  const double zoom = grow / font_zoom();
  const auto zoomed = [grow](int size) { return static_cast<int>(std::lround(size * grow)); };
  gtk_window_set_default_size(w, zoomed(spec.width), zoomed(spec.height));
  if (spec.min_size) {
    GdkGeometry hints{};
    hints.min_width = zoomed(spec.min_size->first);
    hints.min_height = zoomed(spec.min_size->second);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.centred) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (!unmanaged) gtk_window_set_resizable(w, spec.resizable);
  gtk_window_set_decorated(w, spec.decorations);
  gtk_window_set_keep_above(w, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, spec.skip_taskbar);
  gtk_window_set_focus_on_map(w, spec.focused);
  gtk_window_set_accept_focus(w, spec.focusable);
  if (!options.window_icon.empty()) {
    GList* icons = nullptr;
    for (const Image& image : options.window_icon) icons = g_list_append(icons, pixbuf_from(image));
    gtk_window_set_icon_list(w, icons);
    g_list_free_full(icons, g_object_unref);
  }

  WebKitWebView* view = make_view(spec.label);
  if (zoom != 1.0) webkit_web_view_set_zoom_level(view, zoom);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    if (!gdk_screen_is_composited(screen)) follow_content_shape(window, view);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect_after(window, "key-press-event", G_CALLBACK(on_unhandled_key), nullptr);
  connect_window_signal(window, "delete-event", G_CALLBACK(&Impl::on_delete), this, spec.label);
  connect_window_signal(window, "destroy", G_CALLBACK(&Impl::on_destroy), this, spec.label);
  x11::watch_toplevel(window);
  if (unmanaged) follow_pill_window(window);
  entry.window = window;
  entry.view = view;
  if (entry.ignores_mouse) ignore_mouse_on(window);

  if (options.web_views.on_view) options.web_views.on_view(spec.label, view);
  if (options.web_views.page_address) {
    webkit_web_view_load_uri(view, options.web_views.page_address(spec.page).c_str());
  } else {
    webkit_web_view_load_html(view, unmanaged ? kPlaceholderPill : kPlaceholderMain, nullptr);
  }
  if (show) gtk_widget_show(window);
}

void GtkShell::destroy_window(std::string_view label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return;
  GtkWidget* window = it->second.window;
  impl_->forget_window(std::string(label));
  if (window) gtk_widget_destroy(window);
}

bool GtkShell::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels.contains(label);
}

void GtkShell::set_close_handler(std::function<void(std::string_view, CloseRequest&)> handler) {
  impl_->close_handler = std::move(handler);
}

void GtkShell::show_window(std::string_view label) {
  impl_->with_window(label, [](WindowEntry& e) { gtk_widget_show(e.window); });
}

void GtkShell::hide_window(std::string_view label) {
  // A window destroyed from outside is hidden already: not built for this.
  impl_->post([impl = impl_.get(), label = std::string(label)] {
    if (auto it = impl->windows.find(label); it != impl->windows.end() && it->second.window)
      gtk_widget_hide(it->second.window);
  });
}

void GtkShell::unminimize_window(std::string_view label) {
  impl_->with_window(label, [](WindowEntry& e) { gtk_window_deiconify(GTK_WINDOW(e.window)); });
}

void GtkShell::focus_window(std::string_view label) {
  impl_->with_window(label, [this](WindowEntry& e) {
    // A real time stamp: window managers refuse focus requests without one.
    gtk_window_present_with_time(GTK_WINDOW(e.window), impl_->server_time());
  });
}

void GtkShell::ignore_mouse(std::string_view label) {
  impl_->with_window(label, [](WindowEntry& e) {
    e.ignores_mouse = true;
    ignore_mouse_on(e.window);
  });
}

void GtkShell::set_window_size(std::string_view label, std::int32_t width, std::int32_t height) {
  impl_->with_window(label, [this, width, height](WindowEntry& e) {
    const int scale = impl_->scale_factor(e);
    const int logical_width = std::max(1, width / scale), logical_height = std::max(1, height / scale);
    gtk_window_resize(GTK_WINDOW(e.window), logical_width, logical_height);
    // A window of fixed size scales its page with it (a larger monitor
    // scale), WebKit's own font zoom included.
    if (!e.spec.resizable && e.spec.width > 0)
      webkit_web_view_set_zoom_level(e.view, double(logical_width) / e.spec.width / font_zoom());
  });
}

void GtkShell::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  impl_->with_window(label, [this, x, y](WindowEntry& e) {
    const int scale = impl_->scale_factor(e);
    gtk_window_move(GTK_WINDOW(e.window), x / scale, y / scale);
  });
}

void GtkShell::show_window_no_activate(std::string_view label) {
  impl_->with_window(label, [](WindowEntry& e) {
    gtk_window_set_focus_on_map(GTK_WINDOW(e.window), FALSE);
    gtk_widget_show(e.window);
    if (GdkWindow* native = gtk_widget_get_window(e.window)) gdk_window_raise(native);
  });
}

std::optional<Rect> GtkShell::foreground_window_rect() { return impl_->desktop.active_window_rect(); }

std::optional<Point> GtkShell::cursor_position() { return impl_->desktop.pointer(); }

std::optional<Monitor> GtkShell::monitor_at(Point point) {
  for (const X11Monitor& m : impl_->desktop.monitors())
    if (contains(m.area, point)) return Monitor{m.work_area, m.scale};
  return std::nullopt;
}

std::optional<Monitor> GtkShell::primary_monitor() {
  const auto monitors = impl_->desktop.monitors();
  for (const X11Monitor& m : monitors)
    if (m.primary) return Monitor{m.work_area, m.scale};
  if (!monitors.empty()) return Monitor{monitors.front().work_area, monitors.front().scale};
  return std::nullopt;
}

std::expected<void, std::string> GtkShell::create_tray(TraySpec spec) {
  auto tray = make_tray_icon(std::move(spec));
  if (!tray) return std::unexpected(tray.error());
  impl_->tray = std::move(*tray);
  return {};
}

bool GtkShell::tray_host_present() { return gtk::tray_host_present(); }

Opener& GtkShell::opener() { return *impl_->options.opener; }
Autostart& GtkShell::autostart() { return *impl_->options.autostart; }

}  // namespace qm::platform::gtk
