/*
 * Runs the microphone test, the test clip and the key trials on threads of their own. A microphone
 * worker opens its stream, then emits the level in worker_loop until the shared running flag is
 * cleared or its slot's session number moves on. Starting goes through end_session and then spawn,
 * in that order, so a slot holds one worker at a time. The slot's mutex guards the session and
 * thread, and its condition variable cuts the wait between reports short.
 */
#include "core/commands/workers.h"

#include <chrono>
#include <system_error>

#include "common/errors.h"
#include "common/log.h"
#include "common/thread.h"
#include "server/util.h"

namespace voxlane::core {

namespace {

constexpr auto kLevelPeriod = std::chrono::milliseconds(50);

std::shared_ptr<spdlog::logger> logger() { return log::get("voxlane_lib"); }

float read_level(const audio::SharedLevel& level) {
  std::lock_guard lk(level->mu);
  return level->value;
}

}  // namespace

CommandWorkers::~CommandWorkers() {
  end_session(test_);
  end_session(capture_);
  std::vector<std::jthread> trials;
  {
    // Moved out under the lock but joined without it, when `trials` goes out of scope.
    std::lock_guard lk(trials_mu_);
    trials.swap(trials_);
  }
  // Each jthread asks its body to stop and joins it here.
}

void CommandWorkers::end_session(Slot& slot) {
  std::thread old;
  {
    std::lock_guard lk(slot.mu);
    // The new number ends worker_loop even while the running flag is still true.
    ++slot.session;
    old = std::move(slot.thread);
  }
  slot.cv.notify_all();
  // Joined without the lock, which the worker needs to leave worker_loop; holding it would
  // deadlock.
  if (old.joinable()) old.join();
}

// Unlike end_session this leaves the session number alone, so it blocks until each worker ends by
// itself.
void CommandWorkers::join_mic_workers() {
  for (Slot* slot : {&test_, &capture_}) {
    std::thread t;
    {
      std::lock_guard lk(slot->mu);
      t = std::move(slot->thread);
    }
    if (t.joinable()) t.join();
  }
}

// Needs an empty slot.thread, since assigning over a joinable std::thread ends the process. From a
// fresh slot, end_session makes the session 1 and this makes it 2, the number the worker carries.
std::expected<void, std::string> CommandWorkers::spawn(Slot& slot, const char* name,
                                                       std::function<void(std::uint64_t)> body) {
  std::lock_guard lk(slot.mu);
  const std::uint64_t session = ++slot.session;
  try {
    slot.thread = threads::start(name, [name, session, body = std::move(body)] {
      try {
        // An exception leaving a thread's function would terminate the program, so it is logged
        // here instead.
        body(session);
      } catch (const std::exception& e) {
        logger()->error("{} worker failed: {}", name, e.what());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void CommandWorkers::worker_loop(Slot& slot, std::uint64_t session, const std::shared_ptr<std::atomic<bool>>& running,
                                 const audio::SharedLevel& level) {
  std::unique_lock lk(slot.mu);
  while (running->load() && slot.session == session) {
    // Unlocked while emitting, so a stop or a new start does not wait for the event sink.
    lk.unlock();
    if (events_) events_->emit("mic-test-level", read_level(level));
    lk.lock();
    // A stop or a new session ends this wait early; otherwise the period paces the next report.
    clock_->wait_for(lk, slot.cv, kLevelPeriod, [&] { return slot.session != session || !running->load(); });
  }
}

void CommandWorkers::stream_failed(Slot& slot, std::uint64_t session, std::atomic<bool>& running, const char* what,
                                   const std::string& error) {
  logger()->error("{} start error: {}", what, error);
  // Only this session's flag: a newer start has set it for its own worker.
  std::lock_guard lk(slot.mu);
  if (slot.session == session) running.store(false);
}

std::expected<void, std::string> CommandWorkers::start_mic_test(MicTestState& state,
                                                                const std::optional<std::string>& device) {
  end_session(test_);
  auto running = state.running;
  auto level = state.level;
  {
    std::lock_guard lk(level->mu);
    level->value = 0.0f;
  }
  // Set before the spawn: worker_loop would leave at once on a false flag.
  running->store(true);
  auto started = spawn(test_, "mic-test", [this, device, running, level](std::uint64_t session) {
    // Opened on the worker, so start_mic_test may already have returned success when this fails;
    // the failure shows as a log line and a cleared flag.
    auto stream = audio_->open_mic_test_stream(device, level);
    if (!stream) return stream_failed(test_, session, *running, "Mic test", stream.error());
    worker_loop(test_, session, running, level);
    stream->reset();
    logger()->info("Mic test stopped");
  });
  if (!started) {
    running->store(false);
    return std::unexpected("Spawn mic test thread: " + started.error());
  }
  return {};
}

// Does not join: the thread stays in the slot until the next start, join_mic_workers or the
// destructor.
void CommandWorkers::stop_mic_test(MicTestState& state) {
  {
    // Under the slot's lock, so the worker cannot miss the wake between its check and its wait.
    std::lock_guard lk(test_.mu);
    state.running->store(false);
  }
  test_.cv.notify_all();
}

std::expected<void, std::string> CommandWorkers::start_mic_capture(MicCaptureState& state,
                                                                   const std::optional<std::string>& device) {
  // The earlier clip's worker ends and releases its stream before the buffer is emptied.
  state.running->store(false);
  end_session(capture_);
  auto running = state.running;
  auto level = state.level;
  auto samples = state.samples;
  auto rate = state.sample_rate;
  {
    std::lock_guard lk(samples->mu);
    samples->value.clear();
  }
  {
    std::lock_guard lk(level->mu);
    level->value = 0.0f;
  }
  running->store(true);
  auto started = spawn(capture_, "mic-capture", [this, device, running, level, samples, rate](std::uint64_t session) {
    auto stream = audio_->open_mic_capture_stream(device, level, samples, rate);
    if (!stream) return stream_failed(capture_, session, *running, "Mic capture", stream.error());
    worker_loop(capture_, session, running, level);
    (void)(*stream)->pause();
    stream->reset();
    logger()->info("Mic capture stopped");
  });
  if (!started) {
    running->store(false);
    return std::unexpected("Spawn mic capture thread: " + started.error());
  }
  return {};
}

std::expected<std::string, std::string> CommandWorkers::stop_mic_capture(MicCaptureState& state) {
  state.running->store(false);
  // Joined, so its stream is gone and no sample arrives after this point.
  end_session(capture_);
  std::vector<float> taken;
  {
    std::lock_guard lk(state.samples->mu);
    // The swap leaves the state's buffer empty, so a second stop without a new clip answers the
    // no-audio error.
    taken.swap(state.samples->value);
  }
  std::uint32_t rate = 0;
  {
    std::lock_guard lk(state.sample_rate->mu);
    rate = state.sample_rate->value;
  }
  if (taken.empty()) return std::unexpected(coded_error("error.no_audio_captured"));
  // A rate of 0 falls back to 48000, where 96000 samples are logged as 2.0s.
  if (rate == 0) rate = 48000;
  logger()->info("Mic capture: {} samples at {}Hz ({:.1f}s)", taken.size(), rate,
                 static_cast<double>(taken.size()) / rate);
  auto wav = audio_->encode_wav(taken, rate);
  if (!wav) return std::unexpected(wav.error());
  return server::detail::to_base64(*wav);
}

// Finished threads stay in trials_ until join_trials or the destructor takes them.
std::expected<void, std::string> CommandWorkers::start_trial(std::function<void(std::stop_token)> body) {
  std::lock_guard lk(trials_mu_);
  try {
    trials_.push_back(threads::start_stoppable(threads::kUnnamed, [body = std::move(body)](std::stop_token stop) {
      try {
        body(stop);
      } catch (const std::exception& e) {
        logger()->error("Key trial thread failed: {}", e.what());
      }
    }));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void CommandWorkers::join_trials() {
  std::vector<std::jthread> trials;
  {
    std::lock_guard lk(trials_mu_);
    trials.swap(trials_);
  }
  // No stop is requested, so each body has to return by itself.
  for (auto& t : trials) t.join();
}

}  // namespace voxlane::core
