#include "shell/tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <X11/Xlib.h>
// Xlib names its status type with a macro that collides with ours.
#undef Status

#include "common/files.h"
#include "common/log.h"
#include "shell/services.h"

namespace voxlane::shell {

namespace {

constexpr const char* kTarget = "voxlane_lib::shell";

std::shared_ptr<spdlog::logger> logger() { return log::get(kTarget); }

// Whether an XEmbed system tray manages the default screen.
bool system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_screen_get_default()));
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                            gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != 0;
}

}  // namespace

// The tray's indicator. Without a StatusNotifier host it falls back to an XEmbed icon and drops
// that icon when a host comes; it tells the tray of both, so that the shell knows whether an
// icon is on screen.
struct VoxlaneTrayIndicator {
  AppIndicator parent;
};
struct VoxlaneTrayIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(VoxlaneTrayIndicator, voxlane_tray_indicator, APP_INDICATOR_TYPE)

namespace {
Tray* tray_of(AppIndicator* ind) { return static_cast<Tray*>(g_object_get_data(G_OBJECT(ind), Tray::kIndicatorKey)); }
GtkStatusIcon* tray_fallback(AppIndicator* ind) {
  GtkStatusIcon* icon = APP_INDICATOR_CLASS(voxlane_tray_indicator_parent_class)->fallback(ind);
  if (Tray* tray = tray_of(ind)) tray->fallback_changed(icon);
  return icon;
}
void tray_unfallback(AppIndicator* ind, GtkStatusIcon* icon) {
  if (Tray* tray = tray_of(ind)) tray->fallback_changed(nullptr);
  APP_INDICATOR_CLASS(voxlane_tray_indicator_parent_class)->unfallback(ind, icon);
}

// GTK freezes a window's updates from each size request it sends until the configure event that
// answers it, and counts those requests on the widget rather than on its window. A plug (the XEmbed
// icon) hidden and unrealized before the answer carries the count over to its next window, which is
// then thawed once more than it was frozen: a "gdk_window_thaw_toplevel_updates" critical when the
// icon is mapped into a system tray. The indicator's icon goes through exactly that: shown as it is
// made, then made again at once to carry the indicator's name; a tray that asks for another visual
// has it made again too. So a plug about to lose its window gets that answer first, a configure
// event at its own size (one that answers nothing changes nothing).
gboolean answer_before_unrealize(GSignalInvocationHint*, guint n_params, const GValue* params, gpointer) {
  GtkWidget* widget = n_params > 0 ? static_cast<GtkWidget*>(g_value_get_object(&params[0])) : nullptr;
  if (!GTK_IS_PLUG(widget) || !gtk_widget_is_toplevel(widget)) return TRUE;
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return TRUE;
  GdkEvent* answer = gdk_event_new(GDK_CONFIGURE);
  answer->configure.window = GDK_WINDOW(g_object_ref(gw));
  answer->configure.send_event = TRUE;
  answer->configure.width = gtk_widget_get_allocated_width(widget);
  answer->configure.height = gtk_widget_get_allocated_height(widget);
  gtk_widget_event(widget, answer);
  gdk_event_free(answer);
  return TRUE;  // stays for every plug
}

AppIndicator* new_tray_indicator(const std::string& id, const std::string& image) {
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  auto* ind = static_cast<AppIndicator*>(g_object_new(voxlane_tray_indicator_get_type(), "id", id.c_str(), "category",
                                                      category->value_nick, "icon-name", image.c_str(), nullptr));
  g_type_class_unref(categories);
  return ind;
}
}  // namespace

static void voxlane_tray_indicator_class_init(VoxlaneTrayIndicatorClass* klass) {
  APP_INDICATOR_CLASS(klass)->fallback = tray_fallback;
  APP_INDICATOR_CLASS(klass)->unfallback = tray_unfallback;
  g_signal_add_emission_hook(g_signal_lookup("unrealize", GTK_TYPE_WIDGET), 0, answer_before_unrealize, nullptr,
                             nullptr);
}
static void voxlane_tray_indicator_init(VoxlaneTrayIndicator*) {}

Tray::~Tray() {
  if (indicator_) {
    g_object_set_data(G_OBJECT(indicator_), kIndicatorKey, nullptr);
    g_signal_handlers_disconnect_by_data(indicator_, this);
    if (fallback_) g_signal_handlers_disconnect_by_data(fallback_, this);
    g_object_unref(indicator_);
  }
  remove_image();
}

Status Tray::create(const std::string& identifier, std::span<const unsigned char> png, const std::string& tooltip,
                    const std::vector<TrayItem>& menu, std::function<void(const std::string& id)> on_menu) {
  if (indicator_) return std::unexpected(std::string("the tray icon exists already"));
  auto dir = private_runtime_dir();
  if (!dir) return std::unexpected("no folder for the tray image: " + dir.error());
  const auto image = *dir / "tray-icon.png";
  if (auto ok = files::atomic_write(image, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0600);
      !ok)
    return std::unexpected("cannot write the tray image: " + ok.error());
  {
    std::lock_guard lk(image_mu_);
    image_ = image;
  }
  on_menu_ = std::move(on_menu);
  AppIndicator* ind = new_tray_indicator(identifier, image.string());
  g_object_set_data(G_OBJECT(ind), kIndicatorKey, this);
  g_signal_connect(ind, "connection-changed", G_CALLBACK(on_connection), this);
  app_indicator_set_title(ind, tooltip.c_str());
  menu_ = build_menu(menu);
  app_indicator_set_menu(ind, GTK_MENU(menu_));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = ind;
  return {};
}

bool Tray::shown() {
  const Place p = place();
  return p == Place::Host || p == Place::SystemTray;
}

Status Tray::set_menu(const std::vector<TrayItem>& menu) {
  if (!indicator_) return std::unexpected(std::string("no tray icon"));
  menu_ = build_menu(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  return {};
}

Status Tray::set_tooltip(const std::string& tooltip) {
  if (!indicator_) return std::unexpected(std::string("no tray icon"));
  app_indicator_set_title(indicator_, tooltip.c_str());
  return {};
}

void Tray::remove_image() {
  std::lock_guard lk(image_mu_);
  if (image_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(image_, ec);
  image_.clear();
}

GtkWidget* Tray::build_menu(const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* mi;
    if (item.id.empty()) {
      mi = gtk_separator_menu_item_new();
    } else {
      mi = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      g_object_set_data_full(G_OBJECT(mi), "voxlane-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* self = static_cast<Tray*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "voxlane-id"));
                         if (self->on_menu_ && id) self->on_menu_(id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Where the tray icon shows. Unsettled: no host has answered yet, or a system tray is there
// but has not taken the icon yet.
Tray::Place Tray::place() {
  if (!indicator_) return Place::Nowhere;
  if (host_) return Place::Host;
  if (!fallback_) return Place::Unsettled;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool embedded = gtk_status_icon_is_embedded(fallback_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (embedded) return Place::SystemTray;
  return system_tray_present() ? Place::Unsettled : Place::Nowhere;
}

// Logs where the tray icon shows each time that changes.
void Tray::report() {
  const Place p = place();
  if (p == Place::Unsettled || p == logged_) return;
  logged_ = p;
  if (p == Place::Host) logger()->info("Tray icon shown by the StatusNotifier host");
  else if (p == Place::SystemTray) logger()->info("No StatusNotifier host: the tray icon is shown in the XEmbed system tray");
  else logger()->warn("No tray host: the tray icon is not shown");
}

void Tray::on_connection(AppIndicator*, gboolean connected, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  self->host_ = connected;
  self->report();
}

void Tray::on_embedded(GObject*, GParamSpec*, gpointer data) { static_cast<Tray*>(data)->report(); }

void Tray::fallback_changed(GtkStatusIcon* icon) {
  if (fallback_) g_signal_handlers_disconnect_by_func(fallback_, (gpointer)on_embedded, this);
  fallback_ = icon;
  if (icon) g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded), this);
  report();
}

}  // namespace voxlane::shell
