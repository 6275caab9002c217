#pragma once
// The threads the page commands start and the process-wide values of the setup wizard: the
// microphone test and test-clip workers (each start is a new session: the earlier worker of the
// same kind is ended and joined before the new one starts, so two workers never feed one
// buffer), the key trials' event threads, the auto-finish flag, the setup-completed notice and
// the last logged microphone check.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/events.h"
#include "core/commands/ports.h"
#include "core/state.h"

namespace voxlane::core {

class CommandWorkers {
 public:
  CommandWorkers(std::shared_ptr<AudioDevicesPort> audio, EventSink* events,
                 std::shared_ptr<Clock> clock = system_clock())
      : audio_(std::move(audio)), events_(events), clock_(clock ? std::move(clock) : system_clock()) {}
  // Ends every worker and joins it (key trials included).
  ~CommandWorkers();
  CommandWorkers(const CommandWorkers&) = delete;
  CommandWorkers& operator=(const CommandWorkers&) = delete;

  // The level-only test: "mic-test-level" every 50 ms while it runs.
  std::expected<void, std::string> start_mic_test(MicTestState& state, const std::optional<std::string>& device);
  void stop_mic_test(MicTestState& state);
  // The test clip: levels as above; the samples go into the state.
  std::expected<void, std::string> start_mic_capture(MicCaptureState& state, const std::optional<std::string>& device);
  // Ends the clip (its stream released before the samples are taken) and answers its WAV in Base64.
  std::expected<std::string, std::string> stop_mic_capture(MicCaptureState& state);

  // Starts a key trial's event thread; its body returns when its queue closes or stop is asked.
  std::expected<void, std::string> start_trial(std::function<void(std::stop_token)> body);
  // Tests: waits for every key trial thread to end.
  void join_trials();
  // Tests: waits for the microphone workers to end (after their stop, or their stream failed).
  void join_mic_workers();

  std::atomic<bool> auto_finish_armed{false};
  std::atomic<bool> setup_completed_notice{false};
  Shared<std::optional<MicCheck>> last_mic_check;

 private:
  // One kind of microphone worker: its current session and thread.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t session = 0;
    std::thread thread;
  };
  // Ends the slot's current session and joins its worker (outside the lock).
  void end_session(Slot& slot);
  // Runs while `running` is set and `session` is the slot's current one.
  void worker_loop(Slot& slot, std::uint64_t session, const std::shared_ptr<std::atomic<bool>>& running,
                   const audio::SharedLevel& level);
  // The worker's stream could not be opened: logged, and its session ends as not running.
  void stream_failed(Slot& slot, std::uint64_t session, std::atomic<bool>& running, const char* what,
                     const std::string& error);
  std::expected<void, std::string> spawn(Slot& slot, const char* name, std::function<void(std::uint64_t)> body);

  std::shared_ptr<AudioDevicesPort> audio_;
  EventSink* events_;
  std::shared_ptr<Clock> clock_;  // paces the level reports
  Slot test_;
  Slot capture_;
  std::mutex trials_mu_;  // guards trials_
  std::vector<std::jthread> trials_;
};

}  // namespace voxlane::core
