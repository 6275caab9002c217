/*
 * Runs the system mute against an output device in memory and checks which mute values reach the
 * device and in what order. Requests to mute return before the device is touched, so the tests
 * call wait_idle() before they read the results. The fake can block one device call, which lets a
 * test place a restore or a forced restore at the moment a mute is under way.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "platform/audio_control.h"

using namespace voxlane::platform;
using namespace std::chrono_literals;

namespace {

// An output device in memory. hold() makes the next device call wait until release().
class FakeOutput final : public AudioControl {
 public:
  explicit FakeOutput(std::optional<bool> muted) : muted_(muted) {}
  std::optional<bool> get_mute() override {
    gate();
    std::lock_guard lk(mu_);
    return muted_;
  }
  void set_mute(bool m) override {
    gate();
    std::lock_guard lk(mu_);
    sets_.push_back(m);
    muted_ = m;
  }
  std::optional<bool> muted() {
    std::lock_guard lk(mu_);
    return muted_;
  }
  std::vector<bool> sets() {
    std::lock_guard lk(mu_);
    return sets_;
  }
  void hold() {
    std::lock_guard lk(mu_);
    hold_next_ = true;
  }
  // Returns once a device call is blocked in gate(), so the test knows that the request has really
  // started.
  void wait_until_stuck() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stuck_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Blocks one call per hold(). The flag is cleared before waiting, so calls from other threads
  // pass while the first is stuck. Waiting gives up mu_, which release() and the readers need.
  // released_ is never reset, so a second hold() on the same object would not block.
  void gate() {
    std::unique_lock lk(mu_);
    if (!hold_next_) return;
    hold_next_ = false;
    stuck_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> muted_;
  std::vector<bool> sets_;
  bool hold_next_ = false;
  bool released_ = false;
  bool stuck_ = false;
};

}  // namespace

// The sets column lists each value written to the device. With two mutes it is still {true,
// false}: the second mute writes nothing and does not replace the saved state.
TEST(SystemAudioMute, Sequences) {
  enum Op { Mute, Restore, Force };
  struct Case {
    const char* name;
    std::optional<bool> before;
    std::vector<Op> ops;
    std::vector<bool> sets;
    std::optional<bool> after;
  } cases[] = {
      {"unmuted: mute then restore", false, {Mute, Restore}, {true, false}, false},
      {"muted by the user stays muted", true, {Mute, Restore}, {true, true}, true},
      {"two mutes keep the state from before the first", false, {Mute, Mute, Restore}, {true, false}, false},
      {"restore with nothing saved changes nothing", true, {Restore}, {}, true},
      {"force unmutes what the user muted and forgets the saved state",
       true,
       {Mute, Force, Restore},
       {true, false},
       false},
      {"force at start", true, {Force}, {false}, false},
      {"an unreadable state counts as not muted", std::nullopt, {Mute, Restore}, {true, false}, false},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<FakeOutput>(c.before);
    SystemAudioMute mute(out);
    for (Op op : c.ops) {
      if (op == Mute) mute.mute();
      if (op == Restore) mute.restore();
      if (op == Force) {
        // The mute must have reached the device first, or the forced restore could overtake it and
        // the order of writes would vary.
        mute.wait_idle();
        mute.force_restore();
      }
    }
    mute.wait_idle();
    EXPECT_EQ(out->sets(), c.sets) << c.name;
    EXPECT_EQ(out->muted(), c.after) << c.name;
  }
}

TEST(SystemAudioMute, ARestoreAskedForBeforeItsMuteRanStillComesAfterIt) {
  auto out = std::make_shared<FakeOutput>(false);
  SystemAudioMute mute(out);
  out->hold();
  mute.mute();  // returns at once; the device call is stuck
  out->wait_until_stuck();
  std::thread restorer([&] { mute.restore(); });
  // Gives the restorer time to ask while the mute is stuck. If the thread starts later, the
  // expected result is the same.
  std::this_thread::sleep_for(20ms);
  out->release();
  restorer.join();
  mute.wait_idle();
  EXPECT_EQ(out->sets(), (std::vector<bool>{true, false}));
  EXPECT_EQ(out->muted(), false);
}

TEST(SystemAudioMute, ForceRestoreDoesNotWaitForAStuckRequest) {
  auto out = std::make_shared<FakeOutput>(true);
  SystemAudioMute mute(out, 20ms);
  out->hold();
  mute.mute();
  out->wait_until_stuck();  // the worker holds the request lock inside a device call
  mute.force_restore();     // returns although that request never ends
  // Checked before release(): the stuck mute has written nothing yet, so the single false comes
  // from force_restore().
  EXPECT_EQ(out->sets(), (std::vector<bool>{false}));
  EXPECT_EQ(out->muted(), false);
  // The blocked call has to end first, because wait_idle() waits for that request.
  out->release();
  mute.wait_idle();
}
