#pragma once
// The desktop shell on GTK 3 + WebKitGTK 4.1 (X11): windows with web pages served from the
// program's private origin, the page bridge, tray, global shortcut, single instance, deep links,
// launch at sign-in and process control.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_origin.h"
#include "shell/router.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace voxlane::shell {

struct ShellConfig {
  std::string app_name;
  std::string version;
  std::string identifier;
  std::vector<std::string> deep_link_schemes;
  // Answers a request path of the private origin ("/dashboard.html"); nothing gives a 404.
  std::function<std::optional<ServedPage>(std::string_view path)> serve;
  // Whether window `label` may call `name` (page command or built-in operation).
  std::function<bool(std::string_view label, std::string_view name)> allows;
  CommandTable commands;
  AsyncRunner async_runner;  // where asynchronous commands run
  std::span<const unsigned char> default_icon_png;
  std::span<const unsigned char> tray_icon_png;
  std::vector<std::string> argv;                     // the program's own arguments, program path first
  std::string autostart_name;                        // the XDG autostart entry's name
  std::optional<std::filesystem::path> config_home;  // autostart entry, mimeapps.list; default from the environment
  // At start, make the running executable the user's handler of the first deep-link scheme (the
  // program does; tests that build a shell leave the user's handlers alone).
  bool register_link_handler = false;
  std::optional<std::filesystem::path> data_home;   // the handler's entry; default from the environment
  std::unique_ptr<SingleInstance> single_instance;  // the primary's, when there is one
  // Called on the main thread once the web engine has started in this process, with the signal
  // handlers it sets up for itself in place.
  std::function<void()> web_engine_started;
  // How the process ends, given by the program's start-up, which knows what else is under way then
  // (a crash path that owns the ending): `end_process` ends it with the code and does not return
  // (without it: the log flushed, then _exit); `before_restart` runs just before the restart
  // replaces the process, and may not return either.
  std::function<void(int code)> end_process;
  std::function<void()> before_restart;
};

class GtkShell final : public Shell {
 public:
  // Initialises GTK (once per process) and the web context. Call on the thread that runs the loop.
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(ShellConfig config);
  ~GtkShell() override;

  // Runs the main loop until quit(); `on_ready` runs on the loop once it has started.
  void run(std::function<void()> on_ready = {});
  // Ends run() (tests); the program itself ends through exit().
  void quit();
  // Replaces the page commands and their runner (any thread; calls already routed keep theirs).
  void set_commands(CommandTable commands, AsyncRunner runner);

  // Shell
  void emit(const std::string& event, const nlohmann::json& payload) override;
  Status create_window(const WindowDef& def) override;
  bool has_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status close_window(std::string_view label) override;
  Status set_window_size(std::string_view label, Size logical) override;
  Status set_window_position(std::string_view label, Point logical) override;
  Status set_window_bounds(std::string_view label, Rect logical) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  std::expected<Point, std::string> outer_position(std::string_view label) override;
  std::expected<Size, std::string> outer_size(std::string_view label) override;
  std::expected<double, std::string> scale_factor(std::string_view label) override;
  Status set_window_icon(std::string_view label, std::span<const unsigned char> png) override;
  void on_window_event(std::function<void(const WindowEvent&)> handler) override;
  std::optional<Point> cursor_position() override;
  std::vector<Monitor> monitors() override;
  void post(std::function<void()> work) override;
  Status create_tray(const std::string& tooltip, const std::vector<TrayItem>& menu,
                     std::function<void(const std::string& id)> on_menu) override;
  bool has_tray() override;
  bool tray_shown() override;
  Status set_tray_menu(const std::vector<TrayItem>& menu) override;
  Status set_tray_tooltip(const std::string& tooltip) override;
  std::expected<bool, std::string> autostart_enabled() override;
  Status enable_autostart() override;
  Status disable_autostart() override;
  Status register_shortcut(const std::string& accelerator, std::function<void()> on_press) override;
  void on_deep_link(std::function<void(const std::string& url)> handler) override;
  void on_second_instance(
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)> handler) override;
  // SIGTERM, SIGINT, SIGHUP and SIGQUIT: `handler` runs on the main loop in place of the default
  // ending.
  void on_termination_signal(std::function<void()> handler);
  [[noreturn]] void exit(int code) override;
  [[noreturn]] void restart() override;

  // Native X11 window id of a window (tests and the topmost check), 0 when unknown.
  unsigned long x11_window(std::string_view label);

 private:
  struct Impl;
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlane::shell
