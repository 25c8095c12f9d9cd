// A drag source for the window tests, as a file manager is one: a small window at a given place whose
// content, dragged with the first button, offers the URIs of its command line as text/uri-list (and,
// for a link, as text/plain). Driven by the test's pointer through the X server, it drops through XDND.
//
//   drag_source X Y URI...      prints "ready" once shown, "sent" each time the target takes the data,
//                               "failed" when the drop was refused, and "end" when the drag is over
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void say(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 0) {
    std::vector<gchar*> uris;
    for (auto& u : g_uris) uris.push_back(u.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
  } else {
    gtk_selection_data_set_text(data, g_uris.front().c_str(), -1);
  }
  say("sent");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: drag_source X Y URI...\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) g_uris.emplace_back(argv[i]);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 160, 60);
  gtk_window_move(GTK_WINDOW(win), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(win), box);

  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0},
                              {const_cast<gchar*>("text/plain"), 0, 1}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, G_N_ELEMENTS(targets), GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     say("end");
                     gtk_main_quit();
                   }), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) -> gboolean {
                     say("failed");
                     return FALSE;
                   }), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("ready");
                     return FALSE;
                   }), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Never outlives a test that stopped driving it.
  g_timeout_add_seconds(120, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
