#pragma once
// The activation-key state machine: turns the key monitor's events, timed on the Clock, into
// recording actions. It keeps its own locals (held, press instant, double-tap deadline) and no
// threads; the loop that feeds it and the actions live in Dictation.
#include <optional>

#include "common/clock.h"
#include "core/state.h"
#include "platform/key_event.h"

namespace voxlane::core {

// What the machine asks for. Each reads and changes the shared state itself.
class KeyActions {
 public:
  virtual ~KeyActions() = default;
  virtual AppState read_state() = 0;
  virtual void start_recording(AppState mode) = 0;
  virtual void stop_and_process() = 0;
  virtual void cancel_recording() = 0;
  // PushToTalk becomes HandsFree (the pill stays expanded).
  virtual void latch_hands_free() = 0;
  // A press during processing: the run in flight goes stale and a new recording starts.
  virtual void supersede_processing() = 0;
  // Escape during processing: the run in flight goes stale and the state is Idle at once.
  virtual void cancel_processing() = 0;
};

class KeyMachine {
 public:
  using TimePoint = Clock::TimePoint;
  static constexpr Clock::Duration kTapWindow{400};
  static constexpr long kLongestTapMs = 299;  // a hold is 300 ms or more

  explicit KeyMachine(KeyActions& actions) : actions_(actions) {}

  // One event, handled at `now`.
  void on_event(platform::KeyMonitorEvent event, TimePoint now);
  // The double-tap window closed with no event.
  void on_tap_expiry();
  // End of the open double-tap window, if any.
  std::optional<TimePoint> tap_deadline() const { return tap_deadline_; }

 private:
  void fresh_press(AppState state, TimePoint now);
  void release(AppState state, TimePoint now);
  void escape(AppState state);

  KeyActions& actions_;
  bool held_ = false;
  std::optional<TimePoint> press_at_;
  std::optional<TimePoint> tap_deadline_;
};

}  // namespace voxlane::core
