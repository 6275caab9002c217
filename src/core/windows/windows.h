#pragma once
// The four windows (pill, dashboard, sign-in, setup wizard) and everything native about the pill:
// its sizes, where it sits, how its position is remembered and how it stays above other windows
// without taking the keyboard focus. Window work asked from other threads is posted to the main
// loop; the shell carries the rest there.
#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "common/clock.h"
#include "core/ports.h"
#include "core/recording/threads.h"
#include "shell/shell.h"

namespace voxlane::core {

inline constexpr std::string_view kPillLabel = "pill";
inline constexpr std::string_view kDashboardLabel = "dashboard";
inline constexpr std::string_view kLoginLabel = "login";
inline constexpr std::string_view kSetupLabel = "setup";

shell::WindowDef pill_window_def();
shell::WindowDef dashboard_window_def();
shell::WindowDef login_window_def();
// The title is the setup title in `language`.
shell::WindowDef setup_window_def(std::string_view language);

class Windows final : public WindowsPort {
 public:
  // `icon_png`: the program's window icon (must outlive this object).
  Windows(shell::Shell& shell, std::shared_ptr<Clock> clock, std::span<const unsigned char> icon_png);
  ~Windows() override;  // stops the enforcer and waits for the repeats

  // WindowsPort: both post their work to the main loop and return at once.
  void show_pill(AppState mode) override;
  void on_session_expired() override;

  // The pill, on the calling thread (page commands run on the main loop).
  // Top-left of a content box of `box` at the stored point; stores the default when none is
  // saved. A saved point on no connected monitor gives the default placement and stays stored.
  shell::Point pill_position(shell::Size box);
  void show_pill_now(AppState mode);
  void record_pill_position();
  // Forgets the point, then shows the compact pill at the default; the error is the settings
  // write's coded failure (the pill then stays at the stored point).
  std::expected<void, std::string> reset_pill_position();
  // Evaluates the compact position first (storing the default), then builds the pill off screen.
  shell::Status create_pill_window();
  void set_taskbar_icon(std::string_view label);
  // Starts the thread "topmost-enforcer", which re-asserts the pill's keep-above every 2 s.
  void setup_topmost_enforcer();

  // The other windows.
  void open_dashboard();
  void open_dashboard_logs();  // then "switch-page" "logs" 300 ms later
  shell::Status open_login_window();
  shell::Status open_setup_wizard();
  // The setup window without its log line (the work after sign-in).
  shell::Status create_setup_window();

  // Tests: waits for the repeats and the logs-page thread.
  void wait_idle();

 private:
  void session_expired_now();
  void stop_enforcer();

  shell::Shell& shell_;
  std::shared_ptr<Clock> clock_;
  std::span<const unsigned char> icon_png_;
  TaskThreads short_threads_;  // session-expired repeats, logs-page switch

  std::mutex enforcer_mu_;
  std::condition_variable enforcer_cv_;
  bool enforcer_stop_ = false;     // guarded by enforcer_mu_
  bool enforcer_started_ = false;  // guarded by enforcer_mu_
  TaskThreads enforcer_;
};

}  // namespace voxlane::core
