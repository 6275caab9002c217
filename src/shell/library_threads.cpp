#include "shell/library_threads.h"

#include <gio/gio.h>

#include "common/thread.h"

namespace voxlane::shell {

void prepare_gdbus_thread() {
  GError* error = nullptr;
  // Kept for the life of the process, as the filter is.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return;
  }
  g_dbus_connection_add_filter(
      bus,
      [](GDBusConnection*, GDBusMessage* message, gboolean, gpointer) -> GDBusMessage* {
        threads::prepare_library_thread();
        return message;
      },
      nullptr, nullptr);
}

}  // namespace voxlane::shell
