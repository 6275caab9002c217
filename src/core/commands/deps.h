#pragma once
// Everything the page commands reach: the shared states, the shell, the executor of the
// asynchronous commands, the bodies that live with the windows, the dictation and the normal
// flow (as hooks the composition root binds), and the desktop and audio ports.
#include <expected>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "core/commands/ports.h"
#include "core/executor.h"
#include "core/ports.h"
#include "core/state.h"
#include "server/app_hooks.h"
#include "server/update.h"
#include "shell/shell.h"

namespace voxlane::core {

struct CommandHooks {
  // The dictation's stop and cancel commands (they act only while recording).
  std::function<void()> stop_recording;
  std::function<void()> cancel_recording;
  // The pill: compact at its point, expanded, its position stored, its position reset (the
  // stored point removed and the pill shown compact at the default place).
  std::function<void()> show_pill_compact;
  std::function<void()> show_pill_hover;
  std::function<void()> save_pill_position;
  // The error is the coded text of a settings write that failed (the stored point stays).
  std::function<std::expected<void, std::string>()> reset_pill_position;
  // The dashboard shown and focused (created when absent); the second also switches to its logs.
  std::function<void()> open_dashboard;
  std::function<void()> open_dashboard_logs;
  // The normal flow after the setup wizard (tray, pill, key monitor, dashboard); runs it on a
  // thread of its own and returns at once.
  std::function<void()> start_normal_flow;
  // The tray's menu and tooltip in the newly saved language (when the tray exists).
  std::function<void()> language_changed;
  // Restarts the program; does not return.
  std::function<void()> restart_app;
};

struct CommandDeps {
  std::shared_ptr<SelectedDevice> selected_device;
  std::shared_ptr<ActivityLog> activity;
  std::shared_ptr<MicTestState> mic_test;
  std::shared_ptr<MicCaptureState> mic_capture;

  shell::Shell* shell = nullptr;          // events, windows, autostart, the main loop; outlives the table
  server::AppHooks* app_hooks = nullptr;  // for the account and update bodies of the server services
  std::shared_ptr<Executor> executor;     // where the asynchronous commands run
  std::shared_ptr<Clock> clock;           // "now" of the transcript-log cutoff
  server::UpdaterSettings updater;

  std::shared_ptr<DesktopPort> desktop;
  std::shared_ptr<AudioDevicesPort> audio;
  std::shared_ptr<KeyMonitorPort> key_monitor;  // the key trial's own monitor

  CommandHooks hooks;
};

}  // namespace voxlane::core
