#pragma once
// The page windows: each made around its page's view, their placement and sizes (a window the
// user cannot resize keeps the size it was given), the content shape of a transparent window
// without a compositing manager (the pill), the handling of the window manager's configure events
// and the window events the shell reports; and the display's pointer and monitors. Main thread.
#include <gtk/gtk.h>

#include <climits>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_views.h"
#include "shell/shell.h"

namespace voxlane::shell {

class Windows;

struct PageWindow {
  GtkWindow* win = nullptr;
  PageView page;
  bool resizable = true;
  int last_x = INT32_MIN, last_y = INT32_MIN;
  std::function<Rect(Size)> content_shape;
  int shaped_width = -1, shaped_height = -1;  // the size the window's shape was cut for; -1: none
  // The bounds last asked by a placement, and how often since then a configure that reported
  // another size has had them asked again (a window the user cannot resize only).
  std::optional<GdkRectangle> placed;
  int reasked = 0;
  Windows* owner = nullptr;

  const std::string& label() const { return page.label; }
};

class Windows {
 public:
  using EventHandler = std::function<void(const WindowEvent&)>;

  // `on_event` hears every window's moves, focus, close requests and ends.
  explicit Windows(EventHandler on_event);
  // Destroys every window that is left.
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  PageWindow* find(std::string_view label);
  const std::map<std::string, std::unique_ptr<PageWindow>, std::less<>>& all() const { return windows_; }

  // Makes the window of `def` around `w.page`'s view (made already), not yet shown.
  void build(PageWindow& w, const WindowDef& def);
  // Takes the window built and shows it.
  void add(std::unique_ptr<PageWindow> w, const WindowDef& def);

  void show(PageWindow* w);
  void close(PageWindow* w);
  void resize(PageWindow* w, Size s);
  void move(PageWindow* w, Point p);
  void place(PageWindow* w, Rect r);
  void center(PageWindow* w);
  void focus(PageWindow* w);
  void set_keep_above(PageWindow* w, bool on);
  // Starts a move of the window by the pointer (the page's drag region).
  void begin_drag(PageWindow* w);
  void toggle_maximize(PageWindow* w);
  Status set_icon(PageWindow* w, std::span<const unsigned char> png);
  // The window's outer rectangle (frame included) in physical pixels.
  std::expected<Rect, std::string> outer_rect(PageWindow* w);
  double scale_of(PageWindow* w);
  unsigned long x11_window(PageWindow* w);

  // The icon of every window without one of its own.
  static void set_default_icon(std::span<const unsigned char> png);

 private:
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* ev, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_composited_changed(GdkScreen* screen, gpointer data);

  EventHandler on_event_;
  std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows_;
  gulong composited_handler_ = 0;
};

// The pointer's position in physical pixels, when there is a pointer.
std::optional<Point> pointer_position();
std::vector<Monitor> display_monitors();

}  // namespace voxlane::shell
