#include "shell/windows.h"

#include <gdk/gdkx.h>
// Xlib names its status type with a macro that collides with ours.
#undef Status

#include <algorithm>
#include <cmath>

#include "common/log.h"

namespace voxlane::shell {

namespace {

constexpr const char* kTarget = "voxlane_lib::shell";

std::shared_ptr<spdlog::logger> logger() { return log::get(kTarget); }

GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  if (png.empty()) return nullptr;
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  return pb;
}

// Without a compositing manager a transparent window shows black where it is transparent: such a
// window with a content shape is cut to it (edges without smoothing, no glow beyond it). With one,
// the whole window shows again.
void apply_content_shape(PageWindow* w) {
  if (!w->content_shape) return;
  GtkWidget* widget = GTK_WIDGET(w->win);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(widget))) {
    if (w->shaped_width >= 0) gtk_widget_shape_combine_region(widget, nullptr);
    w->shaped_width = w->shaped_height = -1;
    return;
  }
  const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
  if (width == w->shaped_width && height == w->shaped_height) return;
  const Rect box = w->content_shape({static_cast<double>(width), static_cast<double>(height)});
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  if (box.width > 0 && box.height > 0) {
    const double r = std::min(box.width, box.height) / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, box.x + box.width - r, box.y + r, r, -M_PI / 2, M_PI / 2);
    cairo_arc(cr, box.x + r, box.y + r, r, M_PI / 2, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
  w->shaped_width = width;
  w->shaped_height = height;
}

// A window the user cannot resize asks GTK for exactly its size: its view and the window itself
// request it. With a request of its own, GTK takes the window's size hints from that request;
// without one it takes the larger of the default size and the size it last heard from the window
// manager, so a configure that still reported the expanded size would fix the window at it.
void request_fixed_size(PageWindow* w, int width, int height) {
  gtk_widget_set_size_request(GTK_WIDGET(w->page.view), width, height);
  gtk_widget_set_size_request(GTK_WIDGET(w->win), width, height);
}

// A window of fixed size gets size hints that allow the new size only, before the request.
void ask_placed_bounds(PageWindow* w, GdkWindow* gw) {
  const GdkRectangle b = *w->placed;
  if (!w->resizable) {
    GdkGeometry g{};
    g.min_width = g.max_width = b.width;
    g.min_height = g.max_height = b.height;
    gdk_window_set_geometry_hints(gw, &g,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | GDK_HINT_USER_POS));
  }
  gdk_window_move_resize(gw, b.x, b.y, b.width, b.height);
}

// A window of fixed size that the window manager reports at another size than the one last
// placed (an answer to an older request, hints written from a stale size, a window manager of
// its own mind) gets its placed bounds asked again, a few times per placement at most so that a
// window manager that insists is not fought forever. Reported at its placed size somewhere else,
// it was moved (a drag): that place is the one asked again.
constexpr int kMaxReasks = 3;
void keep_placed_size(PageWindow* w, GdkWindow* gw, const GdkEventConfigure* ev) {
  if (w->resizable || !w->placed) return;
  if (ev->width == w->placed->width && ev->height == w->placed->height) {
    w->placed->x = ev->x;
    w->placed->y = ev->y;
    return;
  }
  if (w->reasked >= kMaxReasks) return;
  ++w->reasked;
  logger()->debug("Window {} reported at {}x{} instead of {}x{}; asking for its bounds again", w->label(), ev->width,
                  ev->height, w->placed->width, w->placed->height);
  ask_placed_bounds(w, gw);
}

}  // namespace

Windows::Windows(EventHandler on_event) : on_event_(std::move(on_event)) {
  // A compositing manager that starts or ends changes which windows need their content shape.
  composited_handler_ = g_signal_connect(gdk_screen_get_default(), "composited-changed",
                                         G_CALLBACK(on_composited_changed), this);
}

Windows::~Windows() {
  std::vector<GtkWindow*> wins;
  for (auto& [label, w] : windows_) wins.push_back(w->win);
  for (auto* win : wins) gtk_widget_destroy(GTK_WIDGET(win));
  if (composited_handler_) g_signal_handler_disconnect(gdk_screen_get_default(), composited_handler_);
}

PageWindow* Windows::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void Windows::build(PageWindow& w, const WindowDef& def) {
  w.owner = this;
  w.resizable = def.resizable;
  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w.win = win;
  gtk_window_set_title(win, def.title.c_str());
  gtk_window_set_resizable(win, def.resizable);
  gtk_window_set_decorated(win, def.decorated);
  gtk_window_set_keep_above(win, def.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, def.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, def.skip_taskbar);
  if (!def.focused) {
    // Never takes the keyboard focus: not on map, not on a click.
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  }
  if (def.dark_theme) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  const int width = std::max(1, static_cast<int>(def.size.width + 0.5));
  const int height = std::max(1, static_cast<int>(def.size.height + 0.5));
  gtk_window_set_default_size(win, width, height);
  // The view asks for the window's size (a fixed window) or for nothing (one the user sizes).
  if (def.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.page.view), 1, 1);
  else request_fixed_size(&w, width, height);
  if (def.min_size) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(def.min_size->width + 0.5);
    g.min_height = static_cast<int>(def.min_size->height + 0.5);
    gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (def.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win))))
      gtk_widget_set_visual(GTK_WIDGET(win), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  }
  if (def.position) gtk_window_move(win, static_cast<int>(def.position->x), static_cast<int>(def.position->y));
  else if (def.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w.page.view));
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), &w);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), &w);
}

void Windows::add(std::unique_ptr<PageWindow> w, const WindowDef& def) {
  w->content_shape = def.transparent ? def.content_shape : nullptr;
  PageWindow* page_window = w.get();
  GtkWindow* win = w->win;
  windows_.emplace(def.label, std::move(w));
  gtk_widget_show_all(GTK_WIDGET(win));
  apply_content_shape(page_window);
  if (def.position) gtk_window_move(win, static_cast<int>(def.position->x), static_cast<int>(def.position->y));
  if (def.focused) gtk_window_present(win);
}

void Windows::show(PageWindow* w) { gtk_widget_show(GTK_WIDGET(w->win)); }

void Windows::close(PageWindow* w) { gtk_window_close(w->win); }

void Windows::resize(PageWindow* w, Size s) {
  const int width = std::max(1, static_cast<int>(s.width + 0.5)),
            height = std::max(1, static_cast<int>(s.height + 0.5));
  if (!w->resizable) request_fixed_size(w, width, height);
  gtk_window_resize(w->win, width, height);
}

void Windows::move(PageWindow* w, Point p) { gtk_window_move(w->win, static_cast<int>(p.x), static_cast<int>(p.y)); }

// One request to the window manager for place and size. GTK's own idea of the window (its size
// request and the size it asks for) is set to the same values, so that its next layout asks for
// nothing else; the request itself goes to the X window directly, as GTK drops a size change
// asked for while the window manager has not yet answered its previous one. A window on screen
// is not moved through GTK: that sends a move of its own at once, with the window's current size,
// and the window manager's answer (the new place, the old size) would reach GTK as the answer to
// its resize.
void Windows::place(PageWindow* w, Rect r) {
  const int x = static_cast<int>(std::lround(r.x)), y = static_cast<int>(std::lround(r.y));
  const int width = std::max(1, static_cast<int>(std::lround(r.width))),
            height = std::max(1, static_cast<int>(std::lround(r.height)));
  if (!w->resizable) request_fixed_size(w, width, height);
  gtk_window_resize(w->win, width, height);
  if (!gtk_widget_get_mapped(GTK_WIDGET(w->win))) gtk_window_move(w->win, x, y);  // placed when mapped
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->win));
  if (!gw) return;
  w->placed = GdkRectangle{x, y, width, height};
  w->reasked = 0;
  ask_placed_bounds(w, gw);
}

void Windows::center(PageWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->win));
  if (!gw) return gtk_window_set_position(w->win, GTK_WIN_POS_CENTER);
  GdkMonitor* mon = gdk_display_get_monitor_at_window(gdk_display_get_default(), gw);
  if (!mon) return;
  GdkRectangle area, frame;
  gdk_monitor_get_workarea(mon, &area);
  gdk_window_get_frame_extents(gw, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(w->win, &width, &height);
  // A resize may still be on its way: centre the requested size plus the frame.
  const int fw = width + (frame.width - gdk_window_get_width(gw)),
            fh = height + (frame.height - gdk_window_get_height(gw));
  gtk_window_move(w->win, area.x + (area.width - fw) / 2, area.y + (area.height - fh) / 2);
}

void Windows::focus(PageWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->win));
  gtk_window_present_with_time(w->win, gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME);
}

void Windows::set_keep_above(PageWindow* w, bool on) { gtk_window_set_keep_above(w->win, on); }

void Windows::begin_drag(PageWindow* w) {
  GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  int x = 0, y = 0;
  gdk_device_get_position(ptr, nullptr, &x, &y);
  gtk_window_begin_move_drag(w->win, 1, x, y, gtk_get_current_event_time());
}

void Windows::toggle_maximize(PageWindow* w) {
  if (gtk_window_is_maximized(w->win)) gtk_window_unmaximize(w->win);
  else gtk_window_maximize(w->win);
}

Status Windows::set_icon(PageWindow* w, std::span<const unsigned char> png) {
  GdkPixbuf* pb = pixbuf_from_png(png);
  if (!pb) return std::unexpected(std::string("the icon is not a readable image"));
  gtk_window_set_icon(w->win, pb);
  g_object_unref(pb);
  return {};
}

std::expected<Rect, std::string> Windows::outer_rect(PageWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->win));
  if (!gw) return std::unexpected("window " + w->label() + " is not realised");
  GdkRectangle r;
  gdk_window_get_frame_extents(gw, &r);
  const double s = scale_of(w);
  return Rect{r.x * s, r.y * s, r.width * s, r.height * s};
}

double Windows::scale_of(PageWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w->win)); }

unsigned long Windows::x11_window(PageWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->win));
  return gw ? GDK_WINDOW_XID(gw) : 0;
}

void Windows::set_default_icon(std::span<const unsigned char> png) {
  if (GdkPixbuf* icon = pixbuf_from_png(png)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

gboolean Windows::on_configure(GtkWidget* widget, GdkEventConfigure* ev, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return FALSE;
  keep_placed_size(w, gw, ev);
  apply_content_shape(w);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gw, &frame);
  // The first placement counts as a move too: the position is read live, so an early event
  // may already see a later position.
  if (frame.x == w->last_x && frame.y == w->last_y) return FALSE;
  w->last_x = frame.x;
  w->last_y = frame.y;
  const double scale = w->owner->scale_of(w);
  w->owner->on_event_({WindowEventKind::Moved, w->label(), {frame.x * scale, frame.y * scale}});
  return FALSE;
}

gboolean Windows::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  w->owner->on_event_({WindowEventKind::CloseRequested, w->label(), {}});
  return FALSE;  // the window closes as usual
}

gboolean Windows::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  w->owner->on_event_({WindowEventKind::Focused, w->label(), {}});
  return FALSE;
}

void Windows::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  Windows* self = w->owner;
  const std::string label = w->label();
  self->on_event_({WindowEventKind::Destroyed, label, {}});
  self->windows_.erase(label);  // frees w
}

void Windows::on_composited_changed(GdkScreen* screen, gpointer data) {
  auto* self = static_cast<Windows*>(data);
  logger()->info("Compositing manager {}", gdk_screen_is_composited(screen) ? "found" : "gone");
  for (auto& [label, w] : self->windows_) apply_content_shape(w.get());
}

std::optional<Point> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!ptr) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(ptr, nullptr, &x, &y);
  GdkMonitor* mon = gdk_display_get_monitor_at_point(display, x, y);
  const double s = mon ? gdk_monitor_get_scale_factor(mon) : 1;
  return Point{x * s, y * s};
}

std::vector<Monitor> display_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* mon = gdk_display_get_monitor(display, i);
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(mon, &g);
    gdk_monitor_get_workarea(mon, &wa);
    const double s = gdk_monitor_get_scale_factor(mon);
    const char* model = gdk_monitor_get_model(mon);
    out.push_back({model ? model : "monitor " + std::to_string(i),
                   {g.x * s, g.y * s, g.width * s, g.height * s},
                   {wa.x * s, wa.y * s, wa.width * s, wa.height * s},
                   s,
                   mon == primary});
  }
  return out;
}

}  // namespace voxlane::shell
