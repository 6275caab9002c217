// The setup wizard: its step, its choices, the microphone check, the key trial with its own key
// monitor, and the finish (by the page, or automatically on a trial press while armed).
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/log.h"
#include "core/commands/registry.h"
#include "core/startup.h"
#include "store/config.h"
#include "store/languages.h"

namespace voxlane::core::commands {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("voxlane_lib"); }

using Status = std::expected<void, std::string>;

// Every step runs whatever the one before gave, and none of them stops setup: a settings setter
// logs its own failure, and a launch at sign-in that cannot be switched is logged here once. The
// dashboard reads the real state of both.
void save_onboarding_config(const CommandDeps& d, const OnboardingConfig& cfg) {
  (void)save_language(cfg.language);
  (void)save_input_device(cfg.input_device);
  if (d.selected_device) *lock_recover(*d.selected_device) = cfg.input_device;
  if (auto ok = cfg.autostart ? d.shell->enable_autostart() : d.shell->disable_autostart(); !ok)
    logger()->warn("Launch at sign-in could not be switched {}: {}", cfg.autostart ? "on" : "off", ok.error());
}

// Onboarding stored as completed, the wizard closed and the normal flow started. A completion
// that cannot be stored does not keep the user in the wizard: the setter has logged it, and the
// activity list shows it once; the next start opens the wizard again.
void finish_onboarding(const CommandDeps& d) {
  if (auto saved = save_onboarding_completed(true); !saved && d.activity) d.activity->push("error", saved.error());
  if (d.shell->has_window("setup")) (void)d.shell->close_window("setup");
  if (d.hooks.start_normal_flow) d.hooks.start_normal_flow();
}

// On the main loop, after a passed trial press while armed.
void auto_finish_onboarding(const CommandDeps& d, CommandWorkers& w) {
  save_onboarding_config(d, {default_language(), std::nullopt, true});
  w.setup_completed_notice.exchange(true);
  finish_onboarding(d);
  if (d.hooks.open_dashboard) d.hooks.open_dashboard();
}

// The key trial's thread: the events of its own key monitor until that monitor's queue closes
// (a newer monitor took the keys over) or the table ends.
void key_trial(const CommandDeps& d, CommandWorkers& w, std::weak_ptr<CommandWorkers> weak, const std::string& key,
               std::stop_token stop) {
  auto events = d.key_monitor->start(key);
  if (!events) {
    logger()->warn("Key trial monitor failed: {}", events.error());
    return;
  }
  d.key_monitor->set_menu_gesture_guard(key);
  logger()->info("Key trial monitor started for onboarding (key={}, uses_altgr={})", key,
                 d.desktop && d.desktop->has_altgr());
  while (!stop.stop_requested()) {
    auto ev = events->recv(stop);
    if (!ev) {
      if (events->closed()) return;
      continue;  // the stop was requested
    }
    switch (*ev) {
      case KeyEvent::ComboDown:
        logger()->info("Key trial: activation key down");
        d.shell->emit("fn-key-down", nullptr);
        break;
      case KeyEvent::ComboUp:
        logger()->info("Key trial: activation key up (trial passed)");
        d.shell->emit("fn-key-up", nullptr);
        if (w.auto_finish_armed.exchange(false)) {
          logger()->info("Trial passed while armed: finishing setup");
          d.shell->post([d, weak] {
            if (auto workers = weak.lock()) auto_finish_onboarding(d, *workers);
          });
        }
        break;
      case KeyEvent::WrongAlt: d.shell->emit("fn-trial-wrong-alt", nullptr); break;
      case KeyEvent::Escape: break;
    }
  }
}

CommandResult from_status(const Status& s) {
  if (!s) return std::unexpected(s.error());
  return null_reply();
}

}  // namespace

void register_onboarding(Registry& r) {
  const CommandDeps d = r.deps;
  const std::shared_ptr<CommandWorkers> workers = r.workers;
  CommandWorkers* w = workers.get();
  const std::weak_ptr<CommandWorkers> weak = workers;

  r.sync("cmd_get_onboarding_step",
         [](const Args&) -> CommandResult { return nlohmann::json(Config::load().behavior.onboarding_step); });

  r.sync("cmd_save_onboarding_step", [](const Args& a) -> CommandResult {
    auto step = a.u32("step");
    if (!step) return failure(step);
    return from_status(save_onboarding_step(*step));
  });

  r.sync("cmd_save_onboarding_config", [d](const Args& a) -> CommandResult {
    auto cfg = a.onboarding_config("cfg");
    if (!cfg) return failure(cfg);
    save_onboarding_config(d, *cfg);
    return null_reply();
  });

  r.sync("cmd_finish_onboarding", [d](const Args&) -> CommandResult {
    finish_onboarding(d);
    return null_reply();
  });

  r.sync("cmd_take_setup_completed_notice", [w](const Args&) -> CommandResult {
    const bool was = w->setup_completed_notice.exchange(false);
    logger()->info("Dashboard took setup-completed notice: {}", was);
    return nlohmann::json(was);
  });

  r.sync("cmd_start_fn_trial", [d, w, weak](const Args&) -> CommandResult {
    const std::string key = Config::load().behavior.activation_key;
    auto started = w->start_trial([d, w, weak, key](std::stop_token stop) { key_trial(d, *w, weak, key, stop); });
    if (!started) logger()->error("Key trial thread could not start: {}", started.error());
    return null_reply();
  });

  r.sync("cmd_arm_auto_finish", [w](const Args&) -> CommandResult {
    logger()->info("Auto-finish armed: the next passed trial press ends setup");
    w->auto_finish_armed.exchange(true);
    return null_reply();
  });

  r.sync("cmd_disarm_auto_finish", [w](const Args&) -> CommandResult {
    if (w->auto_finish_armed.exchange(false)) logger()->info("Auto-finish disarmed");
    return null_reply();
  });

  r.sync("cmd_check_accessibility",
         [](const Args&) -> CommandResult { return nlohmann::json(!permissions_forced_off()); });

  r.sync("cmd_request_accessibility", [](const Args&) -> CommandResult { return null_reply(); });

  r.sync("cmd_request_microphone", [d](const Args&) -> CommandResult {
    auto ok = d.desktop->request_microphone_access();
    if (!ok) {
      logger()->warn("Microphone request failed: {}", ok.error());
      return failure(ok);
    }
    return null_reply();
  });

  r.sync("cmd_check_microphone_detail", [d, w](const Args&) -> CommandResult {
    const MicCheck check = d.desktop->check_microphone_status();
    {
      auto last = lock_recover(w->last_mic_check);
      if (*last != check) {
        if (check.detail) logger()->info("Onboarding mic check: {} ({})", check.status, *check.detail);
        else logger()->info("Onboarding mic check: {}", check.status);
        *last = check;
      }
    }
    return nlohmann::json{{"status", check.status},
                          {"detail", check.detail ? nlohmann::json(*check.detail) : nlohmann::json(nullptr)}};
  });
}

}  // namespace voxlane::core::commands
