/*
 * Mutes and restores the system output on one worker thread, fed through a channel, so that mute
 * returns without waiting for the device. saved_ holds what to go back to: -1 for nothing saved, 0
 * for not muted, 1 for muted. force_restore works on the calling thread instead and uses the busy
 * flag to keep apart from a running request, but only for a limited time. The queued and finished
 * counters serve wait_idle.
 */
#include "platform/audio_control.h"

#include "common/crash_gate.h"
#include "common/log.h"
#include "common/thread.h"

namespace voxlane::platform {
namespace {
const char* const kTarget = "voxlane_lib::platform::audio_control";
}

SystemAudioMute::SystemAudioMute(std::shared_ptr<AudioControl> control, std::chrono::milliseconds force_lock_wait)
    : control_(std::move(control)), force_lock_wait_(force_lock_wait) {
  auto [tx, rx] = Channel<Job>::make();
  jobs_ = std::move(tx);
  worker_ = threads::start("audio-control", [this, rx = std::move(rx)]() mutable {
    run(std::move(rx));
  });
}

SystemAudioMute::~SystemAudioMute() {
  {
    std::lock_guard lk(queue_mu_);
    // Dropping the sender is what ends the worker's receive loop; joining before that would not
    // return.
    jobs_.reset();
  }
  if (worker_.joinable()) worker_.join();
}

void SystemAudioMute::enqueue(Job job) {
  {
    std::lock_guard lk(idle_mu_);
    // Counted before the send, so wait_idle cannot see equal counters while this job is on its
    // way.
    ++queued_;
  }
  bool sent;
  {
    std::lock_guard lk(queue_mu_);
    sent = jobs_.send(std::move(job));
  }
  if (!sent) {
    log::get(kTarget)->warn("The audio-control thread is gone; the output mute is left as it is");
    std::lock_guard lk(idle_mu_);
    // A job that was not sent still counts as finished, or wait_idle would hang.
    ++finished_;
    idle_cv_.notify_all();
  }
}

void SystemAudioMute::mute() { enqueue({Op::Mute, nullptr}); }

void SystemAudioMute::restore() {
  auto [tx, rx] = Channel<bool>::make();
  enqueue({Op::Restore, std::make_shared<Channel<bool>::Sender>(std::move(tx))});
  // The result is ignored: a stuck device holds the caller for at most three seconds.
  rx.recv_for(std::chrono::seconds(3));
}

void SystemAudioMute::wait_idle() {
  std::unique_lock lk(idle_mu_);
  idle_cv_.wait(lk, [&] { return finished_ == queued_; });
}

void SystemAudioMute::run(Channel<Job>::Receiver jobs) {
  while (auto job = jobs.recv()) {
    begin_request(std::chrono::hours(24));
    // An exception caught here ends only this request; the busy flag is still released, the caller
    // answered and the job counted.
    try {
      if (job->op == Op::Mute) do_mute();
      else do_restore();
    } catch (const std::exception& e) {
      log::get(kTarget)->error("Audio control request failed: {}", e.what());
    }
    end_request();
    if (job->done) job->done->send(true);
    std::lock_guard lk(idle_mu_);
    ++finished_;
    idle_cv_.notify_all();
  }
}

void SystemAudioMute::do_mute() {
  // Once the program is ending (a crash path or a clean end has begun), its restore may already
  // have run: no new mute.
  const crash_gate::Pass pass;
  if (!pass) return;
  // A second mute would read our own mute as the original state, and the restore would then leave
  // the sound off.
  if (saved_.load() != -1) {
    log::get(kTarget)->debug("System audio already muted by us, skipping");
    return;
  }
  const bool was_muted = control_->get_mute().value_or(false);
  // Saved before the device call, so a restore still has a state to go back to if set_mute throws.
  // An unreadable state counts as not muted.
  saved_.store(was_muted ? 1 : 0);
  log::get(kTarget)->info("Muting system audio (was_muted={})", was_muted);
  control_->set_mute(true);
}

void SystemAudioMute::do_restore() {
  // Taken and cleared in one step, so a second restore finds -1 and leaves the device alone.
  const int saved = saved_.exchange(-1);
  if (saved == -1) {
    log::get(kTarget)->debug("No saved audio state to restore");
    return;
  }
  log::get(kTarget)->info("Restoring system audio (was_muted={})", saved == 1);
  control_->set_mute(saved == 1);
}

void SystemAudioMute::force_restore() {
  // A request stuck in a device call (or a thread that crashed inside one) must not stop this.
  const bool owned = begin_request(force_lock_wait_);
  // Cleared so that a restore still in the queue does not mute the output again.
  saved_.store(-1);
  log::get(kTarget)->info("Force-restoring system audio (unmute)");
  control_->set_mute(false);
  // Released only if it was taken here; otherwise the flag belongs to the request still running.
  if (owned) end_request();
}

// A flag with a condition variable instead of a mutex held throughout, so a waiter can give up
// after `wait` and gets false.
bool SystemAudioMute::begin_request(std::chrono::milliseconds wait) {
  std::unique_lock lk(busy_mu_);
  if (!busy_cv_.wait_for(lk, wait, [&] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

void SystemAudioMute::end_request() {
  {
    std::lock_guard lk(busy_mu_);
    busy_ = false;
  }
  busy_cv_.notify_all();
}

}  // namespace voxlane::platform
