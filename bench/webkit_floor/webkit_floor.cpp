// The least any WebKitGTK program takes on this machine: one window, one web
// view with the rendering settings Quillmarsh uses, one tiny page, nothing
// else. It prints, in ms of the real-time clock, when main() starts, when
// the window is mapped and when the page has loaded; scripts/measure-webkit-floor
// compares those instants with the launch and reads the memory of its
// processes, the floor under Quillmarsh's own start-up and memory figures.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void stamp(const char* what) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::fprintf(stderr, "%s %.1f\n", what, static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  stamp("main");
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "WebKit floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) stamp("loaded");
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     stamp("mapped");
                     return FALSE;
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>Hello</p>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}
