// A window with one text field for paste tests: prints "READY" once the field has the keyboard
// focus, then the field's whole text (one line) after every change.
#include <gtk/gtk.h>
#include <stdio.h>

static void on_changed(GtkEditable* editable, gpointer data) {
  printf("TEXT:%s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
  fflush(stdout);
}

static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer data) {
  static gboolean said = FALSE;
  if (!said) {
    said = TRUE;
    printf("READY\n");
    fflush(stdout);
  }
  return FALSE;
}

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "paste target: cannot open the display '%s'\n", g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Paste target");
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(on_focus_in), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
