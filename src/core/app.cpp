#include "core/app.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "core/commands/table.h"
#include "core/startup.h"
#include "server/auth.h"

namespace voxlane::core {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("voxlane_lib"); }

bool is_deep_link(const std::string& arg) { return arg.starts_with("voxlane://"); }

}  // namespace

std::optional<std::string> initial_input_device(const Config& cfg) {
  const auto& device = cfg.behavior.input_device;
  if (!device || device->empty()) return std::nullopt;
  logger()->info("Loaded input device from config: {}", *device);
  return device;
}

AppStates initial_states(const Config& cfg) {
  AppStates states;
  states.selected_device->set(initial_input_device(cfg));
  states.activity->reload_from_transcripts();
  return states;
}

App::App(shell::Shell& shell, AppPorts ports, AppStates states, Config settings)
    : shell_(shell), ports_(std::move(ports)), states_(std::move(states)), settings_(std::move(settings)) {
  if (!ports_.clock) ports_.clock = system_clock();
  executor_ = std::make_shared<Executor>(std::max<std::size_t>(1, ports_.executor_threads), "async-runtime");
  windows_ = std::make_shared<Windows>(shell_, ports_.clock, ports_.window_icon_png);

  // The shell lives longer than everything here.
  dictation_events_ = std::make_shared<DictationEvents>(shell_, windows_);
  DictationDeps d;
  d.clock = ports_.clock;
  d.events = dictation_events_;
  d.recorder = ports_.recorder;
  d.speech = ports_.speech;
  d.injector = ports_.injector;
  d.mute = ports_.mute;
  d.windows = windows_;
  d.keys = ports_.keys;
  d.register_shortcut = [this](const std::string& accelerator, std::function<void()> on_press) {
    return shell_.register_shortcut(accelerator, std::move(on_press));
  };
  d.executor = executor_;
  d.state = states_.recording;
  d.generation = states_.generation;
  d.selected_device = states_.selected_device;
  d.activity = states_.activity;
  dictation_ = Dictation::create(std::move(d));

  NormalFlowDeps f;
  f.shell = &shell_;
  f.windows = windows_.get();
  f.keys = ports_.keys;
  std::weak_ptr<Dictation> dictation = dictation_;
  f.key_monitor_init_thread = [dictation](const std::string& key) {
    if (auto dc = dictation.lock()) dc->key_monitor_init_thread(key);
  };
  f.key_handler_thread = [dictation](KeyEventChannel::Receiver events) {
    if (auto dc = dictation.lock()) dc->key_handler_thread(std::move(events));
  };
  f.register_fallback_shortcut = [dictation] {
    if (auto dc = dictation.lock()) dc->register_fallback_shortcut();
  };
  f.quit = [this] { quit(); };
  flow_ = std::make_unique<NormalFlow>(std::move(f));

  pull_loop_ = std::make_unique<DictionaryPullLoop>(
      ports_.clock, ports_.pull_dictionary ? ports_.pull_dictionary : [] {});
}

App::~App() {
  pull_loop_.reset();
  work_.wait_idle();
  flow_.reset();
  dictation_->wait_idle();
  windows_->wait_idle();
  executor_->shutdown();
}

shell::CommandTable App::command_table() {
  CommandDeps d;
  d.selected_device = states_.selected_device;
  d.activity = states_.activity;
  d.mic_test = states_.mic_test;
  d.mic_capture = states_.mic_capture;
  d.shell = &shell_;
  d.app_hooks = this;
  d.executor = executor_;
  d.clock = ports_.clock;
  d.updater = ports_.updater;
  d.desktop = ports_.desktop;
  d.audio = ports_.audio;
  d.key_monitor = ports_.keys;

  CommandHooks& h = d.hooks;
  Windows* w = windows_.get();
  std::weak_ptr<Dictation> dictation = dictation_;
  h.stop_recording = [dictation] {
    if (auto dc = dictation.lock()) dc->stop_recording_command();
  };
  h.cancel_recording = [dictation] {
    if (auto dc = dictation.lock()) dc->cancel_recording_command();
  };
  // The page's own sizes of the pill (its first show, a hover and its end, an error dismissed)
  // count at rest only: during a recording and its processing the core sizes the pill, and a page
  // that has not heard of that recording yet must not shrink or re-expand it.
  auto recording = states_.recording;
  h.show_pill_compact = [w, recording] {
    if (recording->get() == AppState::Idle) w->show_pill_now(AppState::Idle);
  };
  h.show_pill_hover = [w, recording] {
    if (recording->get() == AppState::Idle) w->show_pill_now(AppState::PushToTalk);
  };
  h.save_pill_position = [w] { w->record_pill_position(); };
  h.reset_pill_position = [w] { return w->reset_pill_position(); };
  h.open_dashboard = [w] { w->open_dashboard(); };
  h.open_dashboard_logs = [w] { w->open_dashboard_logs(); };
  h.start_normal_flow = [this] { start_normal_flow_after_onboarding(); };
  h.language_changed = [this] { flow_->retranslate_tray(Config::load().behavior.language); };
  h.restart_app = [this] {
    logger()->info("App restart requested from onboarding");
    shell_.restart();
  };
  return build_command_table(d);
}

shell::AsyncRunner App::async_runner() { return executor_runner(executor_); }

shell::Status App::setup() {
  // The first window.
  // A session kept for another server than the settings name still starts the flow: the dashboard
  // says why it is not used, and correcting the settings brings it back.
  switch (choose_first_window(ports_.speech->has_stored_session(), settings_.behavior.onboarding_completed,
                              permissions_forced_off())) {
    case FirstWindow::Login:
      // Tray, pill and key monitor come after the sign-in.
      logger()->info("Not authenticated, showing login window");
      if (auto ok = windows_->open_login_window(); !ok) return ok;
      break;
    case FirstWindow::Setup:
      if (auto ok = windows_->open_setup_wizard(); !ok) return ok;
      break;
    case FirstWindow::SetupFromStep2:
      logger()->info("Accessibility not granted, re-showing onboarding from step 2");
      (void)save_onboarding_step(2);
      if (auto ok = windows_->open_setup_wizard(); !ok) return ok;
      break;
    case FirstWindow::NormalFlow:
      if (auto ok = flow_->start_on_launch(settings_); !ok) return ok;
      break;
  }
  set_up_ = true;
  // Sign-in callbacks, those of our own command line included (the shell keeps them until now),
  // once the sign-in window they close is there.
  shell_.on_deep_link(
      [this](const std::string& url) { server::handle_deep_link(*this, json::dump(nlohmann::json::array({url}))); });
  if (auto err = pull_loop_->start()) return std::unexpected("Failed to start the dictionary pull thread: " + *err);
  if (ports_.update_check) {
    if (auto err = work_.start("update-check", [this] { ports_.update_check(*this); }))
      logger()->error("Failed to start the update check: {}", *err);
  }
  return {};
}

void DictationEvents::emit(const std::string& event, const nlohmann::json& payload) {
  if (event == "state-change") {
    const bool idle = payload == "idle";
    running_.store(!idle);
    if (idle && dashboard_wanted_.exchange(false)) shell_.post([windows = windows_] { windows->open_dashboard(); });
  }
  shell_.emit(event, payload);
}

bool DictationEvents::open_dashboard_after_dictation() {
  if (!running_.load()) return false;
  dashboard_wanted_.store(true);
  // The dictation may have ended in between: then whichever side takes the wish opens the dashboard.
  return running_.load() || !dashboard_wanted_.exchange(false);
}

void App::on_second_instance(const std::vector<std::string>& args) {
  logger()->info("Another instance attempted to start. argv: {}", args_for_log(args));
  bool any_link = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!is_deep_link(args[i])) continue;
    any_link = true;
    logger()->info("Deep link received via single-instance: {}", loggable_link(args[i]));
  }
  // Without a tray icon on screen a closed dashboard would be out of reach: a plain start brings
  // it back, as the tray's item would.
  if (flow_->started() && !any_link && !shell_.tray_shown()) {
    if (dictation_events_->open_dashboard_after_dictation()) {
      logger()->info("No tray icon is shown: the dashboard opens once the dictation has ended");
      return;
    }
    logger()->info("No tray icon is shown: opening the dashboard");
    windows_->open_dashboard();
    return;
  }
  // Before the normal flow, with its window closed, nothing would ever show again: a later start
  // brings the sign-in window back (before its links are handled, so a callback finds it), or the
  // setup wizard when a session is stored.
  const bool any_window = shell_.has_window(kLoginLabel) || shell_.has_window(kDashboardLabel) ||
                          shell_.has_window(kSetupLabel) || shell_.has_window(kPillLabel);
  // A start that arrives before the set-up step has chosen the first window leaves that to it.
  if (!set_up_ || any_window || flow_->started()) return;
  if (!ports_.speech->has_stored_session()) {
    if (auto ok = windows_->open_login_window(); !ok)
      logger()->error("Failed to reopen the login window: {}", ok.error());
  } else if (auto ok = windows_->open_setup_wizard(); !ok) {
    logger()->error("Failed to reopen the setup wizard: {}", ok.error());
  }
}

void App::on_window_event(const shell::WindowEvent& event) {
  using K = shell::WindowEventKind;
  if (event.kind != K::CloseRequested && event.kind != K::Destroyed) return;
  if (event.label != kSetupLabel && event.label != kDashboardLabel) return;
  if (!ports_.desktop || !ports_.desktop->key_capture_active()) return;
  ports_.desktop->stop_key_capture();
  logger()->warn("Window '{}' closed while key capture was active — capture force-released", event.label);
}

void App::start_after_login() {
  auto err = work_.start_unnamed("after-login", [this] {
    const Config cfg = Config::load();
    if (cfg.behavior.onboarding_completed) {
      if (auto ok = flow_->start(cfg); !ok) logger()->error("Failed to start normal flow after login: {}", ok.error());
    } else if (auto ok = windows_->create_setup_window(); !ok) {
      logger()->error("Failed to open setup wizard after login: {}", ok.error());
    }
  });
  if (err) logger()->error("Failed to start the work after login: {}", *err);
}

void App::start_normal_flow_after_onboarding() {
  auto err = work_.start_unnamed("after-onboarding", [this] {
    if (auto ok = flow_->start(Config::load()); !ok) logger()->error("Failed to start normal flow: {}", ok.error());
  });
  if (err) logger()->error("Failed to start normal flow: {}", *err);
}

void App::wait_idle() {
  work_.wait_idle();
  dictation_->wait_idle();
  executor_->wait_idle();
  windows_->wait_idle();
}

void App::emit(const std::string& event, const nlohmann::json& payload) { shell_.emit(event, payload); }
void App::reload_activity_from_transcripts() { states_.activity->reload_from_transcripts(); }
void App::clear_activity_log() { states_.activity->clear(); }
bool App::window_exists(const std::string& label) { return shell_.has_window(label); }
void App::close_window(const std::string& label) { (void)shell_.close_window(label); }
void App::spawn(std::function<void()> task) {
  if (!executor_->post(std::move(task))) logger()->warn("Background task dropped: the runtime is shut down");
}
void App::quit() {
  // A key press from here on mutes nothing that this restore would not undo.
  if (ports_.begin_clean_end) ports_.begin_clean_end();
  if (ports_.restore_output) ports_.restore_output();
  exit_process(0);
}

// Every way out but a crash (which has its own) and the restart: no recording outlives the process.
void App::exit_process(int code) {
  if (ports_.begin_clean_end) ports_.begin_clean_end();
  if (ports_.recorder) ports_.recorder->shutdown();
  if (ports_.remove_recordings) ports_.remove_recordings();
  shell_.exit(code);
}

}  // namespace voxlane::core
