/*
 * Runs a dictation from key press to processing job. Key events pass through run_loop into a
 * KeyMachine, which calls back into start, stop and cancel; the public methods, the fallback
 * shortcut and the watchdog use the same three. Each successful start leaves a watchdog thread
 * polling the recorder, and each stop hands the recorded file to a processing thread. The shared
 * recording state decides who may act: whoever moves it out of recording does the clean-up, and
 * later callers find nothing to do. A generation number marks the current processing run, so an
 * older one can tell that it was overtaken.
 */
#include "core/dictation.h"

#include <atomic>
#include <chrono>
#include <filesystem>

#include "common/errors.h"
#include "common/log.h"
#include "core/keys/key_machine.h"
#include "core/pipeline/processing.h"
#include "core/recording/threads.h"
#include "store/config.h"

namespace voxlane::core {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFallbackShortcut = "Ctrl+Shift+Space";
constexpr Clock::Duration kWatchdogInterval = 50ms;
constexpr double kEncodedRate = 16000.0;
constexpr double kAudioLimitSecs = 3600.0;
// Looser than the audio limit on purpose of order: it decides only when the encoded samples lag
// the clock by about a minute. Whole seconds are compared, so 3659 passes and 3660 stops.
constexpr long kBackstopSecs = 3659;  // more than this many whole seconds stops

auto logger() { return log::get("voxlane_lib"); }

// Takes the error_code overload, so a missing or locked file does not throw. The clean-up paths
// depend on that, one of them inside a catch block on a thread.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The optional path as the log line shows it: Some("…") or None.
std::string debug_path(const std::optional<fs::path>& p) {
  if (!p) return "None";
  std::string out = "Some(\"";
  for (char c : p->string()) {
    // Quotes and backslashes get a backslash in front: a"b is shown as Some("a\"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// The watchdog emits on every round; an exception let through here would end its loop and with it
// the recording's limits.
void emit_quietly(EventSink& events, const std::string& event, const nlohmann::json& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {
    // a failed emit is dropped
  }
}

// Only NotSignedIn changes what a caller does: supersede_processing then has to bring the state
// back to Idle itself.
enum class StartOutcome { Started, AlreadyRecording, NotSignedIn, Failed };

}  // namespace

// The key machine's actions and the public methods meet here. control_mu is not recursive, so code
// that runs under it must not call start, stop or cancel.
struct Dictation::Impl final : KeyActions {
  explicit Impl(DictationDeps deps) : d(std::move(deps)) {}

  DictationDeps d;
  TaskThreads threads;
  // Start, stop and cancel run one at a time, so a start never reaches the recorder while an
  // earlier stop is still taking its file, and a stop's restore is never queued before the mute of
  // a start still in flight. What they call out to returns at once or waits only for the recorder.
  std::mutex control_mu;
  // The recording that is running (or was last started): a watchdog acts only on its own.
  std::atomic<std::uint64_t> recording_id{0};
  // Incremented before use: the first recording gets 1, and 0 stands for none yet.
  std::atomic<std::uint64_t> next_recording_id{0};

  // KeyActions
  AppState read_state() override { return d.state->get(); }
  void start_recording(AppState mode) override { start(mode); }
  void stop_and_process() override { stop(std::nullopt); }
  void cancel_recording() override { cancel(); }
  void latch_hands_free() override {
    if (move_recording_state(
            *d.state, *d.events, [](AppState s) { return s == AppState::PushToTalk; }, AppState::HandsFree))
      d.windows->show_pill(AppState::HandsFree);
  }
  void supersede_processing() override {
    // Without a session the start would decline: leave the run in flight alone instead of making
    // it stale, so it still ends in Idle.
    if (!d.speech->has_session()) {
      start(AppState::PushToTalk);
      return;
    }
    logger()->info("Superseding in-flight processing with new recording");
    // Makes the old run stale before the new recording changes the state, so its late ending
    // cannot be taken for the current one.
    d.generation->next();
    if (start(AppState::PushToTalk) == StartOutcome::NotSignedIn) {
      // The session went away between the two checks: nothing is current any more.
      if (move_recording_state(
              *d.state, *d.events, [](AppState s) { return s == AppState::Processing; }, AppState::Idle))
        d.windows->show_pill(AppState::Idle);
    }
  }
  // The run in flight is not interrupted, only made stale. The state moves to Idle only if it is
  // still Processing, so a recording begun meanwhile keeps its state and pill.
  void cancel_processing() override {
    d.generation->next();
    if (move_recording_state(
            *d.state, *d.events, [](AppState s) { return s == AppState::Processing; }, AppState::Idle))
      d.windows->show_pill(AppState::Idle);
  }

  StartOutcome start(AppState mode);
  bool stop(std::optional<std::uint64_t> only_recording);
  void cancel();
  void watchdog(std::uint64_t id, Clock::TimePoint started_at);
  // A recording whose watchdog could not start is not left running unwatched.
  void abandon_recording(const std::string& error);
  void run_loop(KeyEventChannel::Receiver& events);
};

// Only a running recording blocks a start; Processing does not, which is what lets
// supersede_processing come through here. The session is checked before the state, the pill or the
// recorder is touched, so a declined start leaves all three alone.
StartOutcome Dictation::Impl::start(AppState mode) {
  std::lock_guard control(control_mu);
  auto log = logger();
  {
    auto g = lock_recover(*d.state);
    if (is_recording(*g)) {
      log->warn("Already recording ({}), ignoring duplicate start_recording", log_name(*g));
      return StartOutcome::AlreadyRecording;
    }
  }
  if (!d.speech->has_session()) {
    log->warn("Not authenticated — surfacing login instead of recording");
    d.activity->push("error", coded_error("dashboard.account.please_log_in"));
    d.windows->on_session_expired();
    return StartOutcome::NotSignedIn;
  }
  const bool mute = Config::load().behavior.mute_on_recording;
  const std::uint64_t id = ++next_recording_id;
  // Set before the state: an older watchdog that sees a recording state again then also sees an id
  // that is not its own, and ends.
  recording_id = id;
  set_recording_state(*d.state, *d.events, mode);
  d.windows->show_pill(mode);
  const auto device = d.selected_device->get();
  auto started = d.recorder->start(device);
  if (!started) {
    log->error("Start recording: {}", started.error());
    // An error that already begins with "err:" goes out as it is; other text becomes the argument
    // of error.recording_failed.
    const std::string message = started.error().starts_with("err:")
                                    ? started.error()
                                    : coded_error("error.recording_failed", {started.error()});
    d.activity->push("error", message);
    emit_quietly(*d.events, "processing-error", message);
    set_recording_state(*d.state, *d.events, AppState::Idle);
    return StartOutcome::Failed;
  }
  // Muted only once the recorder runs, so the failure path above has nothing to restore.
  if (mute) d.mute->mute();
  log->info("Recording started ({})", log_name(mode));
  const auto started_at = d.clock->now();
  // A returned value is the error text; an empty one means that the thread runs.
  if (auto failed = threads.start_unnamed("watchdog", [this, id, started_at] { watchdog(id, started_at); })) {
    abandon_recording(*failed);
    return StartOutcome::Failed;
  }
  return StartOutcome::Started;
}

// Called by start with control_mu held, so it undoes the recording itself instead of calling
// cancel, which would wait for that same lock.
void Dictation::Impl::abandon_recording(const std::string& error) {
  logger()->error("Could not start the recording watchdog: {}", error);
  if (!move_recording_state(*d.state, *d.events, is_recording, AppState::Idle)) return;
  d.windows->show_pill(AppState::Idle);
  if (auto r = d.recorder->stop(); r && r->ogg_path) remove_quietly(*r->ogg_path);
  d.mute->restore();
  const std::string message = coded_error("error.recording_failed", {error});
  d.activity->push("error", message);
  emit_quietly(*d.events, "processing-error", message);
}

// With an id, stops only that recording; with nullopt, whichever one runs. The id matters for a
// watchdog that waited for control_mu while its recording was stopped and another begun: the test
// fails and the new one goes on. Returns false when there was nothing to stop.
bool Dictation::Impl::stop(std::optional<std::uint64_t> only_recording) {
  std::lock_guard control(control_mu);
  auto log = logger();
  const auto left = move_recording_state(
      *d.state, *d.events,
      [&](AppState s) { return is_recording(s) && (!only_recording || recording_id.load() == *only_recording); },
      AppState::Processing);
  if (!left) return false;  // already stopped or cancelled by someone else
  d.windows->show_pill(AppState::Processing);
  const auto before = d.clock->now();
  auto stopped = d.recorder->stop();
  const auto flush = std::chrono::duration_cast<std::chrono::milliseconds>(d.clock->now() - before).count();
  // A failed stop still goes on to processing, with an empty result and the error text in
  // stop_error.
  RecordingResult result = stopped ? std::move(*stopped) : RecordingResult{};
  ProcessingJob job;
  if (!stopped) job.stop_error = stopped.error();
  // Clamped before the cast: a clock that stepped back by 5 ms would otherwise turn -5 into a huge
  // unsigned number.
  job.flush_ms = flush < 0 ? 0 : static_cast<std::uint64_t>(flush);
  log->info("Stopped: path={}, {:.1f}s, has_speech={} (stop flush: {}ms)", debug_path(result.ogg_path),
            result.duration_secs, result.has_speech, job.flush_ms);
  d.mute->restore();
  // Taking a new number also makes any earlier run stale.
  job.generation = d.generation->next();
  job.language = Config::load().behavior.language;
  job.recording = std::move(result);
  // Copied before the job is moved into the thread's closure; the failure branch below still needs
  // both.
  const auto file = job.recording.ogg_path;
  const std::uint64_t generation = job.generation;
  if (auto failed = threads.start_unnamed("processing", [this, job = std::move(job)]() mutable {
        // Copied once more, because processing_thread takes the job over and the handler must
        // still know the file and the generation.
        const auto file = job.recording.ogg_path;
        const std::uint64_t generation = job.generation;
        try {
          processing_thread(d, std::move(job));
        } catch (const std::exception& e) {
          // The run ends here, but never leaves its file behind or the state in Processing.
          logger()->error("Processing failed: {}", e.what());
          if (file) remove_quietly(*file);
          d.activity->push("error", coded_error("error.recording_failed", {e.what()}));
          idle_if_current(d, generation, false);
        }
      })) {
    log->error("Could not start the processing run: {}", *failed);
    if (file) remove_quietly(*file);
    d.activity->push("error", coded_error("error.recording_failed", {*failed}));
    idle_if_current(d, generation, true);
  }
  return true;
}

// Ends in Idle without a job. The recorder is stopped first and the file it hands back is deleted,
// so nothing of the recording is kept.
void Dictation::Impl::cancel() {
  std::lock_guard control(control_mu);
  if (!move_recording_state(*d.state, *d.events, is_recording, AppState::Idle)) return;
  d.windows->show_pill(AppState::Idle);
  if (auto r = d.recorder->stop(); r && r->ogg_path) remove_quietly(*r->ogg_path);
  d.mute->restore();
  logger()->info("Recording cancelled");
}

void Dictation::Impl::watchdog(std::uint64_t id, Clock::TimePoint started_at) {
  auto log = logger();
  for (;;) {
    // The id catches what the state alone would miss: a stop and a new start within one 50 ms
    // sleep look like a recording that never ended.
    if (!is_recording(d.state->get()) || recording_id.load() != id) return;
    if (d.recorder->encoder_failed()) {
      log->error("Live encoder died mid-recording — stopping session");
      stop(id);
      return;
    }
    // Recording length by encoded audio, not by the clock: 57,600,000 samples at 16000 a second
    // are 3600 s, the limit.
    const double audio_secs = static_cast<double>(d.recorder->encoded_samples()) / kEncodedRate;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(d.clock->now() - started_at).count();
    const char* reason = audio_secs >= kAudioLimitSecs ? "data clock"
                         : elapsed > kBackstopSecs     ? "wall-clock backstop"
                                                       : nullptr;
    if (reason) {
      log->info("Max recording duration reached ({}s, {}), auto-stopping", static_cast<int>(kAudioLimitSecs), reason);
      stop(id);
      return;
    }
    emit_quietly(*d.events, "waveform-data", d.recorder->level_history());
    d.clock->sleep_for(kWatchdogInterval);
  }
}

// Waits without limit unless the machine has a tap deadline pending; then it waits only that long
// and reports the expiry. The deadline is asked for anew each round, since any event may set or
// clear it.
void Dictation::Impl::run_loop(KeyEventChannel::Receiver& events) {
  KeyMachine machine(*this);
  Clock& clock = *d.clock;
  // One event's failure must not end the only consumer of the key events.
  auto guarded = [](auto&& handle) {
    try {
      handle();
    } catch (const std::exception& e) {
      logger()->error("Key event handling failed: {}", e.what());
    }
  };
  for (;;) {
    std::optional<KeyEvent> event;
    if (auto deadline = machine.tap_deadline()) {
      const auto now = clock.now();
      // Rounded up so the wait does not end before the deadline: 0.4 ms left becomes 1 ms, not 0.
      // A deadline already past gives zero.
      const auto left =
          *deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(*deadline - now) : Clock::Duration::zero();
      event = events.recv_for(clock, left);
      if (!event) {
        // No event means either a timeout or a closed queue; only the timeout is a tap expiry.
        if (events.closed()) return;
        guarded([&] { machine.on_tap_expiry(); });
        continue;
      }
    } else {
      event = events.recv();
      if (!event) return;
    }
    guarded([&] {
      d.keys->warn_if_guard_thread_gone();
      machine.on_event(*event, clock.now());
    });
  }
}

std::shared_ptr<Dictation> Dictation::create(DictationDeps deps) {
  // The constructor is private, which rules out make_shared. Shared ownership is required:
  // register_fallback_shortcut relies on weak_from_this.
  return std::shared_ptr<Dictation>(new Dictation(std::move(deps)));
}

Dictation::Dictation(DictationDeps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}

// The threads hold a plain pointer to Impl, so they must end before it goes. A watchdog lives as
// long as its recording, so a running recording holds this up.
Dictation::~Dictation() { impl_->threads.wait_idle(); }

void Dictation::start_recording(AppState mode) { impl_->start(mode); }
void Dictation::stop_and_process() { impl_->stop(std::nullopt); }
void Dictation::cancel_recording() { impl_->cancel(); }
// Both act only while recording; the check and the change are one step under the state's lock.
void Dictation::stop_recording_command() { impl_->stop(std::nullopt); }
void Dictation::cancel_recording_command() { impl_->cancel(); }

KeyActions& Dictation::key_actions() { return *impl_; }

void Dictation::run_key_state_machine(KeyEventChannel::Receiver events) { impl_->run_loop(events); }

void Dictation::key_monitor_init_thread(const std::string& activation_key) {
  auto log = logger();
  auto events = impl_->d.keys->start(activation_key);
  if (!events) {
    log->warn("Key monitor failed: {}. Using fallback shortcut.", events.error());
    register_fallback_shortcut();
    return;
  }
  impl_->d.keys->set_menu_gesture_guard(activation_key);
  log->info("Key monitor active. Press activation key to record.");
  // Blocks for as long as the monitor's queue is open; returning means that no more key events
  // will come.
  impl_->run_loop(*events);
  log->error("Key monitor channel closed (monitor thread died). Registering fallback shortcut.");
  register_fallback_shortcut();
}

void Dictation::key_handler_thread(KeyEventChannel::Receiver events) {
  impl_->run_loop(events);
  logger()->error("Key monitor channel closed (monitor thread died). Registering fallback shortcut.");
  register_fallback_shortcut();
}

void Dictation::register_fallback_shortcut() {
  if (!impl_->d.register_shortcut) return;
  // The registered callback may outlive this object; holding it weakly makes a late press do
  // nothing and avoids keeping the object alive.
  std::weak_ptr<Dictation> self = weak_from_this();
  auto registered = impl_->d.register_shortcut(kFallbackShortcut, [self] {
    if (auto d = self.lock()) d->on_fallback_shortcut();
  });
  // The shell's own words: an accelerator it cannot read, or a key another program holds.
  if (!registered)
    logger()->error("Could not register the fallback shortcut {}: {}", kFallbackShortcut, registered.error());
}

// Each press acts on the state it finds, with no key release involved. The state may change after
// it is read, but stop and start check it again themselves.
void Dictation::on_fallback_shortcut() {
  switch (impl_->read_state()) {
    case AppState::PushToTalk:
    case AppState::HandsFree: impl_->stop(std::nullopt); return;
    case AppState::Processing: impl_->supersede_processing(); return;
    case AppState::Idle: impl_->start(AppState::PushToTalk); return;
  }
}

void Dictation::wait_idle() { impl_->threads.wait_idle(); }

}  // namespace voxlane::core
