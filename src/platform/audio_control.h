#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/channel.h"

namespace voxlane::platform {

// The mute of the default output device, looked up afresh at every call.
class AudioControl {
 public:
  virtual ~AudioControl() = default;
  virtual std::optional<bool> get_mute() = 0;  // none when it cannot be read
  virtual void set_mute(bool mute) = 0;        // failures are logged
};

// The default PulseAudio sink.
std::shared_ptr<AudioControl> make_pulse_audio_control();

// Mutes the output while recording and puts it back as the user had it. Mute and restore requests
// are carried out one after the other on the thread "audio-control", in the order they were made,
// so a restore asked for after a mute never runs before it.
class SystemAudioMute {
 public:
  explicit SystemAudioMute(std::shared_ptr<AudioControl> control,
                           std::chrono::milliseconds force_lock_wait = std::chrono::milliseconds(500));
  ~SystemAudioMute();  // finishes the queued requests
  SystemAudioMute(const SystemAudioMute&) = delete;
  SystemAudioMute& operator=(const SystemAudioMute&) = delete;

  // Queues the mute and returns at once.
  void mute();
  // Queues the restore and waits (at most 3 s) until it has run, after any earlier mute.
  void restore();
  // Forgets any saved state and unmutes, on the calling thread. Waits at most `force_lock_wait`
  // for a request in progress, so a thread stuck in a device call cannot block it.
  void force_restore();
  // Waits until every queued request has run (tests).
  void wait_idle();

 private:
  enum class Op { Mute, Restore };
  struct Job {
    Op op;
    std::shared_ptr<Channel<bool>::Sender> done;
  };
  void run(Channel<Job>::Receiver jobs);
  void do_mute();
  void do_restore();
  void enqueue(Job job);

  std::shared_ptr<AudioControl> control_;
  std::chrono::milliseconds force_lock_wait_;
  // One request at a time, device calls included; force_restore only waits for it a short while.
  // (A flag under a mutex rather than a timed mutex, whose timed lock the thread checker cannot follow.)
  bool begin_request(std::chrono::milliseconds wait);
  void end_request();
  std::mutex busy_mu_;
  std::condition_variable busy_cv_;
  bool busy_ = false;
  // -1: nothing saved; 0 or 1: the mute state from before our mute.
  std::atomic<int> saved_{-1};
  std::mutex queue_mu_;
  Channel<Job>::Sender jobs_;
  std::thread worker_;
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::uint64_t queued_ = 0;
  std::uint64_t finished_ = 0;
};

// The process-wide operations, bound to the default PulseAudio sink by the backend
// (pulse/bindings.cpp).
void mute_system_audio();
void restore_system_audio();
void force_restore_system_audio();

}  // namespace voxlane::platform
