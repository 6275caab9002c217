/*
 * Replaces the ports around Dictation with fakes that share one Trace and one FakeClock, and
 * builds the fixture that joins them. A port call adds its line to the trace first, then spends
 * its configured delay by advancing the clock, then fails or succeeds as the test has set.
 * Dictation works on threads of its own, so tests wait for a trace line or a condition before they
 * check anything. At the end, drain must run while the dictation still exists, as its threads may
 * be waiting for virtual time that nobody else moves.
 */
#pragma once
// Fakes of the core's ports and a rig that wires a Dictation over them on a FakeClock. Every fake
// writes what it is asked into one ordered trace, so a test states the whole sequence of events,
// pill changes, recorder and mute calls at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../store/store_fixture.h"
#include "common/clock.h"
#include "common/thread.h"
#include "core/dictation.h"
#include "core/recording/threads.h"

namespace voxlane::core::fakes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `pred` in real time (a guard against a hang only, never a measured wait).
inline void wait_until(const std::function<bool()>& pred, const char* what) {
  // 20000 sleeps of 1 ms give a limit of at least 20 seconds. The condition is tested once more
  // below, so one that comes true during the last sleep still passes.
  for (int i = 0; i < 20000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  // A failed ASSERT leaves just this helper. The calling test goes on unless it checks for the
  // fatal failure itself.
  ASSERT_TRUE(pred()) << "never happened: " << what;
}

// The shared record of calls. Lines stand in the order in which threads got the lock, so the order
// is firm for calls that follow one another and open for calls that truly run at the same time.
class Trace {
 public:
  void add(std::string line) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(line));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  bool contains(const std::string& line) const {
    // Compares whole lines: "mute" does not match a longer line that contains it.
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Waits (in real time, as a guard against a hang only) until `line` has been traced `n` times.
  void wait_for(const std::string& line, std::size_t n = 1) const {
    // Lines traced before the call count too, so there is no race with a fast thread. To wait for
    // a new occurrence, clear the trace first or pass a higher n.
    std::unique_lock lk(mu_);
    const bool ok = cv_.wait_for(
        lk, 20s, [&] { return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= n; });
    ASSERT_TRUE(ok) << "never traced: " << line;
  }

 private:
  // Mutable, as is the condition variable, so that the const readers can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The calling thread as a crash report names it, and as tools see it: "report/kernel".
inline std::string thread_names() {
  // Linux names hold at most 15 characters and a terminator, so the part after the slash may be
  // shorter than the part before it.
  char kernel[16] = {};
  pthread_getname_np(pthread_self(), kernel, sizeof kernel);
  return threads::current_name() + "/" + kernel;
}

// Events as "event NAME PAYLOAD"; "waveform-data" only counted (it comes every 50 ms).
class FakeEvents final : public EventSink {
 public:
  explicit FakeEvents(Trace& t) : trace_(t) {}
  void emit(const std::string& event, const nlohmann::json& payload) override {
    // Kept out of the trace because the number of these events depends on timing, which would make
    // whole-trace comparisons unstable.
    if (event == "waveform-data") {
      {
        std::lock_guard lk(mu_);
        ++waveforms_;
        last_waveform_ = payload;
        // Taken on the thread that emits, so a test can check which thread sends the waveform.
        waveform_thread_ = thread_names();
      }
      cv_.notify_all();
      return;
    }
    // Only string payloads are written out: emit("state", "idle") gives "event state idle", while
    // an object payload gives just "event state".
    trace_.add("event " + event + (payload.is_string() ? " " + payload.get<std::string>() : ""));
  }
  int waveforms() const {
    std::lock_guard lk(mu_);
    return waveforms_;
  }
  nlohmann::json last_waveform() const {
    std::lock_guard lk(mu_);
    return last_waveform_;
  }
  std::string waveform_thread() const {
    std::lock_guard lk(mu_);
    return waveform_thread_;
  }
  void wait_for_waveforms(int n) const {
    std::unique_lock lk(mu_);
    // Counts from the construction of the fake; clearing the trace does not reset it.
    ASSERT_TRUE(cv_.wait_for(lk, 20s, [&] { return waveforms_ >= n; })) << "waveforms: " << waveforms_;
  }

 private:
  Trace& trace_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int waveforms_ = 0;
  nlohmann::json last_waveform_;
  std::string waveform_thread_;
};

// Starts write a real temporary file; stops hand it over (the holder must delete it).
class FakeRecorder final : public RecorderPort {
 public:
  FakeRecorder(Trace& t, FakeClock& c, fs::path dir) : trace_(t), clock_(c), dir_(std::move(dir)) {}

  std::expected<void, std::string> start(const std::optional<std::string>& device) override {
    // Traced before the error check, so a refused start shows up in the trace as well.
    trace_.add("recorder start " + device.value_or("default"));
    clock_.advance(start_delay);
    std::lock_guard lk(mu_);
    if (start_error) return std::unexpected(*start_error);
    // An overlap is counted and the start still goes on, so the test can check the counter at the
    // end rather than fail on another thread.
    if (recording_) ++overlapping_starts;
    // Numbered by the files made so far: the first is rec-0.ogg and holds "OggS-recording-0". As
    // the contents differ, the bytes in a "speech" trace line tell which recording was sent.
    current_ = dir_ / ("rec-" + std::to_string(files_.size()) + ".ogg");
    std::ofstream(current_, std::ios::binary) << "OggS-recording-" << files_.size();
    files_.push_back(current_);
    recording_ = true;
    // Each successful start resets both values, so a test must set them after the start to have an
    // effect.
    encoded.store(0);
    failed.store(false);
    return {};
  }
  std::expected<RecordingResult, std::string> stop() override {
    trace_.add("recorder stop");
    clock_.advance(stop_delay);
    std::lock_guard lk(mu_);
    // A stop without a recording still leaves its trace line and spends stop_delay.
    if (!recording_) return std::unexpected(std::string("not recording"));
    recording_ = false;
    if (stop_error) {
      // The caller gets no path with an error and so could not delete the file; it is removed here
      // to keep files_left meaningful.
      fs::remove(current_);
      return std::unexpected(*stop_error);
    }
    RecordingResult r;
    // Two different cases: no_file leaves the path empty, while file_gone returns a path whose
    // file is deleted on the next line.
    if (!no_file) r.ogg_path = current_;
    if (no_file || file_gone) fs::remove(current_);
    r.duration_secs = duration;
    r.has_speech = has_speech;
    return r;
  }
  // Like the recorder's worker: a recording in progress ends and its file goes.
  void shutdown() override {
    trace_.add("recorder shutdown");
    std::lock_guard lk(mu_);
    if (recording_) fs::remove(current_);
    recording_ = false;
  }
  std::vector<float> level_history() override { return std::vector<float>(128, 0.25f); }
  std::uint64_t encoded_samples() override { return encoded.load(); }
  bool encoder_failed() override { return failed.load(); }
  std::optional<std::string> take_vad_warning() override {
    std::lock_guard lk(mu_);
    // Hands the warning over once; the next call returns nothing until a test sets it again.
    return std::exchange(vad_warning, std::nullopt);
  }

  bool recording() {
    std::lock_guard lk(mu_);
    return recording_;
  }
  std::vector<fs::path> files() {
    std::lock_guard lk(mu_);
    return files_;
  }
  int files_left() {
    int n = 0;
    // files_ keeps the path of every recording made, so this counts those nobody has deleted. Zero
    // means that each file was cleaned up.
    for (auto& f : files()) n += fs::exists(f);
    return n;
  }

  // Settings (set before the action they affect).
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
  std::optional<std::string> vad_warning;
  bool no_file = false;
  bool file_gone = false;  // the result names a file that is no longer there
  bool has_speech = true;
  double duration = 2.5;
  Clock::Duration start_delay{0};
  Clock::Duration stop_delay{0};
  std::atomic<std::uint64_t> encoded{0};
  std::atomic<bool> failed{false};
  std::atomic<int> overlapping_starts{0};  // a start that reached a recorder still recording

 private:
  Trace& trace_;
  FakeClock& clock_;
  fs::path dir_;
  std::mutex mu_;
  bool recording_ = false;
  fs::path current_;
  std::vector<fs::path> files_;
};

// Answers requests with a prepared outcome. A request can be held at a gate, which lets a test act
// while the transcription is under way.
class FakeSpeech final : public SpeechPort {
 public:
  FakeSpeech(Trace& t, FakeClock& c) : trace_(t), clock_(c) {}
  SpeechOutcome transcribe(std::string ogg_bytes, double duration_secs) override {
    trace_.add("speech " + ogg_bytes);
    std::shared_future<void> g;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock and waited on without it. Waiting with mu_ held would block answer()
      // and request_thread() until the gate opened.
      g = gate;
      thread = thread_names();
    }
    // A default shared_future has no state and must not be waited on, so no gate means no wait.
    if (g.valid()) g.wait();
    if (throws) throw std::runtime_error("out of memory");
    clock_.advance(api_delay);
    std::lock_guard lk(mu_);
    // Read after the gate and the delay, so an answer set while the request is held is the one
    // returned.
    return outcome;
  }
  void refresh_plan() override { trace_.add("plan refresh"); }
  bool has_session() override { return session.load(); }

  void answer_text(std::string text, std::optional<SttDiagnostics> diag = std::nullopt) {
    std::lock_guard lk(mu_);
    // Clears the whole outcome first, so that no field of an earlier answer remains.
    outcome = {};
    outcome.kind = SpeechOutcome::Kind::Text;
    outcome.text = std::move(text);
    outcome.diagnostics = std::move(diag);
  }
  void answer(SpeechOutcome o) {
    std::lock_guard lk(mu_);
    outcome = std::move(o);
  }

  std::atomic<bool> session{true};
  std::atomic<bool> throws{false};
  Clock::Duration api_delay{0};
  // When set, transcribe waits for it.
  void set_gate(std::shared_future<void> g) {
    std::lock_guard lk(mu_);
    gate = std::move(g);
  }
  // The thread of the last request (thread_names()).
  std::string request_thread() {
    std::lock_guard lk(mu_);
    return thread;
  }

 private:
  Trace& trace_;
  FakeClock& clock_;
  std::mutex mu_;
  // The answer for tests that set none: the text "hello world" without diagnostics.
  SpeechOutcome outcome{SpeechOutcome::Kind::Text, "hello world", std::nullopt, {}, {}};
  std::shared_future<void> gate;
  std::string thread;
};

class FakeInjector final : public InjectorPort {
 public:
  FakeInjector(Trace& t, FakeClock& c) : trace_(t), clock_(c) {}
  std::expected<void, std::string> inject(std::string_view text) override {
    trace_.add("paste " + std::string(text));
    clock_.advance(delay);
    // The paste is traced and its delay spent even when it fails, so a trace line shows an
    // attempt, not a success.
    if (error) return std::unexpected(*error);
    return {};
  }
  std::optional<std::string> error;
  Clock::Duration delay{0};

 private:
  Trace& trace_;
  FakeClock& clock_;
};

// Keeps the output's mute as the real one does: a restore puts back what the last mute saved.
class FakeMute final : public OutputMutePort {
 public:
  explicit FakeMute(Trace& t) : trace_(t) {}
  void mute() override {
    trace_.add("mute");
    // A plain flag, not a count: two mutes are undone by one restore. It is atomic so the test can
    // read it while the dictation runs.
    muted = true;
  }
  void restore() override {
    trace_.add("restore");
    muted = false;
  }
  std::atomic<bool> muted{false};

 private:
  Trace& trace_;
};

class FakeWindows final : public WindowsPort {
 public:
  explicit FakeWindows(Trace& t) : trace_(t) {}
  void show_pill(AppState mode) override { trace_.add(std::string("pill ") + std::string(wire_text(mode))); }
  void on_session_expired() override { trace_.add("dashboard session-expired"); }

 private:
  Trace& trace_;
};

class FakeKeys final : public KeyMonitorPort {
 public:
  explicit FakeKeys(Trace& t) : trace_(t) {}
  std::expected<KeyEventChannel::Receiver, std::string> start(std::string_view key) override {
    trace_.add("monitor start " + std::string(key));
    if (start_error) return std::unexpected(*start_error);
    // Each successful start makes a new channel and replaces the sender kept for the test. Take
    // sender again after a restart, under mu_, or the events go to the old channel.
    auto [tx, rx] = KeyEventChannel::make();
    std::lock_guard lk(mu_);
    sender = tx;
    // rx is a structured binding, which a return does not move by itself, so the move has to be
    // spelled out.
    return std::move(rx);
  }
  void set_menu_gesture_guard(std::string_view key) override { trace_.add("guard " + std::string(key)); }
  void warn_if_guard_thread_gone() override {}

  std::optional<std::string> start_error;
  std::mutex mu_;
  KeyEventChannel::Sender sender;

 private:
  Trace& trace_;
};

// The whole dictation over fakes, on a FakeClock, with the data folders in a temporary folder.
class DictationTest : public testing::StoreTest {
 public:
  void SetUp() override {
    // Has to come first, because base_ is used two lines below.
    StoreTest::SetUp();
    trace.clear();
    recordings = base_ / "recordings";
    fs::create_directories(recordings);
    clock = std::make_shared<FakeClock>();
    events = std::make_shared<FakeEvents>(trace);
    recorder = std::make_shared<FakeRecorder>(trace, *clock, recordings);
    speech = std::make_shared<FakeSpeech>(trace, *clock);
    injector = std::make_shared<FakeInjector>(trace, *clock);
    mute = std::make_shared<FakeMute>(trace);
    windows = std::make_shared<FakeWindows>(trace);
    keys = std::make_shared<FakeKeys>(trace);
    DictationDeps d;
    d.clock = clock;
    d.events = events;
    d.recorder = recorder;
    d.speech = speech;
    d.injector = injector;
    d.mute = mute;
    d.windows = windows;
    d.keys = keys;
    // Captures the fixture, so the dictation must be gone before the fixture is. A refused
    // registration is traced but keeps the callback stored earlier.
    d.register_shortcut = [this](const std::string& accel,
                                 std::function<void()> on_press) -> std::expected<void, std::string> {
      trace.add("shortcut " + accel);
      if (shortcut_error) return std::unexpected(*shortcut_error);
      std::lock_guard lk(shortcut_mu);
      shortcut = std::move(on_press);
      return {};
    };
    // One worker, so posted tasks run one after another and their trace lines keep a fixed order.
    d.executor = std::make_shared<Executor>(1, "test-executor");
    executor = d.executor;
    // The test keeps these shared objects too, so it can read or change the state that the
    // dictation works with. They are copied out here because d is moved away below.
    d.state = state = std::make_shared<RecordingState>();
    d.generation = generation = std::make_shared<ProcessingGeneration>();
    d.selected_device = device = std::make_shared<SelectedDevice>();
    d.activity = activity = std::make_shared<ActivityLog>();
    dictation = Dictation::create(std::move(d));
  }
  void TearDown() override {
    // The order matters: the threads end first, then the dictation goes, and the base class comes
    // last because the recordings lie under its base_.
    drain();
    dictation.reset();
    // Clears a failure that a test may have set up, so it does not reach the next test.
    set_thread_start_failure_for_tests(nullptr);
    StoreTest::TearDown();
  }

  // Moves virtual time in small steps until every thread of the dictation has ended.
  void drain() {
    // wait_idle blocks, so it runs on a second thread while this one moves the clock. Without the
    // advancing, a thread waiting for virtual time would not wake and both would hang. The lambda
    // holds its own reference to the dictation.
    auto done = std::async(std::launch::async, [d = dictation] { d->wait_idle(); });
    while (done.wait_for(1ms) != std::future_status::ready) clock->advance(10ms);
    // Done second, as the dictation's threads may have posted tasks up to their end.
    executor->wait_idle();
  }
  // The trace without the pieces a test does not look at.
  std::vector<std::string> trace_lines() { return trace.lines(); }
  // Log lines of the core ("level|message").
  static std::vector<std::string> core_log() {
    std::vector<std::string> out;
    for (auto& l : log::captured()) {
      const std::string prefix = l.substr(0, l.find('|'));
      const std::string rest = l.substr(l.find('|') + 1);
      // 12 is the length of "voxlane_lib|", so "error|voxlane_lib|disk full" becomes "error|disk
      // full". Lines with another target are left out.
      if (rest.starts_with("voxlane_lib|")) out.push_back(prefix + "|" + rest.substr(12));
    }
    return out;
  }
  AppState current() { return state->get(); }

  // Declared before the fakes, which hold references to it. Members are destroyed in reverse
  // order, so it outlives them; the same goes for clock.
  Trace trace;
  fs::path recordings;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FakeEvents> events;
  std::shared_ptr<FakeRecorder> recorder;
  std::shared_ptr<FakeSpeech> speech;
  std::shared_ptr<FakeInjector> injector;
  std::shared_ptr<FakeMute> mute;
  std::shared_ptr<FakeWindows> windows;
  std::shared_ptr<FakeKeys> keys;
  std::shared_ptr<Executor> executor;
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<ProcessingGeneration> generation;
  std::shared_ptr<SelectedDevice> device;
  std::shared_ptr<ActivityLog> activity;
  std::shared_ptr<Dictation> dictation;
  std::optional<std::string> shortcut_error;
  // Guards shortcut, which the registration callback may set on another thread. Lock it to copy
  // the callback, then press it with the lock released.
  std::mutex shortcut_mu;
  std::function<void()> shortcut;
};

}  // namespace voxlane::core::fakes
