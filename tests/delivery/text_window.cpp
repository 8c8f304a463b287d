// A small GTK text window for desktop tests: it takes the keyboard focus,
// writes its whole text to a file after every change, and takes back the
// last typed character or paste on Ctrl+Z (GTK 3's text view has no undo of
// its own), a shortcut matched as GTK programs match theirs: also on the
// key that gives z in another group of the keyboard map. With a key delay it
// stands for a busy program: each key press keeps it computing that long.
// With "no-ping" it does not take the window manager's ping, as xterm does
// not.
//
//   qm_text_window <title> <output file> [<key delay in ms> [no-ping]]
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string output_path;
std::vector<std::string> undo_steps;
std::chrono::milliseconds key_delay{0};

std::string whole_text(GtkTextBuffer* buffer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

// Every user action (a typed character, a paste) is one undo step.
void remember(GtkTextBuffer* buffer, gpointer) { undo_steps.push_back(whole_text(buffer)); }

gboolean undo(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer view) {
  if (!undo_steps.empty()) {
    const std::string previous = undo_steps.back();
    undo_steps.pop_back();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, previous.data(), static_cast<gint>(previous.size()));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_place_cursor(buffer, &end);
  }
  return TRUE;
}

gboolean hold_up(GtkWidget*, GdkEvent*, gpointer) {
  const auto until = std::chrono::steady_clock::now() + key_delay;
  while (std::chrono::steady_clock::now() < until) {
  }
  return FALSE;
}

// The window's protocols without the ping.
void take_no_pings(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
  Atom protocols[] = {XInternAtom(display, "WM_DELETE_WINDOW", False), XInternAtom(display, "WM_TAKE_FOCUS", False)};
  XSetWMProtocols(display, GDK_WINDOW_XID(gdk_window), protocols, 2);
  XSync(display, False);
}

void save_text(GtkTextBuffer* buffer, gpointer) {
  const std::string text = whole_text(buffer);
  const std::string temporary = output_path + ".tmp";
  if (FILE* f = std::fopen(temporary.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(temporary.c_str(), output_path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return 2;
  output_path = argv[2];
  if (argc >= 4) key_delay = std::chrono::milliseconds(std::stoul(argv[3]));
  const bool no_ping = argc == 5 && std::string_view(argv[4]) == "no-ping";
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(save_text), nullptr);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "begin-user-action", G_CALLBACK(remember), nullptr);
  GtkAccelGroup* shortcuts = gtk_accel_group_new();
  gtk_accel_group_connect(shortcuts, GDK_KEY_z, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(undo), view, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(window), shortcuts);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (key_delay.count() > 0) g_signal_connect(window, "key-press-event", G_CALLBACK(hold_up), nullptr);
  gtk_widget_show_all(window);
  if (no_ping) take_no_pings(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  save_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), nullptr);
  gtk_main();
  return 0;
}
