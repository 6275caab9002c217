#pragma once
// The path from the activation key to pasted text: the key state machine, recording control with
// its watchdog, and the processing pipeline. Driven by the key monitor's events, the fallback
// shortcut and two page commands; reaches everything outside the core through its ports.
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/events.h"
#include "core/executor.h"
#include "core/keys/key_machine.h"
#include "core/ports.h"
#include "core/state.h"

namespace voxlane::core {

struct DictationDeps {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<RecorderPort> recorder;
  std::shared_ptr<SpeechPort> speech;
  std::shared_ptr<InjectorPort> injector;
  std::shared_ptr<OutputMutePort> mute;
  std::shared_ptr<WindowsPort> windows;
  std::shared_ptr<KeyMonitorPort> keys;
  ShortcutRegistrar register_shortcut;
  std::shared_ptr<Executor> executor;  // background work (the plan refresh after a refusal)
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<ProcessingGeneration> generation;
  std::shared_ptr<SelectedDevice> selected_device;
  std::shared_ptr<ActivityLog> activity;
};

class Dictation : public std::enable_shared_from_this<Dictation> {
 public:
  static std::shared_ptr<Dictation> create(DictationDeps deps);
  ~Dictation();

  // Recording control (every caller passes PushToTalk as the start mode).
  void start_recording(AppState mode);
  void stop_and_process();
  void cancel_recording();
  // Bodies of cmd_stop_recording and cmd_cancel_recording: act only while recording.
  void stop_recording_command();
  void cancel_recording_command();

  // The one consumer of the key monitor's events; returns when the queue closes.
  void run_key_state_machine(KeyEventChannel::Receiver events);
  // Body of the thread "key-monitor-init": starts the key monitor for `activation_key`, runs the
  // state machine, and falls back to the global shortcut when the monitor fails or ends.
  void key_monitor_init_thread(const std::string& activation_key);
  // Body of the thread "key-handler": runs the state machine over an already started monitor.
  void key_handler_thread(KeyEventChannel::Receiver events);
  // "Ctrl+Shift+Space": one press starts a recording, the next stops and processes it.
  void register_fallback_shortcut();
  void on_fallback_shortcut();

  // The actions the key state machine drives (tests feed a KeyMachine with them directly).
  KeyActions& key_actions();

  // Tests and shutdown: waits until every thread the dictation started (watchdogs, processing
  // runs, their delayed steps) has ended.
  void wait_idle();

 private:
  explicit Dictation(DictationDeps deps);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlane::core
