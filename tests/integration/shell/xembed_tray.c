/* A stand-in XEmbed system tray for the tray tests: owns the screen's _NET_SYSTEM_TRAY_S<n>
 * selection, announces itself on the root window, and embeds each icon that asks to dock in a
 * socket of its own window.
 *
 * Prints "ready" once it owns the selection and "docked" when an icon has been embedded. Ends
 * when its standard input closes.
 */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <stdio.h>

#define SYSTEM_TRAY_REQUEST_DOCK 0

static GtkWidget *box;
static Atom opcode;

static void on_plug_added(GtkSocket *socket, gpointer data) {
  printf("docked\n");
  fflush(stdout);
}

static GdkFilterReturn on_event(GdkXEvent *xevent, GdkEvent *event, gpointer data) {
  XEvent *e = xevent;
  if (e->type != ClientMessage || e->xclient.message_type != opcode || e->xclient.data.l[1] != SYSTEM_TRAY_REQUEST_DOCK)
    return GDK_FILTER_CONTINUE;
  GtkWidget *socket = gtk_socket_new();
  gtk_widget_set_size_request(socket, 24, 24);
  gtk_box_pack_start(GTK_BOX(box), socket, FALSE, FALSE, 0);
  gtk_widget_show(socket);
  g_signal_connect(socket, "plug-added", G_CALLBACK(on_plug_added), NULL);
  gtk_socket_add_id(GTK_SOCKET(socket), (Window)e->xclient.data.l[2]);
  return GDK_FILTER_REMOVE;
}

static gboolean on_stdin(GIOChannel *ch, GIOCondition cond, gpointer data) {
  gchar *line = NULL;
  if (g_io_channel_read_line(ch, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "xembed tray");
  gtk_window_set_default_size(GTK_WINDOW(win), 120, 30);
  box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_widget_show_all(win);

  GdkWindow *gw = gtk_widget_get_window(win);
  Display *dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window self = GDK_WINDOW_XID(gw);
  const Window root = DefaultRootWindow(dpy);
  char name[64];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(dpy));
  const Atom selection = XInternAtom(dpy, name, False);
  opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  gdk_window_add_filter(gw, on_event, NULL);

  const guint32 now = gdk_x11_get_server_time(gw);
  XSetSelectionOwner(dpy, selection, self, now);
  if (XGetSelectionOwner(dpy, selection) != self) {
    printf("error: the system tray selection is taken\n");
    return 1;
  }
  XClientMessageEvent manager = {0};
  manager.type = ClientMessage;
  manager.window = root;
  manager.message_type = XInternAtom(dpy, "MANAGER", False);
  manager.format = 32;
  manager.data.l[0] = now;
  manager.data.l[1] = selection;
  manager.data.l[2] = self;
  XSendEvent(dpy, root, False, StructureNotifyMask, (XEvent *)&manager);
  XFlush(dpy);

  GIOChannel *in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, NULL);
  printf("ready\n");
  fflush(stdout);
  gtk_main();
  return 0;
}
