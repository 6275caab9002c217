// The voxlane executable: wires the real adapters (desktop shell, recorder, speech service,
// clipboard paste, output mute, key monitor, microphone) into the application core and runs it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/command_ports.h"
#include "app/description.h"
#include "app/core_ports.h"
#include "audio/ort_runtime.h"
#include "audio/pulse_backend.h"
#include "audio/recorder.h"
#include "audio/recording_files.h"
#include "common/clock.h"
#include "common/crash_gate.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "core/app.h"
#include "core/crash.h"
#include "core/crash_trigger.h"
#include "core/startup.h"
#include "platform/audio_control.h"
#include "platform/injector.h"
#include "platform/keyboard_layout.h"
#include "server/dictionary_sync.h"
#include "server/session_store.h"
#include "server/update.h"
#include "shell/gtk_shell.h"
#include "shell/library_threads.h"
#include "shell/services.h"
#include "shell/web_environment.h"
#include "store/config.h"
#include "store/transcript_log.h"

using namespace voxlane;

namespace {

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

int run(const std::vector<std::string>& args) {
  // Every fatal error from here on deletes the recording in progress, leaves a crash report and
  // has this program started again to unmute the output device.
  core::crash::install({paths::local_dir(), &audio::remove_own_recordings,
                        {"/proc/self/exe", std::string(core::crash::kRestoreOutputArgument)}});
  core::crash::start_test_trigger_if_asked();

  auto ctx = app::build_generated_context_on_own_thread();
  if (!ctx) {
    if (ctx.error().kind == app::BuildFailure::ThreadNotStarted) core::crash::fatal(ctx.error().message);
    std::fprintf(stderr, "Creating the generated application context failed: %s\n", ctx.error().message.c_str());
    return 101;
  }

  // One instance per user, decided before anything changes: a later start hands its arguments to
  // the running one and ends, leaving its output device, transcript log and recorder alone.
  auto runtime = shell::private_runtime_dir();
  if (!runtime) core::crash::fatal("no private runtime folder: " + runtime.error());
  auto instance = shell::SingleInstance::acquire(*runtime, ctx->identifier);
  if (!instance) core::crash::fatal("single-instance check failed: " + instance.error());
  if ((*instance)->role() == shell::SingleInstance::Role::Secondary) {
    if (auto sent = (*instance)->forward({args, current_dir()}); !sent) {
      std::fprintf(stderr, "voxlane: %s\n", sent.error().c_str());
      return 1;
    }
    return 0;
  }

  // An earlier run may have ended while the output was muted for a recording, or been killed
  // with a recording on disk.
  platform::force_restore_system_audio();
  const auto orphans = audio::remove_orphaned_recordings(audio::recording_temp_dir());
  // The transcript log is per stored e-mail: the session is wired in before the prune, so that it
  // prunes the signed-in user's file.
  server::wire_session_into_store();
  transcript_log::prune(30);

  audio::RecorderOptions recorder_options;
  recorder_options.backend = audio::default_capture_backend();
  auto recorder = audio::AudioRecorder::create(recorder_options);
  if (!recorder) {
    log::get("voxlane_lib")->error("Failed to initialize audio recorder: {}", recorder.error());
    std::fprintf(stderr, "Fatal: %s\n", recorder.error().c_str());
    return 0;
  }

  set_uses_altgr_provider([] { return platform::has_altgr_layout(); });

  const Config settings = Config::load();
  core::AppStates states = core::initial_states(settings);

  const auto log_dir = paths::log_dir();
  if (paths::ensure_private_dir(log_dir)) log::init_file_logging(log_dir / "voxlane.log");
  if (!orphans.empty())
    log::get("voxlane_lib")->info("Removed {} recording file(s) left by an earlier run", orphans.size());

  // GDBus's own thread runs our filter: prepared for the crash path from there.
  shell::prepare_gdbus_thread();

  const app::FrontendAssets* assets = ctx->assets;
  const app::WindowPermissions permissions = ctx->permissions;
  shell::ShellConfig config;
  config.app_name = ctx->product_name;
  config.version = ctx->version.text;
  config.identifier = ctx->identifier;
  config.deep_link_schemes = ctx->deep_link_schemes;
  config.register_link_handler = true;
  config.serve = [assets](std::string_view path) -> std::optional<shell::ServedPage> {
    auto served = app::serve_asset(*assets, path);
    if (!served) return std::nullopt;
    return shell::ServedPage{std::move(served->content_type), std::move(served->body)};
  };
  config.allows = [permissions](std::string_view label, std::string_view name) {
    return permissions.allows(label, name);
  };
  config.default_icon_png = ctx->default_window_icon_png;
  config.tray_icon_png = ctx->tray_icon_png;
  config.argv = args;
  config.autostart_name = ctx->package_name;
  config.single_instance = std::move(*instance);
  // The web engine's fault handlers sit on top of the crash handler, off the alternate stack.
  config.web_engine_started = [] { core::crash::install_after_web_engine(); };
  // A crash path under way owns the ending (its code, report and clean-up): the clean ends wait
  // for it.
  config.end_process = [](int code) {
    crash_gate::end_cleanly_or_wait_for_crash();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    ::_exit(code);
  };
  config.before_restart = [] { crash_gate::end_cleanly_or_wait_for_crash(); };

  auto built = shell::GtkShell::create(std::move(config));
  if (!built) core::crash::fatal("Building the application failed: " + built.error());
  shell::GtkShell& shell = **built;

  core::AppPorts ports;
  ports.clock = system_clock();
  // The shell outlives everything that sends to it: handed on without ownership.
  std::shared_ptr<EventSink> events(std::shared_ptr<EventSink>(), &shell);
  ports.recorder = std::make_shared<app::RecorderAdapter>(*recorder);
  ports.speech = std::make_shared<app::SpeechAdapter>(events);
  ports.injector = std::make_shared<app::InjectorAdapter>();
  ports.mute = std::make_shared<app::OutputMuteAdapter>();
  ports.keys = std::make_shared<app::KeyMonitorAdapter>();
  ports.desktop = std::make_shared<app::SystemDesktop>();
  ports.audio = std::make_shared<app::BackendAudioDevices>(recorder_options.backend);
  ports.begin_clean_end = [] { crash_gate::end_cleanly_or_wait_for_crash(); };
  ports.restore_output = [] { platform::restore_system_audio(); };
  ports.remove_recordings = [] { audio::remove_own_recordings(); };
  ports.pull_dictionary = [] { server::pull_dictionary(); };
  ports.updater.endpoint = ctx->update_endpoints.empty() ? std::string() : ctx->update_endpoints.front();
  ports.updater.public_key = ctx->update_public_key;
  ports.updater.current_version = ctx->version.text;
  const server::UpdaterSettings updater = ports.updater;
  ports.update_check = [updater](server::AppHooks& app) { server::update_check_loop(app, updater, *system_clock()); };
  ports.window_icon_png = ctx->default_window_icon_png;

  // The application lives until the process ends (through exit or a fatal error).
  auto* application = new core::App(shell, std::move(ports), std::move(states), settings);
  shell.set_commands(application->command_table(), application->async_runner());
  shell.on_window_event([application](const shell::WindowEvent& e) { application->on_window_event(e); });
  shell.on_second_instance([application](const std::vector<std::string>& argv2, const std::string&) {
    application->on_second_instance(argv2);
  });
  // Ended by a signal (a log-out, `kill`): put the output back as the tray's quit does.
  shell.on_termination_signal([application] {
    log::get("voxlane_lib")->info("Termination signal received: restoring the output and quitting");
    application->quit();
  });
  shell.run([application] {
    if (auto ok = application->setup(); !ok) core::crash::fatal("Failed to setup app: " + ok.error());
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Started by the crash handler of a run that ended: unmute the output and nothing else.
  if (core::crash::is_restore_output_run(args)) {
    platform::force_restore_system_audio();
    return 0;
  }
  // Before the program sets variables for itself: what it starts for the user gets the user's own.
  process::keep_user_environment();
  // Before any thread starts: the voice model's runtime must never report to its vendor.
  audio::keep_runtime_offline();
  // Before any thread runs, so the environment is never written while another thread reads it.
  shell::set_rendering_environment();
  if (core::is_injection_self_test(args)) {
    return core::run_injection_self_test(
        args, [](std::string_view text) { return platform::inject_text_default(text); },
        [](std::chrono::milliseconds wait) { return platform::wait_until_clipboard_text_taken(wait); }, *system_clock(),
        stderr);
  }
  return run(args);
}
