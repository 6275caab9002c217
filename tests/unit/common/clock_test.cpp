/*
 * Checks waits in virtual time: a helper thread blocks on the fake clock, and the test holds back
 * until it is registered as a sleeper, so that its deadline counts from before the advance, then
 * advances or notifies and joins.
 */
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"

using namespace std::chrono_literals;
using voxlane::FakeClock;

TEST(FakeClock, SleeperWakesOnlyWhenVirtualTimeReachesDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_for(500ms);
    woke = true;
  });
  clock.wait_for_sleepers(1);
  clock.advance(499ms);
  // Real time, so that a sleeper woken wrongly at 499 of 500 ms can show it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, WaitForTimesOutInVirtualTimeOrReturnsOnPredicate) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> result{-1};
  std::thread t([&] {
    std::unique_lock lk(mu);
    result = clock.wait_for(lk, cv, 5000ms, [&] { return ready; }) ? 1 : 0;
  });
  clock.wait_for_sleepers(1);
  clock.advance(5000ms);
  t.join();
  EXPECT_EQ(result, 0);

  std::thread t2([&] {
    std::unique_lock lk(mu);
    result = clock.wait_for(lk, cv, 5000ms, [&] { return ready; }) ? 1 : 0;
  });
  clock.wait_for_sleepers(1);
  {
    std::lock_guard lk(mu);
    ready = true;
  }
  cv.notify_all();
  t2.join();
  EXPECT_EQ(result, 1);
}
