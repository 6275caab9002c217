// The activation-key state machine over the real recording control and pipeline, with fake ports
// on a FakeClock: hold versus tap, the double-tap window, Escape, supersede, the fallback shortcut.
#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include "fakes.h"

namespace voxlane::core {
namespace {

using fakes::DictationTest;
using E = KeyEvent;
using Lines = std::vector<std::string>;

// The expected trace of each transition: the state event and the pill come first, then the
// recorder and the sound. Stop and cancel treat the recorder alike and differ only in the state
// they announce.
const Lines kStart = {"event state-change push-to-talk", "pill push-to-talk", "recorder start default", "mute"};
const Lines kStop = {"event state-change processing", "pill processing", "recorder stop", "restore"};
const Lines kCancel = {"event state-change idle", "pill idle", "recorder stop", "restore"};
// The lines of a successful run, from the speech request to idle. Recordings are numbered from 0
// in a fresh fixture, so the first one gives "speech OggS-recording-0".
Lines run_of(int recording) {
  return {"speech OggS-recording-" + std::to_string(recording), "paste hello world", "event clipboard-set hello world",
          "event state-change idle", "pill idle"};
}
Lines cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Stands for the end of the tap window in a list of steps, next to the real key events.
struct Expire {};
using Input = std::variant<E, Expire>;
// One input at an absolute time from the start of the test, not a delay after the previous step.
// Steps must be listed in time order, as the clock is not turned back.
struct Step {
  int at_ms;
  Input input;
};

// Drives the machine directly, without its loop or a key queue, so each test decides the exact
// time of every event and of the tap expiry.
class KeyMachineTest : public DictationTest {
 protected:
  void SetUp() override {
    DictationTest::SetUp();
    machine = std::make_unique<KeyMachine>(dictation->key_actions());
  }
  void TearDown() override {
    // The machine works through the actions of dictation, so it is destroyed before the base class
    // tears that down.
    machine.reset();
    DictationTest::TearDown();
  }
  // Feeds the steps at their virtual times (milliseconds from the start).
  void play(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      const auto target = Clock::TimePoint{} + std::chrono::milliseconds(s.at_ms);
      // Steps with the same time do not move the clock and run in list order, as with the press
      // and the expiry both at 500. A later play() goes on along the same time scale.
      if (target > clock->now()) clock->advance(std::chrono::duration_cast<Clock::Duration>(target - clock->now()));
      if (std::holds_alternative<Expire>(s.input)) {
        // Advancing the clock does not fire the expiry by itself here. The step first checks that
        // a window is open and its deadline reached, then makes the call that the loop would make.
        ASSERT_TRUE(machine->tap_deadline()) << "no open window at " << s.at_ms;
        ASSERT_GE(clock->now(), *machine->tap_deadline()) << "window still open at " << s.at_ms;
        machine->on_tap_expiry();
      } else {
        machine->on_event(std::get<E>(s.input), clock->now());
      }
    }
  }
  // A hold of 400 ms whose processing run then waits in its speech request until `answer` is set.
  void hold_and_wait_for_the_request(std::promise<void>& answer) {
    // The gate is set before the press, so the request cannot slip through unanswered.
    speech->set_gate(answer.get_future().share());
    play({{0, E::ComboDown}, {400, E::ComboUp}});
    // Returns only when the request has been made, so the next event surely meets a run in flight.
    // The hold of 400 ms is above the 300 ms limit and opens no tap window.
    trace.wait_for("speech OggS-recording-0");
  }
  // The deadline in the same milliseconds as the steps, or nothing when no tap window is open.
  std::optional<long> deadline_ms() {
    if (!machine->tap_deadline()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*machine->tap_deadline() - Clock::TimePoint{}).count();
  }
  // The machine's own log lines (the recording control's and pipeline's are checked elsewhere).
  static Lines machine_log() {
    static const std::set<std::string> mine = {
        "info|Double-tap: hands-free recording latched", "info|Recording cancelled by Escape",
        "info|Processing cancelled by Escape", "info|Tap window expired — processing short recording",
        "info|Superseding in-flight processing with new recording"};
    Lines out;
    for (auto& l : core_log())
      if (mine.contains(l)) out.push_back(l);
    return out;
  }

  std::unique_ptr<KeyMachine> machine;
};

TEST_F(KeyMachineTest, GesturesGiveTheirExactSequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Lines trace;
    Lines log;
    AppState state_after;
  };
  // The times sit on the limits. A release at 300 is a hold and one at 299 is a tap, whose window
  // ends at 299 + 400 = 699. After a release at 100 the window ends at 500, so a press at 499
  // latches and one at 500 does not.
  const std::vector<Case> cases = {
      {"a hold of 300 ms stops at the release",
       {{0, E::ComboDown}, {300, E::ComboUp}},
       cat({kStart, kStop, run_of(0)}),
       {},
       AppState::Idle},
      {"a tap of 299 ms records on until the window closes 400 ms after the release",
       {{0, E::ComboDown}, {299, E::ComboUp}, {699, Expire{}}},
       cat({kStart, kStop, run_of(0)}),
       {"info|Tap window expired — processing short recording"},
       AppState::Idle},
      {"a second press 399 ms after the tap latches hands-free; its release does nothing; the third press stops",
       {{0, E::ComboDown}, {100, E::ComboUp}, {499, E::ComboDown}, {600, E::ComboUp}, {5000, E::ComboDown}},
       cat({kStart, {"event state-change hands-free", "pill hands-free"}, kStop, run_of(0)}),
       {"info|Double-tap: hands-free recording latched"},
       AppState::Idle},
      {"a press at the end of the window is ignored and the expiry stops the short recording",
       {{0, E::ComboDown}, {100, E::ComboUp}, {500, E::ComboDown}, {500, Expire{}}, {600, E::ComboUp}},
       cat({kStart, kStop, run_of(0)}),
       {"info|Tap window expired — processing short recording"},
       AppState::Idle},
      {"Escape in the tap window cancels; Escape again and a release are ignored",
       {{0, E::ComboDown}, {100, E::ComboUp}, {200, E::Escape}, {250, E::Escape}, {300, E::ComboUp}},
       cat({kStart, kCancel}),
       {"info|Recording cancelled by Escape"},
       AppState::Idle},
      {"Escape in hands-free cancels",
       {{0, E::ComboDown}, {50, E::ComboUp}, {100, E::ComboDown}, {150, E::ComboUp}, {2000, E::Escape}},
       cat({kStart, {"event state-change hands-free", "pill hands-free"}, kCancel}),
       {"info|Double-tap: hands-free recording latched", "info|Recording cancelled by Escape"},
       AppState::Idle},
      {"Escape while idle does nothing", {{0, E::Escape}, {10, E::ComboUp}}, {}, {}, AppState::Idle},
      {"a second ComboDown without a release is ignored; the hold counts from the first",
       {{0, E::ComboDown}, {250, E::ComboDown}, {300, E::ComboUp}},
       cat({kStart, kStop, run_of(0)}),
       {},
       AppState::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest sets the fixture up once per test, but each case needs a clock at zero and recordings
    // numbered from 0. Tearing down before setting up leaves a live fixture for gtest's own final
    // teardown.
    TearDown();
    SetUp();
    play(c.steps);
    // Lets the processing run finish, since its lines come after the last key step.
    drain();
    EXPECT_EQ(trace_lines(), c.trace);
    EXPECT_EQ(machine_log(), c.log);
    EXPECT_EQ(current(), c.state_after);
    // Checked for every case, so a cancelled recording must remove its file just as a processed
    // one does.
    EXPECT_EQ(recorder->files_left(), 0);
    EXPECT_FALSE(recorder->recording());
  }
}

TEST_F(KeyMachineTest, TheTapWindowIsExactly400MsAndWrongAltLeavesItOpen) {
  play({{0, E::ComboDown}, {299, E::ComboUp}});
  EXPECT_EQ(deadline_ms(), 699);
  EXPECT_EQ(current(), AppState::PushToTalk);
  play({{350, E::WrongAlt}});
  // Still 299 + 400, so the wrong Alt key neither closes the window nor extends it.
  EXPECT_EQ(deadline_ms(), 699);
  play({{698, E::ComboDown}});  // one millisecond before the end: hands-free
  EXPECT_EQ(current(), AppState::HandsFree);
  // Latching closes the window, so no expiry can stop a hands-free recording later.
  EXPECT_EQ(deadline_ms(), std::nullopt);
  // The release belongs to the press that latched and changes nothing; the press at 900 stops the
  // recording.
  play({{800, E::ComboUp}, {900, E::ComboDown}});
  drain();
  EXPECT_EQ(current(), AppState::Idle);
}

TEST_F(KeyMachineTest, EscapeDuringProcessingDropsTheRunInFlight) {
  std::promise<void> answer;
  hold_and_wait_for_the_request(answer);
  play({{500, E::Escape}});
  // Idle is reached while the request is still unanswered, so cancelling does not wait for the
  // speech service.
  EXPECT_EQ(current(), AppState::Idle);
  answer.set_value();
  drain();
  // The answer that comes after the cancel leads to no paste and no clipboard event, and idle is
  // announced once.
  EXPECT_EQ(trace_lines(), cat({kStart, kStop, {"speech OggS-recording-0", "event state-change idle", "pill idle"}}));
  EXPECT_EQ(machine_log(), Lines{"info|Processing cancelled by Escape"});
  ASSERT_EQ(activity->snapshot().size(), 1u);
  EXPECT_EQ(activity->snapshot()[0].message, "(cancelled)");
  EXPECT_TRUE(transcript_log::read().empty());
}

TEST_F(KeyMachineTest, APressDuringProcessingSupersedesAndTheStaleResultIsDropped) {
  std::promise<void> answer;
  hold_and_wait_for_the_request(answer);
  play({{500, E::ComboDown}});
  EXPECT_EQ(current(), AppState::PushToTalk);
  answer.set_value();
  // The new recording is still running, so the end of the old run is recognised by its activity
  // entry.
  fakes::wait_until([&] { return !activity->snapshot().empty(); }, "the stale run's entry");
  EXPECT_EQ(current(), AppState::PushToTalk);
  // No idle event stands between the two starts. The stale run must not reset the state that now
  // belongs to the new recording.
  EXPECT_EQ(trace_lines(), cat({kStart, kStop, {"speech OggS-recording-0"}, kStart}));
  EXPECT_EQ(machine_log(), Lines{"info|Superseding in-flight processing with new recording"});
  auto log = core_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "info|Processing superseded, discarding result"), log.end());
  EXPECT_EQ(activity->snapshot().at(0).message, "(cancelled)");
  // Takes the gate away for the second recording, which is held from 500 to 1000 and so is
  // processed at its release.
  speech->set_gate({});
  play({{1000, E::ComboUp}});
  drain();
  EXPECT_EQ(current(), AppState::Idle);
  EXPECT_EQ(recorder->files_left(), 0);
}

TEST_F(KeyMachineTest, WithoutASessionAPressSurfacesTheLoginAndTheReleaseIsIgnored) {
  speech->session = false;
  play({{0, E::ComboDown}, {500, E::ComboUp}});
  // The whole trace is one line, so neither the recorder nor the mute was touched and the release
  // at 500 has nothing to stop.
  EXPECT_EQ(trace_lines(), Lines{"dashboard session-expired"});
  EXPECT_EQ(current(), AppState::Idle);
  auto entries = activity->snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_EQ(entries[0].message, "err:dashboard.account.please_log_in");
  EXPECT_EQ(core_log(), Lines{"warning|Not authenticated — surfacing login instead of recording"});
}

TEST_F(KeyMachineTest, APressDuringProcessingAfterSignOutLeavesTheRunToFinishInIdle) {
  std::promise<void> answer;
  hold_and_wait_for_the_request(answer);
  // The session ends only after the request is on its way, so the sign-out affects the new press
  // and not the running request.
  speech->session = false;
  play({{500, E::ComboDown}});
  answer.set_value();
  drain();
  EXPECT_EQ(current(), AppState::Idle);
  // The login line falls between the request and the paste because the answer is held back until
  // after the press. The refused press supersedes nothing, and the run still delivers its text.
  EXPECT_EQ(trace_lines(),
            cat({kStart,
                 kStop,
                 {"speech OggS-recording-0", "dashboard session-expired"},
                 {"paste hello world", "event clipboard-set hello world", "event state-change idle", "pill idle"}}));
  EXPECT_TRUE(machine_log().empty());
}

// The loop itself: the channel, the wait that ends at the tap deadline on the Clock, the close.
TEST_F(DictationTest, TheLoopWakesAtTheTapDeadlineAndReturnsWhenTheChannelCloses) {
  auto [tx, rx] = KeyEventChannel::make();
  // The receiver is moved into the thread and from there into the loop, which is why the lambda
  // has to be mutable.
  std::thread loop([&, rx = std::move(rx)]() mutable { dictation->run_key_state_machine(std::move(rx)); });
  tx.send(E::ComboDown);
  // Muting is the last step of a start. The clock has not moved since, so the release counts as a
  // tap of 0 ms.
  trace.wait_for("mute");
  tx.send(E::ComboUp);
  // Advancing before the loop waits would let it take the release at the later time and set a
  // deadline 400 ms after that, which this test never reaches.
  clock->wait_for_sleepers(2);  // the watchdog, and the loop waiting with its deadline
  clock->advance(std::chrono::milliseconds(400));
  trace.wait_for("restore");
  tx.reset();
  loop.join();
  drain();
  auto log = core_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "info|Tap window expired — processing short recording"), log.end());
  EXPECT_EQ(current(), AppState::Idle);
}

// A release that waits in the queue while the recorder is slow to start is timed when the loop
// takes it: after a long start it ends a hold, after a short one it is a tap and opens the window.
TEST_F(DictationTest, AReleaseQueuedBehindASlowStartIsTimedWhenTheLoopTakesIt) {
  // Both passes share one fixture and its trace, while the log is cleared for each pass.
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "slow start" : "quick start");
    // The two delays lie on either side of the 300 ms limit. Both events are queued at the start,
    // so only the time at which the loop takes the release can tell a hold from a tap.
    recorder->start_delay = std::chrono::milliseconds(slow ? 300 : 299);
    log::clear_captured();
    auto [tx, rx] = KeyEventChannel::make();
    tx.send(E::ComboDown);
    tx.send(E::ComboUp);  // queued before the loop has even taken the press
    std::thread loop([&, rx = std::move(rx)]() mutable { dictation->run_key_state_machine(std::move(rx)); });
    if (!slow) {
      clock->wait_for_sleepers(2);  // the watchdog, and the loop waiting for the tap window's end
      EXPECT_EQ(current(), AppState::PushToTalk);
      clock->advance(std::chrono::milliseconds(400));
    }
    // The trace still holds the first pass, so the second pass has to wait for the second
    // "restore".
    trace.wait_for("restore", slow ? 1 : 2);
    tx.reset();
    loop.join();
    drain();
    auto log = core_log();
    // The expiry line must appear in the quick pass and must be absent in the slow one, where the
    // release itself stops the recording.
    EXPECT_EQ(std::find(log.begin(), log.end(), "info|Tap window expired — processing short recording") != log.end(),
              !slow);
    EXPECT_EQ(current(), AppState::Idle);
  }
}

TEST_F(DictationTest, MonitorFailureOrItsEndFallsBackToTheShortcutThatToggles) {
  keys->start_error = "no X display";
  // Can be called on the test's own thread, because with a failed start there is no queue to serve
  // and the call returns.
  dictation->key_monitor_init_thread("right-alt");
  EXPECT_EQ(core_log(), Lines{"warning|Key monitor failed: no X display. Using fallback shortcut."});
  EXPECT_EQ(trace_lines(), (Lines{"monitor start right-alt", "shortcut Ctrl+Shift+Space"}));

  trace.clear();
  auto press = [&] {
    std::lock_guard lk(shortcut_mu);
    shortcut();
  };
  press();
  EXPECT_EQ(current(), AppState::PushToTalk);
  // The second press stops the recording at once, with no release and no tap window in between, so
  // the shortcut toggles instead of following the hold and tap rules.
  press();
  drain();
  EXPECT_EQ(trace_lines(), cat({kStart, kStop, run_of(0)}));

  // A monitor whose queue closes.
  keys->start_error.reset();
  trace.clear();
  log::clear_captured();
  // With a working monitor the call stays in the key loop until the queue closes, so it needs a
  // thread of its own.
  std::thread init([&] { dictation->key_monitor_init_thread("left-alt"); });
  // Waits for the guard, the last trace line of a successful start, before the sender is taken
  // away.
  trace.wait_for("guard left-alt");
  {
    std::lock_guard lk(keys->mu_);
    keys->sender.reset();
  }
  init.join();
  EXPECT_EQ(core_log(),
            (Lines{"info|Key monitor active. Press activation key to record.",
                   "error|Key monitor channel closed (monitor thread died). Registering fallback shortcut."}));
  EXPECT_EQ(trace_lines(), (Lines{"monitor start left-alt", "guard left-alt", "shortcut Ctrl+Shift+Space"}));

  // With the shortcut refused too, the failure is only logged and the call still returns normally.
  shortcut_error = "unknown key name";
  dictation->register_fallback_shortcut();
  EXPECT_EQ(core_log().back(), "error|Could not register the fallback shortcut Ctrl+Shift+Space: unknown key name");
}

}  // namespace
}  // namespace voxlane::core
