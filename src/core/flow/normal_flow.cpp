/*
 * Brings up the application's normal running state once: tray, pill window, key handling and
 * dashboard. The two start methods differ in where the key monitor is started: start_on_launch
 * leaves it to a thread, start does it in the call and gives a thread only the events. Either
 * returns at the first step that fails. A separate loop class calls a pull function at intervals
 * on its own thread until it is destroyed.
 */
#include "core/flow/normal_flow.h"

#include "common/log.h"
#include "core/locale.h"

namespace voxlane::core {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("voxlane_lib"); }

}  // namespace

// Only the labels are translated; the ids must match those on_tray_menu compares with.
std::vector<shell::TrayItem> tray_menu(std::string_view language) {
  return {{"dashboard", translate(language, "tray.dashboard"), true},
          shell::TrayItem::separator(),
          {"quit", translate(language, "tray.quit"), true}};
}

NormalFlow::NormalFlow(NormalFlowDeps deps) : d_(std::move(deps)) {}

// The key threads capture this, so they have to end before the members go.
NormalFlow::~NormalFlow() { key_threads_.wait_idle(); }

// The exchange tests and sets in one step, so of two simultaneous requests just one gets true. The
// loser's start returns success without doing anything.
bool NormalFlow::claim() {
  if (started_.exchange(true)) {
    logger()->info("Normal flow already started; request ignored");
    return false;
  }
  return true;
}

shell::Status NormalFlow::create_tray(const Config& cfg) {
  const std::string& lang = cfg.behavior.language;
  return d_.shell->create_tray(translate(lang, "tray.tooltip"), tray_menu(lang),
                               [this](const std::string& id) { on_tray_menu(id); });
}

shell::Status NormalFlow::create_pill() {
  if (auto ok = d_.windows->create_pill_window(); !ok) return ok;
  d_.windows->set_taskbar_icon(kPillLabel);
  d_.windows->setup_topmost_enforcer();
  return {};
}

shell::Status NormalFlow::start_on_launch(const Config& cfg) {
  if (!claim()) return {};
  if (auto ok = create_tray(cfg); !ok) return ok;
  if (auto ok = create_pill(); !ok) return ok;
  d_.windows->open_dashboard();
  // A copy for the thread, which may run after the caller's cfg is gone.
  const std::string key = cfg.behavior.activation_key;
  if (auto err = key_threads_.start("key-monitor-init", [this, key] { d_.key_monitor_init_thread(key); }))
    return std::unexpected("Failed to spawn key-monitor-init: " + *err);
  logger()->info("voxlane started.");
  return {};
}

shell::Status NormalFlow::start(const Config& cfg) {
  if (!claim()) return {};
  if (auto ok = create_tray(cfg); !ok) return ok;
  if (auto ok = create_pill(); !ok) return ok;
  // Read afresh from the stored configuration, unlike the tray's language, which comes from cfg.
  const std::string key = Config::load().behavior.activation_key;
  if (auto events = d_.keys->start(key)) {
    d_.keys->set_menu_gesture_guard(key);
    logger()->info("Key monitor active. Press activation key to record.");
    // Lets the closure be copied without copying the receiver; the thread then moves it out, once.
    auto rx = std::make_shared<KeyEventChannel::Receiver>(std::move(*events));
    if (auto err = key_threads_.start("key-handler", [this, rx] { d_.key_handler_thread(std::move(*rx)); }))
      return std::unexpected("Failed to spawn key-handler: " + *err);
  } else {
    logger()->warn("Key monitor failed: {}. Using fallback shortcut.", events.error());
    // A failed monitor is no failed start: the shortcut takes over and the status stays good.
    d_.register_fallback_shortcut();
  }
  d_.windows->open_dashboard();
  logger()->info("voxlane started.");
  return {};
}

void NormalFlow::on_tray_menu(const std::string& id) {
  if (id == "dashboard") {
    d_.windows->open_dashboard();
  } else if (id == "quit") {
    d_.quit();
  }
}

// Menu and tooltip are set independently: if one fails, it is logged and the other is still tried.
void NormalFlow::retranslate_tray(const std::string& language) {
  if (!d_.shell->has_tray()) return;
  if (auto ok = d_.shell->set_tray_menu(tray_menu(language)); !ok)
    logger()->error("Tray menu relocalization failed: {}", ok.error());
  if (auto ok = d_.shell->set_tray_tooltip(translate(language, "tray.tooltip")); !ok)
    logger()->error("Tray tooltip relocalization failed: {}", ok.error());
}

DictionaryPullLoop::DictionaryPullLoop(std::shared_ptr<Clock> clock, std::function<void()> pull)
    : clock_(std::move(clock)), pull_(std::move(pull)) {}

DictionaryPullLoop::~DictionaryPullLoop() {
  {
    // Set under the lock, so the loop cannot miss it between testing stop_ and going to sleep. A
    // pull already running is waited for.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.wait_idle();
}

// The first pull comes after 3 s, later ones an hour after the previous one ended: a first pull
// lasting 2 s puts the second at about 3605 s.
std::optional<std::string> DictionaryPullLoop::start() {
  return thread_.start_unnamed("dictionary-pull", [this] {
    std::unique_lock lk(mu_);
    auto wait = std::chrono::milliseconds(std::chrono::seconds(3));
    for (;;) {
      if (clock_->wait_for(lk, cv_, wait, [this] { return stop_; })) return;
      // Released during the pull, so the destructor can set stop_ meanwhile.
      lk.unlock();
      pull_();  // does its own checks and logging
      lk.lock();
      wait = std::chrono::milliseconds(std::chrono::hours(1));
    }
  });
}

}  // namespace voxlane::core
