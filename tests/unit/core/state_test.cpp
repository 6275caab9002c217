// The shared states: the recording state and its event, poison-aware locks, the activity list.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "../store/store_fixture.h"
#include "common/clock.h"
#include "core/state.h"

namespace voxlane::core {
namespace {

using testing::StoreTest;

// Reads the state while the event is being sent: the event must go out before the value is stored.
class PeekingSink final : public EventSink {
 public:
  // The sink keeps a reference, so the state must outlive it; the test declares the state first.
  explicit PeekingSink(RecordingState& s) : state(s) {}
  void emit(const std::string& event, const nlohmann::json& payload) override {
    // get() runs inside emit, so set_recording_state has to leave the state readable while it
    // sends. A value stored too early would show up here as the new state.
    seen.emplace_back(payload.get<std::string>(), state.get());
    // The row is recorded before the throw. set_recording_state has to absorb the exception,
    // because the test calls it with no try around it.
    if (fail) throw std::runtime_error("window gone");
  }
  RecordingState& state;
  bool fail = false;
  std::vector<std::pair<std::string, AppState>> seen;
};

TEST(RecordingStateTest, EmitsTheWireTextBeforeStoringEvenForTheSameValueAndWhenTheEmitFails) {
  RecordingState state;
  PeekingSink sink(state);
  set_recording_state(state, sink, AppState::PushToTalk);
  set_recording_state(state, sink, AppState::HandsFree);
  set_recording_state(state, sink, AppState::Processing);
  set_recording_state(state, sink, AppState::Idle);
  set_recording_state(state, sink, AppState::Idle);
  using P = std::pair<std::string, AppState>;
  // Each row pairs the text sent with the state it replaces, so the first event says push-to-talk
  // while the state is still Idle. The last two rows come from setting Idle twice: the repeat is
  // sent too, not filtered out.
  EXPECT_EQ(sink.seen, (std::vector<P>{{"push-to-talk", AppState::Idle},
                                       {"hands-free", AppState::PushToTalk},
                                       {"processing", AppState::HandsFree},
                                       {"idle", AppState::Processing},
                                       {"idle", AppState::Idle}}));
  sink.fail = true;
  set_recording_state(state, sink, AppState::HandsFree);
  // A failed emit must not block the change, or the state would stay Idle although the caller
  // moved on to HandsFree.
  EXPECT_EQ(state.get(), AppState::HandsFree);
  EXPECT_EQ(log_name(AppState::HandsFree), "HandsFree");
}

TEST(RecordingStateTest, ConditionalMoveChecksAndStoresUnderOneLock) {
  RecordingState state;
  RecordingEventSink sink;
  // From Idle the predicate is_recording does not hold, so the move is refused: nullopt comes
  // back, nothing is stored and no event goes out.
  EXPECT_EQ(move_recording_state(state, sink, is_recording, AppState::Processing), std::nullopt);
  EXPECT_EQ(state.get(), AppState::Idle);
  EXPECT_TRUE(sink.events().empty());
  state.set(AppState::HandsFree);
  // The result is the state that was left, HandsFree, not the one entered. That is how a caller
  // can tell what it interrupted.
  EXPECT_EQ(move_recording_state(state, sink, is_recording, AppState::Processing), AppState::HandsFree);
  EXPECT_EQ(state.get(), AppState::Processing);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].second, "processing");
}

TEST(ProcessingGenerationTest, ARunIsCurrentUntilAnyoneTakesANewGeneration) {
  ProcessingGeneration g;
  const auto first = g.next();
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(g.is_current(first));
  // Taking generation 2 is enough to make run 1 stale; nobody has to tell the older run.
  g.next();
  EXPECT_FALSE(g.is_current(first));
  EXPECT_EQ(g.current(), 2u);
}

class ActivityTest : public StoreTest {};

TEST_F(ActivityTest, AHolderThatThrowsPoisonsTheLockAndEveryLaterLockWarnsButWorks) {
  Shared<int> value(1);
  EXPECT_THROW(
      {
        auto g = lock_recover(value);
        *g = 7;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // The throw itself logs nothing. The warning belongs to the locks taken afterwards.
  EXPECT_TRUE(lines_with("Recovering from poisoned mutex").empty());
  EXPECT_EQ(value.get(), 7);  // the data as the holder left them
  value.set(8);
  // One line comes from get() and one from set(). Locking does not clear the poison, so the second
  // lock warns as well.
  EXPECT_EQ(lines_with("warning|voxlane_lib|Recovering from poisoned mutex").size(), 2u);

  // An exception that was already in flight when the lock was taken poisons nothing.
  Shared<int> clean;
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    clean.set(1);
  }
  clean.get();
  EXPECT_EQ(lines_with("Recovering from poisoned mutex").size(), 2u);
}

TEST_F(ActivityTest, PushKeepsTheNewest100NewestFirst) {
  ActivityLog log;
  for (int i = 0; i < 101; ++i) log.push("info", "m" + std::to_string(i));
  LatencyInfo five;
  five.total_ms = 5;
  log.push("error", "err:error.network", five);
  auto all = log.snapshot();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().message, "err:error.network");
  EXPECT_EQ(all.front().level, "error");
  EXPECT_EQ(all.front().latency->total_ms, 5u);
  EXPECT_EQ(all[1].message, "m100");
  EXPECT_EQ(all.back().message, "m2");  // m0 and m1 dropped
  // The bound holds for a wall-clock time in milliseconds since the epoch; the same time in
  // seconds would be far below it.
  EXPECT_GT(all.front().timestamp, 1'600'000'000'000u);
  log.clear();
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(ActivityTest, ReloadShowsTheNewest100OfTheLastWeekAndReplacesAnotherUsersList) {
  const std::uint64_t now = static_cast<std::uint64_t>(now_ms());
  // Seven days in milliseconds: 7 * 24 * 3600 * 1000.
  const std::uint64_t week = 604'800'000;
  auto entry = [](std::uint64_t ts, std::string text) {
    TranscriptEntry e;
    e.ts = ts;
    e.lang = "en";
    e.model = "m";
    e.text = std::move(text);
    return e;
  };
  // One minute beyond the limit, and the entries below start one minute inside it, so the time the
  // test itself takes cannot move an entry across.
  transcript_log::append(entry(now - week - 60'000, "too old"));
  for (int i = 0; i < 150; ++i) {
    // Timestamps one millisecond apart give the 150 entries a definite order: t149 is the newest,
    // and keeping 100 ends at t50.
    TranscriptEntry e = entry(now - week + 60'000 + static_cast<std::uint64_t>(i), "t" + std::to_string(i));
    // Just the newest entry carries timings, which lets the test compare one entry with latency
    // and its neighbour without.
    if (i == 149) {
      e.total_ms = 812;
      e.stt_latency_ms = 300;
    }
    transcript_log::append(e);
  }
  ActivityLog log;
  log.push("error", "an error entry is replaced too");
  log.reload_from_transcripts();
  auto all = log.snapshot();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().message, "t149");
  EXPECT_EQ(all.back().message, "t50");
  EXPECT_EQ(all.front().level, "info");
  ASSERT_TRUE(all.front().latency);
  LatencyInfo expected;
  expected.total_ms = 812;
  expected.model = "m";
  expected.diagnostics = SttDiagnostics{"m", 300};
  EXPECT_EQ(*all.front().latency, expected);
  EXPECT_FALSE(all[1].latency);

  transcript_log::set_email_provider([] { return std::optional<std::string>("other@example.com"); });
  // Reloading replaces the list and does not merge into it, so with no transcripts for this
  // address even the 100 entries shown before disappear.
  log.reload_from_transcripts();
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(ActivityTest, ConcurrentPushesLoseNothing) {
  ActivityLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) log.push("info", "x");
    });
  for (auto& t : threads) t.join();
  // 4 threads times 20 pushes stay below the cap of 100, so a lower count can only mean a lost
  // push.
  EXPECT_EQ(log.snapshot().size(), 80u);
}

}  // namespace
}  // namespace voxlane::core
