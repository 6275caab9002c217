/*
 * Drives a MenuGestureGuard with a fake clock and a counting defuse function, and checks when it
 * arms, what it logs and how it treats slow or failing defuses. set() arms or disarms it,
 * hand_off() passes one defuse to the guard's own thread, and wait_idle() must come before any
 * check of the results.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/menu_gesture.h"
#include "support/log_lines.h"

using namespace voxlane::platform;
using namespace std::chrono_literals;

namespace {

const std::string kTarget = "voxlane_lib::platform::menu_gesture";

using voxlane::testing::count_lines_starting;

// Counts defuses; each one can move the fake clock or throw first.
struct Defuser {
  // Shared with the guard, so advancing it inside a defuse makes that defuse look slow without any
  // real waiting.
  std::shared_ptr<voxlane::FakeClock> clock = std::make_shared<voxlane::FakeClock>();
  std::mutex mu;
  int calls = 0;
  std::chrono::milliseconds takes{0};
  bool throws = false;

  MenuGestureGuard::Defuse fn() {
    // Captures this, so the Defuser must outlive the guard; each test declares it first for that
    // reason.
    return [this] {
      std::unique_lock lk(mu);
      ++calls;
      // Copied under the lock, which is released before the clock moves or the exception leaves.
      auto d = takes;
      bool t = throws;
      lk.unlock();
      clock->advance(d);
      if (t) throw std::runtime_error("boom");
    };
  }
  int calls_so_far() {
    std::lock_guard lk(mu);
    return calls;
  }
};

}  // namespace

TEST(MenuGesture, WhichKeysArmTheGuard) {
  // A text arms the guard when it parses and its keys are Alt or Meta keys only; the added left
  // Shift is enough to prevent it.
  struct Case {
    const char* key;
    bool arms;
  } cases[] = {
      {"left-alt", true},
      {"right-meta", true},
      {"left-alt+right-alt", true},
      {"left-option", true},
      {"right-command", true},
      {" left-alt + right-meta ", true},
      {"right-control", false},
      {"right-alt+left-shift", false},
      {"", false},
      {"   ", false},
      {"left-alt+", false},
      {"Left-Alt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_menu_gesture_key(c.key), c.arms) << "'" << c.key << "'";
}

TEST(MenuGesture, LogsOnlyWhenTheArmedStateChanges) {
  voxlane::testing::LogCapture log;
  Defuser d;
  MenuGestureGuard guard(d.clock, d.fn());
  guard.set("right-control");  // already disarmed: nothing to say
  guard.set("left-alt");
  // Going from one arming key to another is no change of state, so four calls of set() leave two
  // lines.
  guard.set("right-alt");
  guard.set("right-control");
  EXPECT_EQ(voxlane::log::captured(),
            (std::vector<std::string>{
                "info|" + kTarget + "|Menu-gesture guard armed for activation key 'left-alt'",
                "info|" + kTarget + "|Menu-gesture guard disarmed for activation key 'right-control'"}));
  guard.hand_off();  // disarmed: nothing goes to the thread
  guard.wait_idle();
  EXPECT_EQ(d.calls_so_far(), 0);
}

TEST(MenuGesture, LateDefuseWarnsOncePerRunAndThirtyMillisecondsIsNotLate) {
  voxlane::testing::LogCapture log;
  Defuser d;
  MenuGestureGuard guard(d.clock, d.fn());
  guard.set("left-alt");
  const std::string late = "warning|" + kTarget + "|Menu-gesture guard: defused ";

  d.takes = 30ms;
  guard.hand_off();
  guard.wait_idle();
  EXPECT_EQ(count_lines_starting(late), 0);

  {
    // The guard's thread may read this field from the first hand_off() on, so the change needs the
    // lock.
    std::lock_guard lk(d.mu);
    d.takes = 31ms;
  }
  guard.hand_off();
  guard.hand_off();
  guard.wait_idle();
  // Hand-offs are not merged: 30, 31 and 31 ms make three calls, of which the two late ones share
  // a single warning.
  EXPECT_EQ(d.calls_so_far(), 3);
  EXPECT_EQ(count_lines_starting(late + "31ms after the press"), 1);
  EXPECT_EQ(count_lines_starting(late), 1);
}

TEST(MenuGesture, AFailingDefuseIsReportedOnceAndTheGuardCarriesOn) {
  voxlane::testing::LogCapture log;
  Defuser d;
  d.throws = true;
  d.takes = 100ms;  // would be late, but a failed defuse is not timed
  MenuGestureGuard guard(d.clock, d.fn());
  guard.set("right-meta");
  guard.hand_off();
  guard.hand_off();
  guard.wait_idle();
  // The second call proves that the thread survived the first exception.
  EXPECT_EQ(d.calls_so_far(), 2);
  EXPECT_EQ(count_lines_starting("error|" + kTarget + "|Menu-gesture guard: the injection panicked."), 1);
  EXPECT_EQ(count_lines_starting("warning|" + kTarget), 0);
  EXPECT_FALSE(guard.thread_gone());

  guard.warn_thread_gone();
  guard.warn_thread_gone();
  EXPECT_EQ(count_lines_starting("error|" + kTarget + "|Menu-gesture guard: its injector thread is gone"), 1);
}
