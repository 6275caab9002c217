#pragma once
// The composition root: owns the shared states, the ports, the dictation, the executor, the
// windows and the normal flow; binds the page commands; implements what the server services need
// of the application; and carries the set-up step, second starts and window events.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "core/commands/ports.h"
#include "core/dictation.h"
#include "core/executor.h"
#include "core/flow/normal_flow.h"
#include "core/ports.h"
#include "core/recording/threads.h"
#include "core/state.h"
#include "core/windows/windows.h"
#include "server/app_hooks.h"
#include "server/update.h"
#include "shell/shell.h"
#include "store/config.h"

namespace voxlane::core {

// The shared states, created at start in this order (the recorder, second, is a port).
struct AppStates {
  std::shared_ptr<RecordingState> recording = std::make_shared<RecordingState>(AppState::Idle);
  std::shared_ptr<SelectedDevice> selected_device = std::make_shared<SelectedDevice>();
  std::shared_ptr<ActivityLog> activity = std::make_shared<ActivityLog>();
  std::shared_ptr<ProcessingGeneration> generation = std::make_shared<ProcessingGeneration>();
  std::shared_ptr<MicTestState> mic_test = std::make_shared<MicTestState>();
  std::shared_ptr<MicCaptureState> mic_capture = std::make_shared<MicCaptureState>();
};

// The input device of the settings (an empty name counts as none), logged when there is one.
std::optional<std::string> initial_input_device(const Config& cfg);

// The states as a start finds them: the input device of the settings and the activity list of the
// current user's transcript log.
AppStates initial_states(const Config& cfg);

// What the application is made of besides the shell: the real adapters in the program, fakes in
// tests.
struct AppPorts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RecorderPort> recorder;
  std::shared_ptr<SpeechPort> speech;
  std::shared_ptr<InjectorPort> injector;
  std::shared_ptr<OutputMutePort> mute;
  std::shared_ptr<KeyMonitorPort> keys;
  std::shared_ptr<DesktopPort> desktop;
  std::shared_ptr<AudioDevicesPort> audio;
  // Called first by every clean way out, before what follows undoes the recording and the mute:
  // returns once no recording file can be created and no mute start any more (those under way
  // have finished); when a crash has begun, which then owns the ending, it does not return.
  std::function<void()> begin_clean_end;
  // Unmutes the output device and returns when that has run (the tray's quit).
  std::function<void()> restore_output;
  // Deletes whatever recording files of this process are left (right before the process ends).
  std::function<void()> remove_recordings;
  // One pull of the dictionary (does its own session check and logging).
  std::function<void()> pull_dictionary;
  // The update check loop, run on a thread of its own for the life of the process.
  std::function<void(server::AppHooks& app)> update_check;
  server::UpdaterSettings updater;
  std::span<const unsigned char> window_icon_png;
  std::size_t executor_threads = 4;
};

// The events of the dictation, on their way to the shell. While a recording or its processing
// runs, the text goes into the window that has the focus: a dashboard asked for meanwhile waits
// until the dictation has ended, so that it never takes the focus the paste needs.
// Every change of the recording state passes here, so the last one seen tells whether a dictation
// runs (the state itself is stored after its event).
class DictationEvents final : public EventSink {
 public:
  DictationEvents(shell::Shell& shell, std::shared_ptr<Windows> windows)
      : shell_(shell), windows_(std::move(windows)) {}
  void emit(const std::string& event, const nlohmann::json& payload) override;
  // Main loop: true when a dictation runs and the dashboard will open once it has ended; false when
  // none runs (the caller opens it now).
  bool open_dashboard_after_dictation();

 private:
  shell::Shell& shell_;
  std::shared_ptr<Windows> windows_;
  std::atomic<bool> running_ = false;  // the last state change was to a recording or processing
  std::atomic<bool> dashboard_wanted_ = false;
};

class App final : public server::AppHooks {
 public:
  // `settings` is the copy read at start. The shell must outlive the App.
  App(shell::Shell& shell, AppPorts ports, AppStates states, Config settings);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The page commands and where their asynchronous ones run.
  shell::CommandTable command_table();
  shell::AsyncRunner async_runner();

  // The set-up step, on the main loop once it runs: the first window (sign-in, setup wizard or
  // the normal flow), the deep-link subscription, the dictionary pull loop and the update check.
  shell::Status setup();
  // A later start of the program (main loop).
  void on_second_instance(const std::vector<std::string>& args);
  // Window close, destruction and focus (main loop).
  void on_window_event(const shell::WindowEvent& event);
  // The tray's quit and a termination signal: the output restored, the recording ended and its
  // file deleted, then the process ends with 0.
  void quit();

  Windows& windows() { return *windows_; }
  NormalFlow& flow() { return *flow_; }
  Dictation& dictation() { return *dictation_; }
  const AppStates& states() const { return states_; }

  // Tests: waits for the work threads, the executor and the windows' short threads.
  void wait_idle();

  // server::AppHooks
  void emit(const std::string& event, const nlohmann::json& payload) override;
  void reload_activity_from_transcripts() override;
  void clear_activity_log() override;
  bool window_exists(const std::string& label) override;
  void close_window(const std::string& label) override;
  void start_after_login() override;
  void spawn(std::function<void()> task) override;
  void exit_process(int code) override;

 private:
  void start_normal_flow_after_onboarding();

  shell::Shell& shell_;
  AppPorts ports_;
  AppStates states_;
  Config settings_;
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<Windows> windows_;
  std::shared_ptr<DictationEvents> dictation_events_;
  std::shared_ptr<Dictation> dictation_;
  std::unique_ptr<NormalFlow> flow_;
  std::unique_ptr<DictionaryPullLoop> pull_loop_;
  TaskThreads work_;     // after sign-in, after onboarding, the update check
  bool set_up_ = false;  // setup() has chosen the first window (main loop only)
};

}  // namespace voxlane::core
