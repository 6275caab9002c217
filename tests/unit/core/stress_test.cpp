// Random key sequences at random virtual times, with commands and the fallback shortcut racing
// them from another thread: whatever happens, the dictation ends idle with nothing left behind.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "fakes.h"

namespace voxlane::core {
namespace {

using E = KeyEvent;

class StressTest : public fakes::DictationTest {};

TEST_F(StressTest, RandomKeysAndCommandsAlwaysEndIdleWithEveryFileDeletedAndTheOutputRestored) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (seed > 1) {
      TearDown();
      SetUp();
    }
    std::mt19937 rng(seed);
    auto [tx, rx] = KeyEventChannel::make();
    std::thread loop([&, rx = std::move(rx)]() mutable { dictation->run_key_state_machine(std::move(rx)); });

    std::atomic<bool> done{false};
    std::thread commands([&, seed] {
      std::mt19937 r(seed * 7919);
      while (!done.load()) {
        switch (r() % 4) {
          case 0: dictation->stop_recording_command(); break;
          case 1: dictation->cancel_recording_command(); break;
          case 2: dictation->on_fallback_shortcut(); break;
          default: break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + r() % 800));
      }
    });

    const E kinds[] = {E::ComboDown, E::ComboUp, E::ComboDown, E::ComboUp, E::Escape, E::WrongAlt};
    for (int i = 0; i < 150; ++i) {
      tx.send(kinds[rng() % 6]);
      if (rng() % 3 != 0) clock->advance(std::chrono::milliseconds(rng() % 700));
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    }
    done = true;
    commands.join();
    // Release the key and cancel whatever runs; then the monitor goes away.
    tx.send(E::ComboUp);
    tx.send(E::Escape);
    tx.reset();
    loop.join();
    drain();

    EXPECT_EQ(current(), AppState::Idle);
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(recorder->files_left(), 0);
    EXPECT_FALSE(mute->muted) << "the last mute was followed by a restore";
    EXPECT_EQ(recorder->overlapping_starts.load(), 0);
    EXPECT_GT(recorder->files().size(), 0u);
  }
}

}  // namespace
}  // namespace voxlane::core
