#include "app/permissions.h"

#include <initializer_list>

#include "shell/operations.h"

namespace voxlane::app {

bool WindowPermissions::allows(std::string_view label, std::string_view name) const {
  const auto* g = grants_of(label);
  return g != nullptr && g->contains(name);
}

const std::set<std::string, std::less<>>* WindowPermissions::grants_of(std::string_view label) const {
  auto it = grants_.find(label);
  return it == grants_.end() ? nullptr : &it->second;
}

std::set<std::string, std::less<>> WindowPermissions::all_names() const {
  std::set<std::string, std::less<>> out;
  for (const auto& [label, names] : grants_) out.insert(names.begin(), names.end());
  return out;
}

namespace {

using Names = std::set<std::string, std::less<>>;

Names names(std::initializer_list<std::string_view> list) {
  Names out;
  for (auto n : list) out.emplace(n);
  return out;
}

void add(Names& to, std::initializer_list<std::string_view> list) {
  for (auto n : list) to.emplace(n);
}

}  // namespace

WindowPermissions build_window_permissions() {
  namespace op = shell::op;
  // Events reach a page only through a subscription, so every page that listens needs both.
  const auto events = {op::kEventListen, op::kEventUnlisten};

  // The pill: shown, resized and placed by the core on request; dragged by the user; the
  // recording it shows can be stopped or cancelled from it.
  Names pill = names({"cmd_get_config", "cmd_show_pill", "cmd_resize_pill_hover", "cmd_resize_pill_idle",
                      "cmd_save_pill_position", "cmd_open_dashboard", "cmd_open_dashboard_logs", "cmd_stop_recording",
                      "cmd_cancel_recording", op::kStartDragging});
  add(pill, events);

  // The sign-in window: the browser sign-in, the success mark and its drag region.
  Names login = names({"cmd_get_config", "cmd_login", op::kStartDragging});
  add(login, events);

  // The setup wizard, its key trial included.
  Names setup = names({"cmd_get_config",
                       "cmd_get_platform",
                       "cmd_get_default_language",
                       "cmd_get_languages",
                       "cmd_save_lang",
                       "cmd_check_microphone_detail",
                       "cmd_request_microphone",
                       "cmd_get_onboarding_step",
                       "cmd_save_onboarding_step",
                       "cmd_save_onboarding_config",
                       "cmd_finish_onboarding",
                       "cmd_start_fn_trial",
                       "cmd_arm_auto_finish",
                       "cmd_disarm_auto_finish",
                       "cmd_start_key_capture",
                       "cmd_stop_key_capture",
                       "cmd_save_activation_key",
                       "cmd_check_accessibility",
                       "cmd_request_accessibility",
                       "cmd_open_system_settings"});
  add(setup, events);

  // The dashboard with its four pages, its window sizing, drag regions and version labels.
  Names dashboard = names(
      {"cmd_get_config", "cmd_get_platform", "cmd_get_languages", "cmd_get_default_language", "cmd_save_lang",
       "cmd_list_input_devices", "cmd_save_device", "cmd_save_mute", "cmd_save_stt_model", "cmd_save_activation_key",
       "cmd_start_key_capture", "cmd_stop_key_capture", "cmd_start_mic_capture", "cmd_stop_mic_capture",
       "cmd_reset_pill_position", "cmd_get_autostart", "cmd_toggle_autostart", "cmd_open_url", "cmd_login",
       "cmd_logout", "cmd_get_session_status", "cmd_get_usage", "cmd_delete_account", "cmd_check_update",
       "cmd_install_update", "cmd_take_setup_completed_notice", "cmd_get_activity_log", "cmd_clear_transcript_log",
       "cmd_get_dictionary", "cmd_add_dictionary_entry", "cmd_remove_dictionary_entry", "cmd_sync_dictionary_pull",
       // Commands no page calls yet, with the same contract as the others.
       "cmd_get_os_language", "cmd_toggle_dictionary_entry", "cmd_get_session", "cmd_get_auth_mode",
       "cmd_get_transcript_log", "cmd_get_transcript_log_size", "cmd_start_mic_test", "cmd_stop_mic_test",
       "cmd_get_mic_level", "cmd_restart_app", op::kAppVersion, op::kSetSize, op::kCenter, op::kSetFocus,
       op::kStartDragging, op::kToggleMaximize});
  add(dashboard, events);

  return WindowPermissions({{"pill", std::move(pill)},
                            {"login", std::move(login)},
                            {"setup", std::move(setup)},
                            {"dashboard", std::move(dashboard)}});
}

}  // namespace voxlane::app
