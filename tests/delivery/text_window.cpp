// A small GTK text window for desktop tests: it takes the keyboard focus and
// writes its whole text to a file after every change.
//
//   qm_text_window <title> <output file>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string output_path;

void save_text(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  const std::string temporary = output_path + ".tmp";
  if (FILE* f = std::fopen(temporary.c_str(), "wb")) {
    std::fwrite(text, 1, std::char_traits<char>::length(text), f);
    std::fclose(f);
    std::rename(temporary.c_str(), output_path.c_str());
  }
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  output_path = argv[2];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(save_text), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  save_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), nullptr);
  gtk_main();
  return 0;
}
