/*
 * Builds the window definitions and carries out the work on the windows through the shell.
 * Requests made through show_pill and on_session_expired are posted to the shell and then run by
 * their _now counterparts. The pill's place comes from the stored settings on each showing, with
 * the default placement as the fallback, and no copy of it is kept here. Delayed events run on
 * short_threads_ and the repeated keep-above on enforcer_. Both use this object, so the destructor
 * waits for them.
 */
#include "core/windows/windows.h"

#include "common/log.h"
#include "core/locale.h"
#include "core/windows/pill.h"
#include "store/config.h"

namespace voxlane::core {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("voxlane_lib"); }

// The common base of the dashboard, sign-in and setup windows; the dashboard and setup definitions
// then override single fields, such as resizable or the title.
shell::WindowDef focused_page(std::string_view label, std::string page, shell::Size size) {
  shell::WindowDef d;
  d.label = std::string(label);
  d.page = std::move(page);
  d.title = "voxlane";
  d.size = size;
  d.resizable = false;
  d.focused = true;
  d.dark_theme = true;
  d.centered = true;
  return d;
}

}  // namespace

shell::WindowDef pill_window_def() {
  shell::WindowDef d;
  d.label = std::string(kPillLabel);
  d.page = "index.html";
  d.title = "voxlane";
  d.size = pill::kCompact;
  // Off screen until show_pill_now sets the real bounds, so the new window does not appear at a
  // wrong place first.
  d.position = shell::Point{-9999, -9999};
  d.resizable = false;
  d.decorated = false;
  d.transparent = true;
  d.always_on_top = true;
  d.focused = false;
  d.skip_taskbar = true;
  d.shadow = false;
  d.content_shape = pill::content_box;
  return d;
}

shell::WindowDef dashboard_window_def() {
  shell::WindowDef d = focused_page(kDashboardLabel, "dashboard.html", {820, 608});
  d.min_size = shell::Size{700, 420};
  d.resizable = true;
  d.background = shell::Rgba{15, 15, 15, 255};
  return d;
}

shell::WindowDef login_window_def() { return focused_page(kLoginLabel, "login.html", {380, 480}); }

shell::WindowDef setup_window_def(std::string_view language) {
  shell::WindowDef d = focused_page(kSetupLabel, "setup.html", {480, 560});
  d.title = translate(language, "window.setup_title");
  return d;
}

Windows::Windows(shell::Shell& shell, std::shared_ptr<Clock> clock, std::span<const unsigned char> icon_png)
    : shell_(shell), clock_(std::move(clock)), icon_png_(icon_png) {}

Windows::~Windows() {
  // The enforcer loops until it is told to stop, so it needs the stop flag; the short threads end
  // by themselves and are only waited for.
  stop_enforcer();
  short_threads_.wait_idle();
}

// --- the pill ------------------------------------------------------------------------------------

shell::Point Windows::pill_position(shell::Size box) {
  const Config cfg = Config::load();
  const auto monitors = shell_.monitors();
  const auto& b = cfg.behavior;
  // Both coordinates are needed: with only one stored, the pair counts as not saved and the
  // default replaces it.
  const bool saved = b.pill_position_x && b.pill_position_y;
  if (saved) {
    const shell::Point point{*b.pill_position_x, *b.pill_position_y};
    if (pill::on_a_monitor(monitors, point)) return pill::top_left_for(point, box);
    // The monitor may come back (docking, a monitor list read while it changes): the point stays
    // stored and is used again then.
    logger()->info("Saved pill position ({}, {}) is on no connected monitor; using the default placement", point.x,
                   point.y);
  }
  const shell::Point top_left = pill::default_top_left(monitors, shell_.cursor_position(), box);
  if (!saved) {
    // The stored point is the same whichever box asked first. With a 1920 x 1080 monitor, scale 1
    // and inset 40, the compact box at (934, 1008) and the expanded content at (845, 990) both
    // give (960, 1030).
    const shell::Point point = pill::bottom_centre_of(top_left, box);
    (void)save_pill_position(point.x, point.y);
  }
  return top_left;
}

void Windows::show_pill(AppState mode) {
  shell_.post([this, mode] { show_pill_now(mode); });
}

void Windows::show_pill_now(AppState mode) {
  // A posted call may run when the pill window does not exist; then no position is worked out or
  // stored either.
  if (!shell_.has_window(kPillLabel)) return;
  shell::Size size;
  shell::Point at;
  if (mode == AppState::Idle) {
    size = pill::kCompact;
    at = pill_position(pill::kCompact);
  } else {
    size = pill::kExpanded;
    // The position is worked out for the visible content, then moved out by the margin to get the
    // window. For the point (960, 1030) the content starts at (845, 990) and the 310 x 120 window
    // at (805, 950).
    const shell::Point content = pill_position(pill::kExpandedContent);
    at = {content.x - pill::kMargin, content.y - pill::kMargin};
  }
  // Size and place in one step: a window manager that saw the new size at the old place first
  // would push the window back onto the screen, away from the point. The keep-above runs whatever
  // that gave; the pill is never focused here.
  (void)shell_.set_window_bounds(kPillLabel, {at.x, at.y, size.width, size.height});
  (void)shell_.set_always_on_top(kPillLabel, true);
}

void Windows::record_pill_position() {
  auto position = shell_.outer_position(kPillLabel);
  auto size = shell_.outer_size(kPillLabel);
  // Without both values there is no point to work out, so the stored one is left alone.
  if (!position || !size) return;
  const auto scale = shell_.scale_factor(kPillLabel);
  const shell::Point point = pill::point_from_window(*position, *size, scale ? *scale : 1.0);
  (void)save_pill_position(point.x, point.y);
}

std::expected<void, std::string> Windows::reset_pill_position() {
  // The point is cleared before the pill is shown, because show_pill_now reads the settings again;
  // finding none, pill_position stores the default anew.
  auto reset = voxlane::reset_pill_position();
  show_pill_now(AppState::Idle);
  return reset;
}

shell::Status Windows::create_pill_window() {
  (void)pill_position(pill::kCompact);
  return shell_.create_window(pill_window_def());
}

void Windows::set_taskbar_icon(std::string_view label) {
  // A missing icon is only logged; the window stays usable.
  if (auto ok = shell_.set_window_icon(label, icon_png_); !ok)
    logger()->warn("set_taskbar_icon: failed for {}: {}", label, ok.error());
}

void Windows::setup_topmost_enforcer() {
  if (!shell_.has_window(kPillLabel)) return;
  {
    std::lock_guard lk(enforcer_mu_);
    // Tested and set under one lock, so two callers cannot start two threads, and none starts once
    // the stop has been asked for.
    if (enforcer_started_ || enforcer_stop_) return;
    enforcer_started_ = true;
  }
  // The posted job captures this pointer and not `this`, so it does not touch the Windows object,
  // which may have ended by the time the job runs.
  shell::Shell* sh = &shell_;
  (void)enforcer_.start("topmost-enforcer", [this, sh] {
    std::unique_lock lk(enforcer_mu_);
    for (;;) {
      // True means the stop flag is set, which ends the thread without sitting out the rest of the
      // two seconds.
      if (clock_->wait_for(lk, enforcer_cv_, std::chrono::seconds(2), [this] { return enforcer_stop_; })) return;
      // Unlocked around the post, so stop_enforcer need not wait for the shell to set its flag.
      lk.unlock();
      // Keep-above again, without moving, sizing or focusing it; a failure is ignored.
      sh->post([sh] { (void)sh->set_always_on_top(kPillLabel, true); });
      lk.lock();
    }
  });
  logger()->info("Topmost enforcer started (2s interval)");
}

void Windows::stop_enforcer() {
  {
    std::lock_guard lk(enforcer_mu_);
    // Set under the mutex, so the change cannot fall unnoticed between the enforcer's test of the
    // flag and its sleep.
    enforcer_stop_ = true;
  }
  enforcer_cv_.notify_all();
  enforcer_.wait_idle();
}

// --- the other windows ---------------------------------------------------------------------------

void Windows::open_dashboard() {
  // An open dashboard is brought forward instead of a second one being created.
  if (shell_.has_window(kDashboardLabel)) {
    (void)shell_.show_window(kDashboardLabel);
    (void)shell_.focus_window(kDashboardLabel);
    return;
  }
  if (shell_.create_window(dashboard_window_def())) set_taskbar_icon(kDashboardLabel);
}

void Windows::open_dashboard_logs() {
  open_dashboard();
  // A dashboard that was just created listens once its page has loaded.
  (void)short_threads_.start_unnamed("logs-page", [this] {
    // The wait applies to a dashboard that was already open as well.
    clock_->sleep_for(std::chrono::milliseconds(300));
    shell_.emit("switch-page", "logs");
  });
}

shell::Status Windows::open_login_window() {
  auto ok = shell_.create_window(login_window_def());
  if (ok) logger()->info("Login window opened.");
  return ok;
}

shell::Status Windows::create_setup_window() {
  // The language is read when the window is created; the title does not follow a later change.
  return shell_.create_window(setup_window_def(Config::load().behavior.language));
}

shell::Status Windows::open_setup_wizard() {
  auto ok = create_setup_window();
  if (ok) logger()->info("Onboarding setup wizard opened.");
  return ok;
}

void Windows::on_session_expired() {
  shell_.post([this] { session_expired_now(); });
}

void Windows::session_expired_now() {
  // Read before open_dashboard, which may create the window and would make the answer true in
  // either case.
  const bool existed = shell_.has_window(kDashboardLabel);
  shell_.emit("session-expired", nullptr);
  open_dashboard();
  if (existed) return;
  // The page of a dashboard that was just created listens only once it has loaded.
  (void)short_threads_.start_unnamed("session-expired", [this] {
    using std::chrono::milliseconds;
    // The waits add up: the event is sent about 250, 600, 1000 and 1600 ms after the thread
    // starts. A page may get it several times and has to cope with that.
    for (const auto wait : {milliseconds(250), milliseconds(350), milliseconds(400), milliseconds(600)}) {
      clock_->sleep_for(wait);
      shell_.emit("session-expired", nullptr);
    }
  });
}

// The enforcer is left out, since it ends only when stopped and waiting for it here would not
// return.
void Windows::wait_idle() { short_threads_.wait_idle(); }

}  // namespace voxlane::core
