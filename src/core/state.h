#pragma once
// The shared states of the application: created once at start-up, living until the process ends,
// handed to commands and threads as shared handles (none of them is a global).
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mic_test.h"
#include "common/events.h"
#include "store/records.h"

namespace voxlane::core {

// The recording state.
enum class AppState : std::uint8_t { Idle = 0, PushToTalk = 1, HandsFree = 2, Processing = 3 };

std::string_view log_name(AppState s);   // "Idle", "PushToTalk", "HandsFree", "Processing"
std::string_view wire_text(AppState s);  // "idle", "push-to-talk", "hands-free", "processing"
inline bool is_recording(AppState s) { return s == AppState::PushToTalk || s == AppState::HandsFree; }

void warn_poisoned();  // the one warning line of a poisoned lock

// A value behind its own mutex. A holder that leaves by an exception marks it poisoned: every
// later lock logs the warning "Recovering from poisoned mutex" (target "voxlane_lib") and goes on
// with the data as that holder left them. The mark is never cleared.
template <class T>
class Shared {
 public:
  class Guard {
   public:
    explicit Guard(Shared& s) : s_(&s), lock_(s.mu_), exceptions_(std::uncaught_exceptions()) {
      if (s_->poisoned_) warn_poisoned();
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) s_->poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    T& operator*() { return s_->value_; }
    T* operator->() { return &s_->value_; }

   private:
    Shared* s_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  Guard lock() { return Guard(*this); }
  // A copy of the value, taken under the lock.
  T get() {
    auto g = lock();
    return *g;
  }
  void set(T value) {
    auto g = lock();
    *g = std::move(value);
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // read and written under mu_
  T value_{};
};

// Takes the lock of a shared state, whether or not it is poisoned.
template <class T>
typename Shared<T>::Guard lock_recover(Shared<T>& s) {
  return s.lock();
}

using RecordingState = Shared<AppState>;

// Emits "state-change" with the value's wire text (a failed emit is dropped), then stores it.
void set_recording_state(RecordingState& state, EventSink& events, AppState value);

// Moves the state to `to` only while `allowed` holds for the stored value, checked and stored under
// one lock, so two callers racing for one transition cannot both make it; "state-change" follows
// once the lock is let go. Returns the state it left, none when it did not move.
std::optional<AppState> move_recording_state(RecordingState& state, EventSink& events,
                                             const std::function<bool(AppState)>& allowed, AppState to);

// The processing generation: increased when a recording is stopped for processing, when a press
// supersedes a run in flight and when Escape cancels one; a run is current while the counter
// still holds its value.
class ProcessingGeneration {
 public:
  std::uint64_t next() { return counter_.fetch_add(1) + 1; }
  std::uint64_t current() const { return counter_.load(); }
  bool is_current(std::uint64_t generation) const { return counter_.load() == generation; }

 private:
  std::atomic<std::uint64_t> counter_{0};
};

// The input device of the next recording (none: the system default).
using SelectedDevice = Shared<std::optional<std::string>>;

// The activity list of the dashboard: at most 100 entries, newest first.
class ActivityLog {
 public:
  static constexpr std::size_t kMaxEntries = 100;
  // Adds one entry at the front with the current time; drops the oldest beyond 100.
  void push(std::string_view level, std::string_view message, std::optional<LatencyInfo> latency = std::nullopt);
  // The entries, newest first.
  std::vector<ActivityEntry> snapshot();
  void clear();
  // Replaces the list with the current user's transcript-log entries of the last 7 days, the
  // newest 100, newest first.
  void reload_from_transcripts();

 private:
  Shared<std::deque<ActivityEntry>> entries_;
};

// The level-only microphone test.
struct MicTestState {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  audio::SharedLevel level = std::make_shared<audio::Guarded<float>>();
};

// The dashboard's test clip: at most 5 s of mono samples at the device's rate.
struct MicCaptureState {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  audio::SharedLevel level = std::make_shared<audio::Guarded<float>>();
  audio::SharedSamples samples = std::make_shared<audio::Guarded<std::vector<float>>>();
  audio::SharedRate sample_rate = initial_rate();

 private:
  static audio::SharedRate initial_rate() {
    auto rate = std::make_shared<audio::Guarded<std::uint32_t>>();
    rate->value = 48000;
    return rate;
  }
};

}  // namespace voxlane::core
