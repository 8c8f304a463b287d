// The least any WebKitGTK program takes on this machine: one window, one web
// view with the rendering settings Quillmarsh uses, one tiny page, nothing
// else. It prints, in ms of the real-time clock, when main() starts, when
// the window is mapped and when the page has loaded; scripts/measure-webkit-floor
// compares those instants with the launch and reads the memory of its
// processes, the floor under Quillmarsh's own start-up and memory figures.
// With --animate=N the page redraws a 40 px canvas N times a second (a
// circle that moves), the floor under the pill's animating orb.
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
  const int fps = argc > 1 && g_str_has_prefix(argv[1], "--animate=") ? std::atoi(argv[1] + 10) : 0;
  gchar* page = g_strdup_printf(
      "<!doctype html><p>Hello</p><canvas id=c width=40 height=40 style='width:40px;height:40px'></canvas>"
      "<script>const fps = %d, g = document.getElementById('c').getContext('2d'); let t = 0;"
      "function frame() { t += 1 / fps; g.clearRect(0, 0, 40, 40); g.beginPath();"
      " g.arc(20 + 10 * Math.sin(t), 20 + 10 * Math.cos(t), 8, 0, 2 * Math.PI); g.fill();"
      " setTimeout(() => requestAnimationFrame(frame), 1000 / fps - 8); }"
      "if (fps > 0) requestAnimationFrame(frame);</script>",
      fps);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);
  g_free(page);
  gtk_widget_show_all(window);
  gtk_main();
}
