/* A stand-in StatusNotifierWatcher for the tray test: owns org.kde.StatusNotifierWatcher on the
 * session bus, records the item that registers, and reads and clicks its menu over
 * com.canonical.dbusmenu on request.
 *
 * Prints "ready" once the name is owned and "item BUS PATH" when an item registers. Reads
 * commands on standard input, one a line, and answers one line each:
 *   layout         -> "layout ID:LABEL|ID:LABEL|..." (separators as ID:-)
 *   click LABEL    -> "clicked ID" or "error ..."
 *   title          -> "title TEXT"
 */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* GDBus checks incoming calls against this XML, so on_call and on_get see only the methods and
   properties declared here. */
static const char *introspection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static GDBusConnection *bus;
/* Both stay NULL until an item registers and are always replaced together; a later registration
   takes over from the earlier one. Handlers and commands all run on the main loop, so no lock is
   needed. */
static char *item_bus, *item_path;

/* Ends the line and flushes it, because stdout to a pipe is block-buffered and a reader waiting
   for the answer would otherwise hang. */
static void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

static void on_call(GDBusConnection *c, const char *sender, const char *path, const char *iface, const char *method,
                    GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char *service;
    g_variant_get(params, "(&s)", &service);
    g_free(item_bus);
    g_free(item_path);
    /* An item may register with an object path or a bus name. "/a/b" sent by ":1.7" gives bus
       ":1.7" and path "/a/b"; "org.x" gives bus "org.x" and the default path. The strings are
       copied before the reply because `service` points into `params`, which goes with the
       invocation. */
    item_bus = g_strdup(service[0] == '/' ? sender : service);
    item_path = g_strdup(service[0] == '/' ? service : "/StatusNotifierItem");
    g_dbus_method_invocation_return_value(inv, NULL);
    g_dbus_connection_emit_signal(c, NULL, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item_bus), NULL);
    say("item %s %s", item_bus, item_path);
    return;
  }
  /* RegisterStatusNotifierHost gets an empty reply and changes nothing. */
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant *on_get(GDBusConnection *c, const char *sender, const char *path, const char *iface, const char *prop,
                        GError **err, gpointer data) {
  /* Always true, so an item finds a host present although none has registered. */
  if (strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (strcmp(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  /* What remains is RegisteredStatusNotifierItems: an empty array before the first registration,
     then one bus name. */
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  if (item_bus) g_variant_builder_add(&b, "s", item_bus);
  return g_variant_builder_end(&b);
}

/* Asks the registered item for one property, blocking for up to 5 s. The caller owns the unboxed
   value; on failure the error line is already printed and NULL comes back. */
static GVariant *item_property(const char *name) {
  GError *err = NULL;
  GVariant *r = g_dbus_connection_call_sync(bus, item_bus, item_path, "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                            G_VARIANT_TYPE("(v)"), 0, 5000, NULL, &err);
  if (!r) {
    say("error %s", err->message);
    g_error_free(err);
    return NULL;
  }
  GVariant *v;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

/* Fills `out` with "ID:LABEL|..." and returns the id whose label is `want` (or -1). */
static int read_layout(GString *out, const char *want) {
  GVariant *menu = item_property("Menu");
  /* -2 means an error line has been printed, so the caller must stay silent to keep to one answer
     per command. */
  if (!menu) return -2;
  const char *menu_path = g_variant_get_string(menu, NULL);
  GError *err = NULL;
  const char *none[] = {NULL};
  /* Parent 0 is the menu's root, depth -1 asks for the whole tree and the empty name list for all
     properties. `menu_path` points into `menu`, which is therefore released only after the call. */
  GVariant *r = g_dbus_connection_call_sync(bus, item_bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii^as)", 0, -1, none), NULL, 0, 5000, NULL, &err);
  g_variant_unref(menu);
  if (!r) {
    say("error %s", err->message);
    g_error_free(err);
    return -2;
  }
  guint revision;
  GVariant *root;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  gint32 root_id;
  GVariant *root_props, *children;
  g_variant_get(root, "(i@a{sv}@av)", &root_id, &root_props, &children);
  int found = -1;
  /* Only the root's direct children are walked; entries of submenus are neither listed nor found. */
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant *boxed = g_variant_get_child_value(children, i);
    GVariant *child = g_variant_get_variant(boxed);
    gint32 id;
    GVariant *props, *sub;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
    /* A lookup leaves its variable alone when the key is missing, so these defaults stand and an
       entry without "visible" counts as shown. The strings point into `props` and are valid until
       it is released. */
    const char *label = NULL, *type = NULL;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) {
      if (out->len) g_string_append_c(out, '|');
      /* Entries 1 "Show", 2 a separator and 3 "Quit" give "1:Show|2:-|3:Quit". */
      g_string_append_printf(out, "%d:%s", id, type && strcmp(type, "separator") == 0 ? "-" : (label ? label : ""));
      /* The label must match exactly; among duplicates the last one wins. */
      if (want && label && strcmp(label, want) == 0) found = id;
    }
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(root_props);
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return found;
}

/* Handles one command line per wake-up; lines still in the channel's buffer wake the watch again. */
static gboolean on_stdin(GIOChannel *ch, GIOCondition cond, gpointer data) {
  char *line = NULL;
  gsize len = 0;
  /* End of input stops the program, so it ends when its parent closes the pipe. */
  if (g_io_channel_read_line(ch, &line, &len, NULL, NULL) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(data);
    return G_SOURCE_REMOVE;
  }
  g_strchomp(line);
  /* Before a registration every command gets this answer, even an unknown one. */
  if (!item_bus) {
    say("error no item");
  } else if (strcmp(line, "layout") == 0) {
    GString *out = g_string_new(NULL);
    if (read_layout(out, NULL) != -2) say("layout %s", out->str);
    g_string_free(out, TRUE);
  } else if (strncmp(line, "click ", 6) == 0) {
    GString *out = g_string_new(NULL);
    /* The layout is read afresh for its id; the text is thrown away. */
    int id = read_layout(out, line + 6);
    g_string_free(out, TRUE);
    if (id >= 0) {
      GError *err = NULL;
      GVariant *r = g_dbus_connection_call_sync(
          bus, item_bus, g_variant_get_string(item_property("Menu"), NULL), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), (guint32)g_get_monotonic_time()), NULL, 0,
          5000, NULL, &err);
      /* A reply means the item took the event, not that the action behind the entry has finished. */
      if (r) {
        g_variant_unref(r);
        say("clicked %d", id);
      } else {
        say("error %s", err->message);
        g_error_free(err);
      }
    } else if (id == -1) {
      say("error no item labelled %s", line + 6);
    }
  } else if (strcmp(line, "title") == 0) {
    GVariant *v = item_property("Title");
    if (v) {
      say("title %s", g_variant_get_string(v, NULL));
      g_variant_unref(v);
    }
  } else {
    say("error unknown command %s", line);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

static void on_name(GDBusConnection *c, const char *name, gpointer data) { say("ready"); }
/* Also called when the name cannot be had in the first place, for example because another watcher
   owns it. */
static void on_name_lost(GDBusConnection *c, const char *name, gpointer data) {
  say("error cannot own %s", name);
  g_main_loop_quit(data);
}

int main(void) {
  GError *err = NULL;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &err);
  if (!bus) {
    say("error %s", err->message);
    return 1;
  }
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};
  /* Registered before the name is requested, so whoever sees the name appear finds the object in
     place. */
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, NULL, NULL, NULL);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_name,
                               on_name_lost, loop, NULL);
  GIOChannel *in = g_io_channel_unix_new(0);
  /* G_IO_HUP wakes on_stdin when the other end closes, even with nothing left to read. */
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
