#include "common/clock.h"

#include <thread>

namespace voxlane {

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;  // a clock set before the epoch reads as the epoch
}

void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

void SystemClock::wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) {
  cv.wait_until(lock, deadline);
}

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

FakeClock::FakeClock(std::int64_t start_wall_ms) : start_wall_ms_(start_wall_ms) {}

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lk(mu_);
  return TimePoint{} + elapsed_;
}

std::int64_t FakeClock::wall_ms() const {
  std::lock_guard lk(mu_);
  return start_wall_ms_ + elapsed_.count();
}

void FakeClock::sleep_for(Duration d) {
  std::unique_lock lk(mu_);
  const Duration until = elapsed_ + d;
  ++sleepers_;
  moved_.notify_all();
  moved_.wait(lk, [&] { return elapsed_ >= until; });
  --sleepers_;
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    elapsed_ += d;
    ++epoch_;
  }
  moved_.notify_all();
}

int FakeClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

void FakeClock::wait_for_sleepers(int n) const {
  std::unique_lock lk(mu_);
  moved_.wait(lk, [&] { return sleepers_ >= n; });
}

void FakeClock::wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint) {
  // The caller's lock guards its own state; poll it in short real-time steps while virtual
  // time is moved by the test. A notify on `cv` wakes us at once.
  {
    std::lock_guard lk(mu_);
    ++sleepers_;
  }
  moved_.notify_all();
  cv.wait_for(lock, std::chrono::milliseconds(1));
  std::lock_guard lk(mu_);
  --sleepers_;
}

}  // namespace voxlane
