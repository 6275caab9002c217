#pragma once
// The desktop shell as the core sees it. The core never includes GTK: it talks to this seam, which
// GtkShell implements for real and tests replace with a fake. Every method may be called from any
// thread; window, tray and screen work is carried to the main loop.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/events.h"

namespace voxlane::shell {

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A window, created by label. Sizes and positions are logical pixels.
struct WindowDef {
  std::string label;
  std::string page = "index.html";  // path on the program's own origin
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Point> position;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;  // window and page
  bool always_on_top = false;
  bool focused = true;  // false: never takes the keyboard focus (no activation on map or click)
  bool skip_taskbar = false;
  bool shadow = true;
  bool centered = false;
  bool dark_theme = false;
  std::optional<Rgba> background;  // window and page
  // A transparent window's visible content, a box with fully rounded ends, for a window of the
  // given size. Where no compositing manager blends the window, it is cut to that shape, so its
  // transparent rest does not show as black.
  std::function<Rect(Size)> content_shape;
};

struct Monitor {
  std::string name;
  Rect geometry;   // physical pixels
  Rect work_area;  // physical pixels
  double scale = 1;
  bool primary = false;
};

// Page commands. A command answers a JSON value or a failure text; an `async` command runs off
// the main loop.
struct CallContext {
  std::string label;       // the calling window
  bool raw_bytes = false;  // the page sent raw bytes instead of an argument object (args is null)
};
using CommandResult = std::expected<nlohmann::json, std::string>;
struct Command {
  std::function<CommandResult(const nlohmann::json& args, const CallContext& ctx)> run;
  bool async = false;
};
using CommandTable = std::map<std::string, Command, std::less<>>;
// Queues the work of an asynchronous command; false when it cannot take it (shutting down).
using AsyncRunner = std::function<bool(std::function<void()>)>;

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  static TrayItem separator() { return {}; }
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved };
struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  Point position;  // Moved: the new outer position, physical pixels
};

using Status = std::expected<void, std::string>;

class Shell : public EventSink {
 public:
  // Events to pages (EventSink::emit): delivered to every window whose page listens to `event`.

  // Windows by label.
  virtual Status create_window(const WindowDef& def) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status close_window(std::string_view label) = 0;
  virtual Status set_window_size(std::string_view label, Size logical) = 0;
  virtual Status set_window_position(std::string_view label, Point logical) = 0;
  // Places and sizes a window in one step (one request to the window manager), so that the
  // window never stands at its new size in its old place; a window that is not resizable allows
  // only the new size.
  virtual Status set_window_bounds(std::string_view label, Rect logical) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual std::expected<Point, std::string> outer_position(std::string_view label) = 0;  // physical
  virtual std::expected<Size, std::string> outer_size(std::string_view label) = 0;       // physical
  virtual std::expected<double, std::string> scale_factor(std::string_view label) = 0;
  virtual Status set_window_icon(std::string_view label, std::span<const unsigned char> png) = 0;
  // Close, destruction, focus and moves of every window.
  virtual void on_window_event(std::function<void(const WindowEvent&)> handler) = 0;

  // Screen.
  virtual std::optional<Point> cursor_position() = 0;  // physical
  virtual std::vector<Monitor> monitors() = 0;

  // The main loop.
  virtual void post(std::function<void()> work) = 0;

  // Tray icon with a menu; `on_menu` gets the chosen item's id on the main loop. It shows in a
  // StatusNotifier host, or else in an XEmbed system tray; without either it is created all the
  // same but nothing shows it.
  virtual Status create_tray(const std::string& tooltip, const std::vector<TrayItem>& menu,
                             std::function<void(const std::string& id)> on_menu) = 0;
  virtual bool has_tray() = 0;
  // Whether the tray icon is on screen now, in either kind of tray (a tray host may come and go).
  virtual bool tray_shown() = 0;
  virtual Status set_tray_menu(const std::vector<TrayItem>& menu) = 0;
  virtual Status set_tray_tooltip(const std::string& tooltip) = 0;

  // Launch at sign-in.
  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  virtual Status enable_autostart() = 0;
  virtual Status disable_autostart() = 0;

  // Global shortcut ("Ctrl+Shift+Space"); `on_press` runs on the main loop.
  virtual Status register_shortcut(const std::string& accelerator, std::function<void()> on_press) = 0;

  // Deep links of the program's schemes: those on the first instance's own command line and those
  // forwarded by later starts, each delivered once, on the main loop. Links that arrived before a
  // handler was set are delivered to it when it is set.
  virtual void on_deep_link(std::function<void(const std::string& url)> handler) = 0;
  // Every later start of the program: its arguments (program path first) and working folder, on
  // the main loop. The deep links among them also go to the deep-link handler.
  virtual void on_second_instance(
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)> handler) = 0;

  // Process control.
  [[noreturn]] virtual void exit(int code) = 0;
  [[noreturn]] virtual void restart() = 0;
};

}  // namespace voxlane::shell
