#include "shell/gtk_shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>
#include <pthread.h>
#include <unistd.h>
// Xlib names its status type with a macro that collides with ours.
#undef Status

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "shell/operations.h"
#include "shell/router.h"
#include "shell/scripts.h"
#include "shell/services.h"
#include "shell/url_handler.h"

namespace voxlane::shell {

namespace {

constexpr const char* kTarget = "voxlane_lib::shell";
constexpr const char* kMovedEvent = "shell://window-moved";

std::shared_ptr<spdlog::logger> logger() { return log::get(kTarget); }

std::string not_found(std::string_view label) { return "Window " + std::string(label) + " not found"; }

GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  if (png.empty()) return nullptr;
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  return pb;
}

// A JSON string literal for JavaScript source (the label is ours, never outside input).
std::string js_string(const std::string& s) { return json::dump(json::Json(s)); }

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The settings of the page views, measured in the test desktop (CPU rendering, no GPU driver).
// Opaque pages are painted on the CPU straight into their window: accelerated compositing ran a GL
// compositor at every display frame for nothing. A transparent window keeps the compositor: painted
// without it, WebKitGTK lays each update over the previous one, so semi-transparent pixels (the
// pill's glow) thicken with every repaint and areas that turn transparent keep their old pixels.
WebKitSettings* new_page_settings(bool composited) {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      s, composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  return s;
}

}  // namespace

// A page's view whose natural size is its size request. The engine reports the page's laid-out
// size as the view's natural size, and GTK asks the window manager for the natural size of a
// window the user cannot resize at its next layout. That size comes from the web process some
// frames late: after a quick grow and shrink, GTK would ask for the size the window just left and
// the page, laid out at that size again, would keep it there. The window's size is the shell's.
struct VoxlanePageView {
  WebKitWebView parent;
};
struct VoxlanePageViewClass {
  WebKitWebViewClass parent_class;
};
G_DEFINE_TYPE(VoxlanePageView, voxlane_page_view, WEBKIT_TYPE_WEB_VIEW)

namespace {
void page_view_preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
  GTK_WIDGET_CLASS(voxlane_page_view_parent_class)->get_preferred_width(widget, minimum, natural);
  *natural = *minimum;
}
void page_view_preferred_height(GtkWidget* widget, gint* minimum, gint* natural) {
  GTK_WIDGET_CLASS(voxlane_page_view_parent_class)->get_preferred_height(widget, minimum, natural);
  *natural = *minimum;
}
}  // namespace

static void voxlane_page_view_class_init(VoxlanePageViewClass* klass) {
  GTK_WIDGET_CLASS(klass)->get_preferred_width = page_view_preferred_width;
  GTK_WIDGET_CLASS(klass)->get_preferred_height = page_view_preferred_height;
}
static void voxlane_page_view_init(VoxlanePageView*) {}

struct PageWindow {
  std::string label;
  GtkWindow* win = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::set<std::string, std::less<>> listened;
  bool resizable = true;
  bool requested = false;  // its web process has asked for a resource once
  bool loaded = false;     // its page has finished loading once
  int last_x = INT32_MIN, last_y = INT32_MIN;
  std::function<Rect(Size)> content_shape;
  int shaped_width = -1, shaped_height = -1;  // the size the window's shape was cut for; -1: none
  // The bounds last asked by a placement, and how often since then a configure that reported
  // another size has had them asked again (a window the user cannot resize only).
  std::optional<GdkRectangle> placed;
  int reasked = 0;
  GtkShell::Impl* impl = nullptr;
};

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

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
};

struct Shortcut {
  Accelerator acc;
  int keycode = 0;
  std::function<void()> on_press;
};

struct GtkShell::Impl {
  ShellConfig config;
  Router router{
      [this](std::string_view label, std::string_view name) { return config.allows && config.allows(label, name); },
      [this](std::string_view label, std::string_view name, const json::Json& args) {
        return builtin(label, name, args);
      }};
  std::thread::id main_thread;
  WebKitWebContext* web = nullptr;
  WebKitWebView* root_view = nullptr;              // never shown; the pages' views are related to it
  WebKitSettings* page_settings = nullptr;         // opaque pages and the root view
  WebKitSettings* transparent_settings = nullptr;  // transparent pages
  std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows;  // main thread only
  gulong composited_handler = 0;
  GMainLoop* loop = nullptr;

  // Tray (main thread only).
  enum class TrayPlace { Unsettled, Host, SystemTray, Nowhere };
  static constexpr const char* kIndicatorKey = "voxlane-shell";  // the indicator's data: this
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::function<void(const std::string&)> on_tray_menu;
  bool tray_host = false;                  // a StatusNotifier host shows the icon
  GtkStatusIcon* tray_fallback = nullptr;  // the indicator's XEmbed icon while it has no host
  std::optional<TrayPlace> tray_logged;    // where the icon was last said to be
  std::mutex tray_image_mu;                // guards tray_image
  std::filesystem::path tray_image;        // the icon's file, removed when the program ends

  std::vector<Shortcut> shortcuts;  // main thread only
  bool filter_installed = false;

  std::mutex handlers_mu;  // guards the handlers and the pending links below
  std::function<void(const WindowEvent&)> window_handler;
  std::function<void(const std::string&)> deep_link_handler;
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_handler;
  std::vector<std::string> pending_links;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  void post(std::function<void()> work) {
    auto* fn = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          try {
            (*static_cast<std::function<void()>*>(p))();
          } catch (const std::exception& e) {
            logger()->error("Posted work failed: {}", e.what());
          }
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Runs `f` on the main loop and waits for its result (directly when already there).
  template <class F>
  auto sync(F&& f) -> decltype(f()) {
    if (on_main()) return f();
    using R = decltype(f());
    std::packaged_task<R()> task(std::forward<F>(f));
    auto fut = task.get_future();
    post([&task] { task(); });
    return fut.get();
  }

  PageWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  PageWindow* window_of(WebKitWebView* view) {
    for (auto& [label, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  double scale_of(PageWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w->win)); }

  void window_event(const WindowEvent& ev) {
    std::function<void(const WindowEvent&)> h;
    {
      std::lock_guard lk(handlers_mu);
      h = window_handler;
    }
    if (h) h(ev);
  }

  void deliver_deep_links(const std::vector<std::string>& links) {
    std::function<void(const std::string&)> h;
    {
      std::lock_guard lk(handlers_mu);
      h = deep_link_handler;
      if (!h) pending_links.insert(pending_links.end(), links.begin(), links.end());
    }
    if (h)
      for (const auto& l : links) h(l);
  }

  // --- pages -----------------------------------------------------------------------------------

  static void serve_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    std::optional<ServedPage> page;
    if (uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/"))
      page = self->config.serve(webkit_uri_scheme_request_get_path(req));
    // Start-up is measured from outside up to the first request of each window's web process.
    if (PageWindow* w = self->window_of(webkit_uri_scheme_request_get_web_view(req)); w && !w->requested) {
      w->requested = true;
      logger()->info("Window {} page requested", w->label);
    }
    if (!page) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    auto* body = new std::string(std::move(page->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, page->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        std::string_view(uri).starts_with(std::string(kPageOrigin) + "/"))
      return FALSE;  // default handling: allowed
    logger()->warn("Refused navigation to {}", uri ? loggable_link(uri) : std::string("(none)"));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static bool from_our_origin(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
  }

  static void reply_with(PendingReply r, const CommandResult& result) {
    json::Json out;
    if (result) out = {{"ok", *result}};
    else out = {{"err", result.error()}};
    const std::string text = json::dump(out);
    JSCValue* v = jsc_value_new_from_json(r.ctx, text.c_str());
    webkit_script_message_reply_return_value(r.reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(r.reply);
    g_object_unref(r.ctx);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    auto r = std::make_shared<PendingReply>(
        PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    char* text = jsc_value_to_json(value, 0);
    const std::string message = text ? text : "null";
    g_free(text);
    Impl* self = w->impl;
    // The page's reply belongs to the main loop: an asynchronous command's answer is carried there.
    self->router.route_message(w->label, from_our_origin(w->view), message, [self, r](const CommandResult& result) {
      if (self->on_main()) return reply_with(*r, result);
      self->post([r, result] { reply_with(*r, result); });
    });
    return TRUE;
  }

  CommandResult builtin(std::string_view label, std::string_view name, const json::Json& args) {
    PageWindow* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    return run_builtin(w, name, args);
  }

  CommandResult run_builtin(PageWindow* w, std::string_view name, const json::Json& args) {
    auto event_arg = [&]() -> std::optional<std::string> {
      if (args.is_object() && args.contains("event") && args["event"].is_string())
        return args["event"].get<std::string>();
      return std::nullopt;
    };
    if (name == op::kAppVersion) return json::Json(config.version);
    if (name == op::kEventListen || name == op::kEventUnlisten) {
      auto ev = event_arg();
      if (!ev) return std::unexpected(std::string("invalid args: event must be text"));
      if (name == op::kEventListen) w->listened.insert(*ev);
      else w->listened.erase(*ev);
      return json::Json(nullptr);
    }
    if (name == op::kStartDragging) {
      GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
      int x = 0, y = 0;
      gdk_device_get_position(ptr, nullptr, &x, &y);
      gtk_window_begin_move_drag(w->win, 1, x, y, gtk_get_current_event_time());
      return json::Json(nullptr);
    }
    if (name == op::kToggleMaximize) {
      if (gtk_window_is_maximized(w->win)) gtk_window_unmaximize(w->win);
      else gtk_window_maximize(w->win);
      return json::Json(nullptr);
    }
    if (name == op::kSetSize) {
      if (!args.is_object() || !args.contains("width") || !args.contains("height") || !args["width"].is_number() ||
          !args["height"].is_number() || args["width"].get<double>() < 1 || args["height"].get<double>() < 1)
        return std::unexpected(std::string("invalid args: width and height must be positive numbers"));
      resize(w, {args["width"].get<double>(), args["height"].get<double>()});
      return json::Json(nullptr);
    }
    if (name == op::kCenter) {
      center(w);
      return json::Json(nullptr);
    }
    if (name == op::kSetFocus) {
      focus(w);
      return json::Json(nullptr);
    }
    return std::unexpected("Command " + std::string(name) + " not found");
  }

  // --- windows ---------------------------------------------------------------------------------

  // A window the user cannot resize asks GTK for exactly its size: its view and the window itself
  // request it. With a request of its own, GTK takes the window's size hints from that request;
  // without one it takes the larger of the default size and the size it last heard from the window
  // manager, so a configure that still reported the expanded size would fix the window at it.
  static void request_fixed_size(PageWindow* w, int width, int height) {
    gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    gtk_widget_set_size_request(GTK_WIDGET(w->win), width, height);
  }

  void resize(PageWindow* w, Size s) {
    const int width = std::max(1, static_cast<int>(s.width + 0.5)),
              height = std::max(1, static_cast<int>(s.height + 0.5));
    if (!w->resizable) request_fixed_size(w, width, height);
    gtk_window_resize(w->win, width, height);
  }

  // One request to the window manager for place and size. GTK's own idea of the window (its size
  // request and the size it asks for) is set to the same values, so that its next layout asks for
  // nothing else; the request itself goes to the X window directly, as GTK drops a size change
  // asked for while the window manager has not yet answered its previous one. A window on screen
  // is not moved through GTK: that sends a move of its own at once, with the window's current size,
  // and the window manager's answer (the new place, the old size) would reach GTK as the answer to
  // its resize.
  void place(PageWindow* w, Rect r) {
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

  // A window of fixed size gets size hints that allow the new size only, before the request.
  static void ask_placed_bounds(PageWindow* w, GdkWindow* gw) {
    const GdkRectangle b = *w->placed;
    if (!w->resizable) {
      GdkGeometry g{};
      g.min_width = g.max_width = b.width;
      g.min_height = g.max_height = b.height;
      gdk_window_set_geometry_hints(
          gw, &g, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | GDK_HINT_USER_POS));
    }
    gdk_window_move_resize(gw, b.x, b.y, b.width, b.height);
  }

  // A window of fixed size that the window manager reports at another size than the one last
  // placed (an answer to an older request, hints written from a stale size, a window manager of
  // its own mind) gets its placed bounds asked again, a few times per placement at most so that a
  // window manager that insists is not fought forever. Reported at its placed size somewhere else,
  // it was moved (a drag): that place is the one asked again.
  static constexpr int kMaxReasks = 3;
  static void keep_placed_size(PageWindow* w, GdkWindow* gw, const GdkEventConfigure* ev) {
    if (w->resizable || !w->placed) return;
    if (ev->width == w->placed->width && ev->height == w->placed->height) {
      w->placed->x = ev->x;
      w->placed->y = ev->y;
      return;
    }
    if (w->reasked >= kMaxReasks) return;
    ++w->reasked;
    logger()->debug("Window {} reported at {}x{} instead of {}x{}; asking for its bounds again", w->label, ev->width,
                    ev->height, w->placed->width, w->placed->height);
    ask_placed_bounds(w, gw);
  }

  void center(PageWindow* w) {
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

  void focus(PageWindow* w) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->win));
    gtk_window_present_with_time(w->win, gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME);
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* ev, gpointer data) {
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
    const double scale = w->impl->scale_of(w);
    const Point p{frame.x * scale, frame.y * scale};
    if (w->listened.contains(kMovedEvent))
      w->impl->deliver(w, kMovedEvent, json::dump(json::Json{{"x", p.x}, {"y", p.y}}));
    w->impl->window_event({WindowEventKind::Moved, w->label, p});
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    w->impl->window_event({WindowEventKind::CloseRequested, w->label, {}});
    return FALSE;  // the window closes as usual
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    w->impl->window_event({WindowEventKind::Focused, w->label, {}});
    return FALSE;
  }

  static void on_composited_changed(GdkScreen* screen, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    logger()->info("Compositing manager {}", gdk_screen_is_composited(screen) ? "found" : "gone");
    for (auto& [label, w] : self->windows) apply_content_shape(w.get());
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    Impl* self = w->impl;
    const std::string label = w->label;
    self->window_event({WindowEventKind::Destroyed, label, {}});
    self->windows.erase(label);  // frees w
  }

  static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    logger()->error("Page process of window {} ended ({}); reloading", w->label, static_cast<int>(reason));
    webkit_web_view_reload(view);
  }

  // The first load of each page is logged: start-up is measured from outside up to this line.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED || w->loaded) return;
    w->loaded = true;
    logger()->info("Window {} page loaded", w->label);
  }

  Status create(const WindowDef& def) {
    if (def.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (find(def.label)) return std::unexpected("a window with the label " + def.label + " already exists");
    auto w = std::make_unique<PageWindow>();
    w->label = def.label;
    w->impl = this;
    w->resizable = def.resizable;

    w->ucm = webkit_user_content_manager_new();
    std::string bridge(kBridgeScript);
    replace_all(bridge, "__VOXLANE_LABEL__", js_string(def.label));
    for (const std::string& src : {bridge, std::string(kDragScript)}) {
      WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->ucm, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "voxlane", nullptr);
    g_signal_connect(w->ucm, "script-message-with-reply-received::voxlane", G_CALLBACK(on_message), w.get());

    // Every page shares one web process: the views are related to a view that is never shown,
    // made with the shell.
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(voxlane_page_view_get_type(), "related-view", root_view, "user-content-manager", w->ucm,
                                     "settings", def.transparent ? transparent_settings : page_settings, nullptr));
    g_object_unref(w->ucm);  // the view holds it
    w->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), w.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), w.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->win = win;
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
    if (def.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    else request_fixed_size(w.get(), width, height);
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
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    } else if (def.background) {
      GdkRGBA c{def.background->r / 255.0, def.background->g / 255.0, def.background->b / 255.0,
                def.background->a / 255.0};
      webkit_web_view_set_background_color(view, &c);
    }
    if (def.position) gtk_window_move(win, static_cast<int>(def.position->x), static_cast<int>(def.position->y));
    else if (def.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());

    std::string page = def.page;
    while (page.starts_with("/")) page.erase(0, 1);
    webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/" + page).c_str());
    w->content_shape = def.transparent ? def.content_shape : nullptr;
    PageWindow* page_window = w.get();
    windows.emplace(def.label, std::move(w));
    gtk_widget_show_all(GTK_WIDGET(win));
    apply_content_shape(page_window);
    if (def.position) gtk_window_move(win, static_cast<int>(def.position->x), static_cast<int>(def.position->y));
    if (def.focused) gtk_window_present(win);
    return {};
  }

  // Hands an event to one page as JSON text; the bridge parses it.
  // Runs the page's dispatcher with the event's name and JSON text. Both go into the script as
  // string literals (JSON's, with everything outside ASCII escaped, so no text can end the
  // literal): WebKitGTK's argument dictionary of call_async_javascript_function keeps a copy of
  // the last argument it reads, which grew the process by the size of every waveform frame.
  void deliver(PageWindow* w, const std::string& event, const std::string& payload_json) {
    auto literal = [](const std::string& text) {
      return json::Json(text).dump(-1, ' ', true, json::Json::error_handler_t::replace);
    };
    const std::string script =
        "window.__VOXLANE__ && window.__VOXLANE__.__dispatch(" + literal(event) + ", " + literal(payload_json) + ");";
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // --- tray ------------------------------------------------------------------------------------

  GtkWidget* build_menu(const std::vector<TrayItem>& items) {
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
                           auto* self = static_cast<Impl*>(data);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "voxlane-id"));
                           if (self->on_tray_menu && id) self->on_tray_menu(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    return menu;
  }

  // Whether an XEmbed system tray manages the default screen.
  static bool system_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_screen_get_default()));
    return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                              gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != 0;
  }

  // Where the tray icon shows. Unsettled: no host has answered yet, or a system tray is there
  // but has not taken the icon yet.
  TrayPlace tray_place() {
    if (!indicator) return TrayPlace::Nowhere;
    if (tray_host) return TrayPlace::Host;
    if (!tray_fallback) return TrayPlace::Unsettled;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool embedded = gtk_status_icon_is_embedded(tray_fallback);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (embedded) return TrayPlace::SystemTray;
    return system_tray_present() ? TrayPlace::Unsettled : TrayPlace::Nowhere;
  }

  // Logs where the tray icon shows each time that changes.
  void report_tray() {
    const TrayPlace place = tray_place();
    if (place == TrayPlace::Unsettled || place == tray_logged) return;
    tray_logged = place;
    if (place == TrayPlace::Host) logger()->info("Tray icon shown by the StatusNotifier host");
    else if (place == TrayPlace::SystemTray)
      logger()->info("No StatusNotifier host: the tray icon is shown in the XEmbed system tray");
    else logger()->warn("No tray host: the tray icon is not shown");
  }

  static void on_tray_connection(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->tray_host = connected;
    self->report_tray();
  }

  static void on_tray_embedded(GObject*, GParamSpec*, gpointer data) { static_cast<Impl*>(data)->report_tray(); }

  // The indicator made its XEmbed icon (`icon`) or dropped it (nullptr).
  void tray_fallback_changed(GtkStatusIcon* icon) {
    if (tray_fallback) g_signal_handlers_disconnect_by_func(tray_fallback, (gpointer)on_tray_embedded, this);
    tray_fallback = icon;
    if (icon) g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_tray_embedded), this);
    report_tray();
  }

  void remove_tray_image() {
    std::lock_guard lk(tray_image_mu);
    if (tray_image.empty()) return;
    std::error_code ec;
    std::filesystem::remove(tray_image, ec);
    tray_image.clear();
  }

  // --- global shortcut -------------------------------------------------------------------------

  static constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  static GdkFilterReturn key_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* xe = static_cast<XEvent*>(xevent);
    if (xe->type != KeyPress) return GDK_FILTER_CONTINUE;
    const unsigned mods = xe->xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
    for (const auto& s : self->shortcuts) {
      if (static_cast<int>(xe->xkey.keycode) == s.keycode && mods == s.acc.modifiers) {
        if (s.on_press) s.on_press();
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }

  Status grab(const std::string& accelerator, std::function<void()> on_press) {
    auto acc = parse_accelerator(accelerator);
    if (!acc) return std::unexpected(acc.error());
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return std::unexpected(std::string("global shortcuts need an X11 display"));
    Display* dpy = gdk_x11_display_get_xdisplay(display);
    const ::Window root = gdk_x11_get_default_root_xwindow();
    const int keycode = XKeysymToKeycode(dpy, acc->keysym);
    if (keycode == 0) return std::unexpected("no key for " + accelerator + " on this keyboard");
    for (const auto& s : shortcuts)
      if (s.keycode == keycode && s.acc.modifiers == acc->modifiers)
        return std::unexpected("shortcut " + accelerator + " is already registered");
    gdk_x11_display_error_trap_push(display);
    for (unsigned v : kLockVariants)
      XGrabKey(dpy, keycode, acc->modifiers | v, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      gdk_x11_display_error_trap_push(display);
      for (unsigned v : kLockVariants) XUngrabKey(dpy, keycode, acc->modifiers | v, root);
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(display);
      return std::unexpected("shortcut " + accelerator + " is taken by another program");
    }
    if (!filter_installed) {
      gdk_window_add_filter(gdk_get_default_root_window(), key_filter, this);
      filter_installed = true;
    }
    shortcuts.push_back({*acc, keycode, std::move(on_press)});
    return {};
  }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  if (!impl_) return;
  if (impl_->config.single_instance) impl_->config.single_instance->stop();
  // Windows go first: their pages hold the web context.
  std::vector<GtkWindow*> wins;
  for (auto& [label, w] : impl_->windows) wins.push_back(w->win);
  for (auto* win : wins) gtk_widget_destroy(GTK_WIDGET(win));
  if (impl_->composited_handler) g_signal_handler_disconnect(gdk_screen_get_default(), impl_->composited_handler);
  if (impl_->filter_installed) gdk_window_remove_filter(gdk_get_default_root_window(), Impl::key_filter, impl_.get());
  if (impl_->indicator) {
    g_object_set_data(G_OBJECT(impl_->indicator), Impl::kIndicatorKey, nullptr);
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    if (impl_->tray_fallback) g_signal_handlers_disconnect_by_data(impl_->tray_fallback, impl_.get());
    g_object_unref(impl_->indicator);
  }
  impl_->remove_tray_image();
  if (impl_->root_view) g_object_unref(impl_->root_view);
  if (impl_->page_settings) g_object_unref(impl_->page_settings);
  if (impl_->transparent_settings) g_object_unref(impl_->transparent_settings);
  if (impl_->web) g_object_unref(impl_->web);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

void set_rendering_environment() {
  // The compositor of a transparent page rasterises its tiles on the CPU instead of through GL,
  // which without a GPU driver is a software renderer: half the CPU while the pill records, the
  // same pixels.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // Where GL is the software rasteriser, it splits each frame of a window as small as the pill over
  // a thread per core; handing the frame out and back costs more than drawing it in the thread that
  // asks, and every one of those threads keeps its own buffers.
  g_setenv("LP_NUM_THREADS", "0", FALSE);
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(ShellConfig config) {
  set_rendering_environment();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    return std::unexpected(std::string("voxlane needs an X11 display"));
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->router.set_commands(std::move(impl->config.commands), std::move(impl->config.async_runner));
  impl->main_thread = std::this_thread::get_id();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->web = webkit_web_context_new();
  // Our own pages, never navigated back and forth and served uncached: the smallest caches.
  webkit_web_context_set_cache_model(impl->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  impl->page_settings = new_page_settings(false);
  impl->transparent_settings = new_page_settings(true);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(impl->web, scheme.c_str(), Impl::serve_request, impl.get(), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl->web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  // The web process starts now, while the rest of the program starts, rather than when the first
  // window asks for its page: an empty page of our own origin in the view that is never shown.
  impl->root_view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web, "settings", impl->page_settings, nullptr));
  g_object_ref_sink(impl->root_view);
  webkit_web_view_load_html(impl->root_view, "", (std::string(kPageOrigin) + "/").c_str());
  // A compositing manager that starts or ends changes which windows need their content shape.
  impl->composited_handler = g_signal_connect(gdk_screen_get_default(), "composited-changed",
                                              G_CALLBACK(Impl::on_composited_changed), impl.get());
  if (GdkPixbuf* icon = pixbuf_from_png(impl->config.default_icon_png)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  // Links on our own command line are delivered like forwarded ones.
  if (impl->config.argv.size() > 1) {
    std::vector<std::string> args(impl->config.argv.begin() + 1, impl->config.argv.end());
    impl->pending_links = deep_links_in(args, impl->config.deep_link_schemes);
  }
  if (impl->config.register_link_handler && !impl->config.deep_link_schemes.empty())
    register_link_handler_at_start(impl->config.deep_link_schemes.front(), impl->config.app_name,
                                   impl->config.data_home, impl->config.config_home);
  Impl* raw = impl.get();
  if (auto& si = impl->config.single_instance; si && si->role() == SingleInstance::Role::Primary) {
    si->listen([raw](ForwardedStart start) {
      raw->post([raw, start = std::move(start)] {
        std::function<void(const std::vector<std::string>&, const std::string&)> h;
        {
          std::lock_guard lk(raw->handlers_mu);
          h = raw->second_instance_handler;
        }
        if (h) h(start.args, start.cwd);
        if (start.args.size() > 1) {
          std::vector<std::string> args(start.args.begin() + 1, start.args.end());
          raw->deliver_deep_links(deep_links_in(args, raw->config.deep_link_schemes));
        }
      });
    });
  }
  logger()->info("Shell ready");
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::run(std::function<void()> on_ready) {
  if (on_ready) impl_->post(std::move(on_ready));
  g_main_loop_run(impl_->loop);
}

void GtkShell::quit() {
  impl_->post([this] { g_main_loop_quit(impl_->loop); });
}

void GtkShell::set_commands(CommandTable commands, AsyncRunner runner) {
  impl_->router.set_commands(std::move(commands), std::move(runner));
}

void GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
  std::string text = json::dump(payload);
  impl_->post([impl = impl_.get(), event, text = std::move(text)] {
    for (auto& [label, w] : impl->windows)
      if (w->listened.contains(event)) impl->deliver(w.get(), event, text);
  });
}

Status GtkShell::create_window(const WindowDef& def) {
  return impl_->sync([&]() -> Status { return impl_->create(def); });
}

bool GtkShell::has_window(std::string_view label) {
  return impl_->sync([&] { return impl_->find(label) != nullptr; });
}

namespace {
template <class F>
Status on_window(GtkShell::Impl& impl, std::string_view label, F f) {
  return impl.sync([&]() -> Status {
    PageWindow* w = impl.find(label);
    if (!w) return std::unexpected(not_found(label));
    f(w);
    return {};
  });
}
}  // namespace

Status GtkShell::show_window(std::string_view label) {
  return on_window(*impl_, label, [](PageWindow* w) { gtk_widget_show(GTK_WIDGET(w->win)); });
}

Status GtkShell::focus_window(std::string_view label) {
  return on_window(*impl_, label, [this](PageWindow* w) { impl_->focus(w); });
}

Status GtkShell::close_window(std::string_view label) {
  return on_window(*impl_, label, [](PageWindow* w) { gtk_window_close(w->win); });
}

Status GtkShell::set_window_size(std::string_view label, Size logical) {
  return on_window(*impl_, label, [this, logical](PageWindow* w) { impl_->resize(w, logical); });
}

Status GtkShell::set_window_position(std::string_view label, Point logical) {
  return on_window(*impl_, label, [logical](PageWindow* w) {
    gtk_window_move(w->win, static_cast<int>(logical.x), static_cast<int>(logical.y));
  });
}

Status GtkShell::set_window_bounds(std::string_view label, Rect logical) {
  return on_window(*impl_, label, [this, logical](PageWindow* w) { impl_->place(w, logical); });
}

Status GtkShell::set_always_on_top(std::string_view label, bool on) {
  return on_window(*impl_, label, [on](PageWindow* w) { gtk_window_set_keep_above(w->win, on); });
}

namespace {
// The window's outer rectangle (frame included) in physical pixels.
std::expected<Rect, std::string> outer_rect(GtkShell::Impl& impl, std::string_view label) {
  return impl.sync([&]() -> std::expected<Rect, std::string> {
    PageWindow* w = impl.find(label);
    if (!w) return std::unexpected(not_found(label));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->win));
    if (!gw) return std::unexpected("window " + std::string(label) + " is not realised");
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    const double s = impl.scale_of(w);
    return Rect{r.x * s, r.y * s, r.width * s, r.height * s};
  });
}
}  // namespace

std::expected<Point, std::string> GtkShell::outer_position(std::string_view label) {
  auto r = outer_rect(*impl_, label);
  if (!r) return std::unexpected(r.error());
  return Point{r->x, r->y};
}

std::expected<Size, std::string> GtkShell::outer_size(std::string_view label) {
  auto r = outer_rect(*impl_, label);
  if (!r) return std::unexpected(r.error());
  return Size{r->width, r->height};
}

std::expected<double, std::string> GtkShell::scale_factor(std::string_view label) {
  return impl_->sync([&]() -> std::expected<double, std::string> {
    PageWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    return impl_->scale_of(w);
  });
}

Status GtkShell::set_window_icon(std::string_view label, std::span<const unsigned char> png) {
  return impl_->sync([&]() -> Status {
    PageWindow* w = impl_->find(label);
    if (!w) return std::unexpected(not_found(label));
    GdkPixbuf* pb = pixbuf_from_png(png);
    if (!pb) return std::unexpected(std::string("the icon is not a readable image"));
    gtk_window_set_icon(w->win, pb);
    g_object_unref(pb);
    return {};
  });
}

void GtkShell::on_window_event(std::function<void(const WindowEvent&)> handler) {
  std::lock_guard lk(impl_->handlers_mu);
  impl_->window_handler = std::move(handler);
}

std::optional<Point> GtkShell::cursor_position() {
  return impl_->sync([&]() -> std::optional<Point> {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!ptr) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(ptr, nullptr, &x, &y);
    GdkMonitor* mon = gdk_display_get_monitor_at_point(display, x, y);
    const double s = mon ? gdk_monitor_get_scale_factor(mon) : 1;
    return Point{x * s, y * s};
  });
}

std::vector<Monitor> GtkShell::monitors() {
  return impl_->sync([&] {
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
  });
}

void GtkShell::post(std::function<void()> work) { impl_->post(std::move(work)); }

// The tray's indicator. Without a StatusNotifier host it falls back to an XEmbed icon and drops
// that icon when a host comes; it tells the shell of both, so that the shell knows whether an
// icon is on screen.
struct VoxlaneTrayIndicator {
  AppIndicator parent;
};
struct VoxlaneTrayIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(VoxlaneTrayIndicator, voxlane_tray_indicator, APP_INDICATOR_TYPE)

namespace {
GtkShell::Impl* shell_of(AppIndicator* ind) {
  return static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(ind), GtkShell::Impl::kIndicatorKey));
}
GtkStatusIcon* tray_fallback(AppIndicator* ind) {
  GtkStatusIcon* icon = APP_INDICATOR_CLASS(voxlane_tray_indicator_parent_class)->fallback(ind);
  if (GtkShell::Impl* impl = shell_of(ind)) impl->tray_fallback_changed(icon);
  return icon;
}
void tray_unfallback(AppIndicator* ind, GtkStatusIcon* icon) {
  if (GtkShell::Impl* impl = shell_of(ind)) impl->tray_fallback_changed(nullptr);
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

Status GtkShell::create_tray(const std::string& tooltip, const std::vector<TrayItem>& menu,
                             std::function<void(const std::string& id)> on_menu) {
  return impl_->sync([&]() -> Status {
    if (impl_->indicator) return std::unexpected(std::string("the tray icon exists already"));
    auto dir = private_runtime_dir();
    if (!dir) return std::unexpected("no folder for the tray image: " + dir.error());
    const auto image = *dir / "tray-icon.png";
    const auto& png = impl_->config.tray_icon_png;
    if (auto ok =
            files::atomic_write(image, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0600);
        !ok)
      return std::unexpected("cannot write the tray image: " + ok.error());
    {
      std::lock_guard lk(impl_->tray_image_mu);
      impl_->tray_image = image;
    }
    impl_->on_tray_menu = std::move(on_menu);
    AppIndicator* ind = new_tray_indicator(impl_->config.identifier, image.string());
    g_object_set_data(G_OBJECT(ind), Impl::kIndicatorKey, impl_.get());
    g_signal_connect(ind, "connection-changed", G_CALLBACK(Impl::on_tray_connection), impl_.get());
    app_indicator_set_title(ind, tooltip.c_str());
    impl_->tray_menu = impl_->build_menu(menu);
    app_indicator_set_menu(ind, GTK_MENU(impl_->tray_menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    impl_->indicator = ind;
    return {};
  });
}

bool GtkShell::has_tray() {
  return impl_->sync([&] { return impl_->indicator != nullptr; });
}

bool GtkShell::tray_shown() {
  return impl_->sync([&] {
    const auto place = impl_->tray_place();
    return place == Impl::TrayPlace::Host || place == Impl::TrayPlace::SystemTray;
  });
}

Status GtkShell::set_tray_menu(const std::vector<TrayItem>& menu) {
  return impl_->sync([&]() -> Status {
    if (!impl_->indicator) return std::unexpected(std::string("no tray icon"));
    impl_->tray_menu = impl_->build_menu(menu);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->tray_menu));
    return {};
  });
}

Status GtkShell::set_tray_tooltip(const std::string& tooltip) {
  return impl_->sync([&]() -> Status {
    if (!impl_->indicator) return std::unexpected(std::string("no tray icon"));
    app_indicator_set_title(impl_->indicator, tooltip.c_str());
    return {};
  });
}

namespace {
Autostart autostart_of(const ShellConfig& c) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // scripts/run's loopback set-up names a launcher that starts its test server before the program.
  if (const char* launcher = std::getenv("VOXLANE_AUTOSTART_EXEC"); launcher && *launcher == '/') {
    exe = launcher;
    ec.clear();
  }
  return Autostart(c.autostart_name, ec ? std::filesystem::path(c.argv.empty() ? "voxlane" : c.argv[0]) : exe,
                   c.config_home.value_or(Autostart::default_config_home()));
}
}  // namespace

std::expected<bool, std::string> GtkShell::autostart_enabled() { return autostart_of(impl_->config).enabled(); }
Status GtkShell::enable_autostart() { return autostart_of(impl_->config).enable(); }
Status GtkShell::disable_autostart() { return autostart_of(impl_->config).disable(); }

Status GtkShell::register_shortcut(const std::string& accelerator, std::function<void()> on_press) {
  return impl_->sync([&]() -> Status { return impl_->grab(accelerator, std::move(on_press)); });
}

void GtkShell::on_deep_link(std::function<void(const std::string& url)> handler) {
  std::vector<std::string> pending;
  {
    std::lock_guard lk(impl_->handlers_mu);
    impl_->deep_link_handler = handler;
    pending.swap(impl_->pending_links);
  }
  if (handler && !pending.empty())
    impl_->post([handler, pending] {
      for (const auto& l : pending) handler(l);
    });
}

void GtkShell::on_second_instance(
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)> handler) {
  std::lock_guard lk(impl_->handlers_mu);
  impl_->second_instance_handler = std::move(handler);
}

void GtkShell::on_termination_signal(std::function<void()> handler) {
  // GLib turns the signal into a main-loop event, so the handler runs on the main loop like any
  // other work; the signal's default action no longer ends the process.
  auto* kept = new std::function<void()>(std::move(handler));  // lives as long as the process
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        kept);
  }
}

namespace {
[[noreturn]] void end_process(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  ::_exit(code);
}
}  // namespace

void GtkShell::exit(int code) {
  // What the program left in its runtime folder. The tray image first: once the single-instance
  // lock is released a new start may write its own.
  impl_->remove_tray_image();
  impl_->config.single_instance.reset();  // its socket, while the lock still says it is ours
  end_process(code);
}

void GtkShell::restart() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::vector<char*> argv;
  for (auto& a : impl_->config.argv) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(const_cast<char*>("voxlane"));
  argv.push_back(nullptr);
  // Lock and socket are close-on-exec: the new image takes them over as the first instance. It
  // starts from the user's environment, as it was started the first time.
  std::vector<std::string> env = process::user_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", argv.data(), envp.data());
  logger()->error("Restart failed: {}", files::sys_error(errno));
  end_process(1);
}

unsigned long GtkShell::x11_window(std::string_view label) {
  return impl_->sync([&]() -> unsigned long {
    PageWindow* w = impl_->find(label);
    if (!w) return 0;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->win));
    return gw ? GDK_WINDOW_XID(gw) : 0;
  });
}

}  // namespace voxlane::shell
