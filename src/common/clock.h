#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace voxlane {

// Milliseconds since the Unix epoch, from the system clock; 0 when the clock is before the epoch.
std::int64_t now_ms();

// Time as a seam: the core asks a Clock, tests hand it a FakeClock and advance it by hand.
class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;         // monotonic
  virtual std::int64_t wall_ms() const = 0;  // milliseconds since the Unix epoch
  virtual void sleep_for(Duration d) = 0;
  // Waits on `cv` until `pred` holds or `d` has passed on this clock; returns pred().
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d, Pred pred);

 protected:
  // Wakes the waiter at least when the clock moves (fakes) or at the deadline (real time).
  virtual void wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_ms() const override { return now_ms(); }
  void sleep_for(Duration d) override;

 protected:
  void wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override;
};

// The process's real clock.
std::shared_ptr<Clock> system_clock();

// A virtual clock: time stands still until advance() moves it. Sleepers wake when their deadline
// is reached; waiters on a condition variable are re-checked at each advance.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start_wall_ms = 1'700'000'000'000);
  TimePoint now() const override;
  std::int64_t wall_ms() const override;
  void sleep_for(Duration d) override;
  void advance(Duration d);
  // Number of threads currently asleep or waiting on this clock.
  int sleepers() const;
  // Blocks (in real time) until at least `n` threads sleep or wait on this clock.
  void wait_for_sleepers(int n) const;

 protected:
  void wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable moved_;
  Duration elapsed_{0};
  std::int64_t start_wall_ms_;
  int sleepers_ = 0;
  std::uint64_t epoch_ = 0;
};

template <class Pred>
bool Clock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d, Pred pred) {
  const TimePoint deadline = now() + d;
  while (!pred()) {
    if (now() >= deadline) return pred();
    wait_step(lock, cv, deadline);
  }
  return true;
}

}  // namespace voxlane
