// Key press to the recorder's first captured audio, with a Secret Service running that holds the
// key of the sealed session token (gnome-keyring on a private session bus, unlocked). The press goes
// through the key thread exactly as in the program: the key state machine, the sign-in check, the
// recorder's start, and PulseAudio's first block of samples. The sign-in check is also timed on its
// own, and the press to the recorder's start returning (before PulseAudio's first block, which comes
// on its own period of about 20 ms). Run inside scripts/test-env (scripts/bench does). VOXLANE_BENCH_RUNS: presses
// (default 30).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/core_ports.h"
#include "audio/pulse_backend.h"
#include "audio/recorder.h"
#include "common/log.h"
#include "core/dictation.h"
#include "server/session_store.h"
#include "store/config.h"
#include "support/temp_dir.h"
#include "unit/server/private_bus.h"

using namespace voxlane;
namespace fs = std::filesystem;

namespace {

double mono_now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_press: %s\n", why.c_str());
  std::exit(1);
}

// The real PulseAudio backend; the first block of samples after `arm` is stamped.
class StampingBackend final : public audio::CaptureBackend {
 public:
  explicit StampingBackend(std::shared_ptr<audio::CaptureBackend> real) : real_(std::move(real)) {}
  void arm() {
    first_.store(-1);
    armed_.store(true);
  }
  double first_audio() const { return first_.load(); }

  std::expected<std::vector<audio::DeviceInfo>, std::string> input_devices() override { return real_->input_devices(); }
  std::optional<audio::DeviceInfo> default_input_device() override { return real_->default_input_device(); }
  std::expected<audio::StreamConfig, std::string> default_config(const audio::DeviceInfo& d) override {
    return real_->default_config(d);
  }
  std::expected<std::unique_ptr<audio::CaptureStream>, std::string> build_input_stream(
      const audio::DeviceInfo& d, const audio::StreamConfig& c, audio::DataCallback on_data,
      audio::ErrorCallback on_error) override {
    return real_->build_input_stream(
        d, c,
        [this, on_data = std::move(on_data)](const void* data, std::size_t n) {
          if (n > 0 && armed_.exchange(false)) first_.store(mono_now_ms());
          on_data(data, n);
        },
        std::move(on_error));
  }

 private:
  std::shared_ptr<audio::CaptureBackend> real_;
  std::atomic<bool> armed_{false};
  std::atomic<double> first_{-1};
};

// The recorder port, stamping the moment its start returned (the capture stream is running).
class StampingRecorder final : public core::RecorderPort {
 public:
  explicit StampingRecorder(std::shared_ptr<core::RecorderPort> real) : real_(std::move(real)) {}
  void arm() { started_.store(-1); }
  double started() const { return started_.load(); }
  std::expected<void, std::string> start(const std::optional<std::string>& device) override {
    auto r = real_->start(device);
    started_.store(mono_now_ms());
    return r;
  }
  std::expected<core::RecordingResult, std::string> stop() override { return real_->stop(); }
  std::vector<float> level_history() override { return real_->level_history(); }
  std::uint64_t encoded_samples() override { return real_->encoded_samples(); }
  bool encoder_failed() override { return real_->encoder_failed(); }
  std::optional<std::string> take_vad_warning() override { return real_->take_vad_warning(); }

 private:
  std::shared_ptr<core::RecorderPort> real_;
  std::atomic<double> started_{-1};
};

class NoWindows final : public core::WindowsPort {
 public:
  void show_pill(core::AppState) override {}
  void on_session_expired() override {}
};
class NoMute final : public core::OutputMutePort {
 public:
  void mute() override {}
  void restore() override {}
};
class NoInjector final : public core::InjectorPort {
 public:
  std::expected<void, std::string> inject(std::string_view) override { return {}; }
};

struct Spread {
  double median, min, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {m, v.front(), v.back()};
}

bool wait_for(const std::function<bool()>& done, int ms) {
  const double until = mono_now_ms() + ms;
  while (!done()) {
    if (mono_now_ms() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("VOXLANE_TEST_DESKTOP")) die("run inside scripts/test-env");
  const char* r = std::getenv("VOXLANE_BENCH_RUNS");
  const int runs = std::max(3, r ? std::atoi(r) : 30);
  log::capture_for_tests(true);  // the figures only

  // Data folders of its own, and a keyring that seals the token.
  testing::TempDir home("bench-press");
  for (const char* d : {"config", "state", "data", "cache"}) fs::create_directories(home / d);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  server::testing::PrivateBus bus(true);
  if (!server::save_token("bench-token", voxlane::Config::load().api.server_url)) die("the token could not be saved");
  const std::string on_disk = testing::read_text(server::session_token_path());
  if (!on_disk.starts_with("vxl-sealed-1:")) die("the token was not sealed: is the keyring running?");

  auto backend = std::make_shared<StampingBackend>(audio::make_pulse_backend());
  audio::RecorderOptions options;
  options.backend = backend;
  options.temp_dir = home / "recordings";
  fs::create_directories(options.temp_dir);
  auto recorder = audio::AudioRecorder::create(options);
  if (!recorder) die(recorder.error());
  auto events = std::make_shared<RecordingEventSink>();
  auto speech = std::make_shared<app::SpeechAdapter>(events);
  core::DictationDeps d;
  d.clock = system_clock();
  d.events = events;
  auto stamped = std::make_shared<StampingRecorder>(std::make_shared<app::RecorderAdapter>(*recorder));
  d.recorder = stamped;
  d.speech = speech;
  d.injector = std::make_shared<NoInjector>();
  d.mute = std::make_shared<NoMute>();
  d.windows = std::make_shared<NoWindows>();
  d.keys = std::make_shared<app::KeyMonitorAdapter>();
  d.executor = std::make_shared<core::Executor>(1, "bench-executor");
  d.state = std::make_shared<core::RecordingState>();
  d.generation = std::make_shared<core::ProcessingGeneration>();
  d.selected_device = std::make_shared<core::SelectedDevice>();
  d.activity = std::make_shared<core::ActivityLog>();
  auto dictation = core::Dictation::create(d);

  auto [keys, key_events] = core::KeyEventChannel::make();
  std::thread key_thread(
      [&dictation, ev = std::move(key_events)]() mutable { dictation->run_key_state_machine(std::move(ev)); });

  // The sign-in check alone, as the key thread makes it at each press.
  std::vector<double> check;
  for (int i = 0; i < runs; ++i) {
    const double t0 = mono_now_ms();
    const bool signed_in = speech->has_session();
    check.push_back(mono_now_ms() - t0);
    if (!signed_in) die("the sign-in check says signed out");
  }

  // Presses: the first builds the capture stream, the later ones reuse it.
  std::vector<double> first_stream, reused, started;
  for (int i = 0; i <= runs; ++i) {
    backend->arm();
    stamped->arm();
    const double t0 = mono_now_ms();
    keys.send(core::KeyEvent::ComboDown);
    if (!wait_for([&] { return backend->first_audio() >= 0 && stamped->started() >= 0; }, 10000)) {
      const auto a = d.activity->snapshot();
      die("no audio after a press" + (a.empty() ? std::string() : ": " + a[0].message));
    }
    (i == 0 ? first_stream : reused).push_back(backend->first_audio() - t0);
    if (i > 0) started.push_back(stamped->started() - t0);
    // Escape cancels the recording: no file, no request.
    keys.send(core::KeyEvent::Escape);
    keys.send(core::KeyEvent::ComboUp);
    if (!wait_for([&] { return d.state->get() == core::AppState::Idle; }, 10000)) die("the recording did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  keys = {};
  key_thread.join();
  dictation->wait_idle();

  const Spread c = spread(check);
  std::printf(
      "sign-in check (has_session) with a Secret Service running: median %.3f ms (min %.3f, max %.3f, %d runs)\n",
      c.median, c.min, c.max, runs);
  const Spread s = spread(started);
  std::printf(
      "key press to the recorder started (stream playing), later presses: median %.2f ms (min %.2f, max %.2f)\n",
      s.median, s.min, s.max);
  std::printf("key press to the first captured audio, first press (new capture stream): %.1f ms\n", first_stream[0]);
  const Spread p = spread(reused);
  std::printf("key press to the first captured audio, later presses: median %.1f ms (min %.1f, max %.1f, %d presses)\n",
              p.median, p.min, p.max, runs);
  return 0;
}
