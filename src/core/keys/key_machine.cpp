/*
 * Decides from each key event and the dictation state read at that moment which recording action
 * to request. A press starts, latches, stops or supersedes; a release ends a long hold but lets a
 * short tap go on recording. Such a tap leaves a deadline open, and the caller has to watch it and
 * report its expiry, since nothing here waits. The fields have no lock, so events and expiry must
 * not run at the same time.
 */
#include "core/keys/key_machine.h"

#include <chrono>

#include "common/log.h"

namespace voxlane::core {

namespace {
auto logger() { return log::get("voxlane_lib"); }

// Whole milliseconds from `from` to `to`, truncated; 0 when `to` is earlier.
long whole_ms(Clock::TimePoint from, Clock::TimePoint to) {
  if (to < from) return 0;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}
}  // namespace

void KeyMachine::on_event(platform::KeyMonitorEvent event, TimePoint now) {
  using E = platform::KeyMonitorEvent;
  switch (event) {
    case E::ComboDown: {
      if (held_) return;  // a repeated press changes nothing
      held_ = true;
      fresh_press(actions_.read_state(), now);
      return;
    }
    case E::ComboUp:
      held_ = false;
      release(actions_.read_state(), now);
      return;
    case E::Escape: escape(actions_.read_state()); return;
    case E::WrongAlt: return;
  }
}

void KeyMachine::fresh_press(AppState state, TimePoint now) {
  switch (state) {
    case AppState::Idle:
      actions_.start_recording(AppState::PushToTalk);
      press_at_ = now;
      tap_deadline_.reset();
      return;
    case AppState::PushToTalk:
      // A first press at 0 ms released at 120 ms sets the deadline to 520 ms: a second press at
      // 519 ms latches, one at 520 ms does nothing here.
      if (tap_deadline_ && now < *tap_deadline_) {
        logger()->info("Double-tap: hands-free recording latched");
        actions_.latch_hands_free();
        tap_deadline_.reset();
        press_at_.reset();
      }
      return;
    case AppState::HandsFree:
      actions_.stop_and_process();
      tap_deadline_.reset();
      press_at_.reset();
      return;
    case AppState::Processing:
      actions_.supersede_processing();
      press_at_ = now;
      tap_deadline_.reset();
      return;
  }
}

void KeyMachine::release(AppState state, TimePoint now) {
  if (state != AppState::PushToTalk) return;
  // Truncation keeps 299.9 ms a tap, while 300 ms is a hold. Without a known press instant the
  // release stops the recording too.
  if (!press_at_ || whole_ms(*press_at_, now) > kLongestTapMs) {
    actions_.stop_and_process();
    tap_deadline_.reset();
    return;
  }
  tap_deadline_ = now + kTapWindow;  // a tap: the recording goes on
}

void KeyMachine::escape(AppState state) {
  switch (state) {
    case AppState::Idle: return;
    case AppState::PushToTalk:
    case AppState::HandsFree:
      logger()->info("Recording cancelled by Escape");
      actions_.cancel_recording();
      tap_deadline_.reset();
      press_at_.reset();
      return;
    case AppState::Processing:
      logger()->info("Processing cancelled by Escape");
      actions_.cancel_processing();
      return;
  }
}

void KeyMachine::on_tap_expiry() {
  // The recording may have ended during the window, so the state is read again before stopping.
  if (is_recording(actions_.read_state())) {
    logger()->info("Tap window expired — processing short recording");
    actions_.stop_and_process();
  }
  press_at_.reset();
  tap_deadline_.reset();
}

}  // namespace voxlane::core
