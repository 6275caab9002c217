// Recording control and its watchdog over fake ports on a FakeClock.
#include <gtest/gtest.h>

#include "fakes.h"

namespace voxlane::core {
namespace {

using fakes::DictationTest;
using Lines = std::vector<std::string>;

// Compares whole lines, not parts of them. Log lines have the form "level|text", so the level has
// to match as well.
bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(DictationTest, AFailedStartReportsTheRecordersTextCodedOnceAndReturnsToIdle) {
  struct Case {
    std::string error;
    std::string message;
  };
  // The first text is plain: it gets the code in front, and its bar becomes a slash because a bar
  // separates code and argument. The second is already coded and goes through unchanged.
  for (const Case& c : {Case{"Device busy | try again", "err:error.recording_failed|Device busy / try again"},
                        Case{"err:error.mic_unavailable", "err:error.mic_unavailable"}}) {
    SCOPED_TRACE(c.error);
    trace.clear();
    log::clear_captured();
    recorder->start_error = c.error;
    dictation->start_recording(AppState::PushToTalk);
    // The state and the pill change before the recorder is asked to start, so a failure has to
    // take the state back to idle. Nothing was muted by then, and no mute or restore line appears.
    EXPECT_EQ(trace_lines(), (Lines{"event state-change push-to-talk", "pill push-to-talk", "recorder start default",
                                    "event processing-error " + c.message, "event state-change idle"}));
    EXPECT_EQ(core_log(), Lines{"error|Start recording: " + c.error});
    EXPECT_EQ(activity->snapshot().at(0).message, c.message);
    EXPECT_EQ(activity->snapshot().at(0).level, "error");
    EXPECT_EQ(current(), AppState::Idle);
  }
}

TEST_F(DictationTest, StartUsesTheSelectedDeviceAndADuplicateStartChangesNothing) {
  device->set("USB Mic");
  save_mute_on_recording(false);
  dictation->start_recording(AppState::PushToTalk);
  dictation->start_recording(AppState::PushToTalk);
  EXPECT_EQ(trace_lines(), (Lines{"event state-change push-to-talk", "pill push-to-talk", "recorder start USB Mic"}));
  EXPECT_EQ(core_log(), (Lines{"info|Recording started (PushToTalk)",
                               "warning|Already recording (PushToTalk), ignoring duplicate start_recording"}));
  // Without the mute setting nothing is muted, but the stop still restores.
  trace.clear();
  dictation->stop_and_process();
  drain();
  EXPECT_TRUE(has_line(trace_lines(), "restore"));
  EXPECT_FALSE(has_line(trace_lines(), "mute"));
}

TEST_F(DictationTest, ASecondStopOrCancelOfOneRecordingDoesNothing) {
  // The first stop takes the recording. The three calls after it find none to end, whether they
  // come as a stop or as a cancel.
  dictation->start_recording(AppState::PushToTalk);
  dictation->stop_and_process();
  dictation->stop_and_process();
  dictation->cancel_recording_command();
  dictation->stop_recording_command();
  drain();
  auto lines = trace_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "recorder stop"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "speech OggS-recording-0"), 1);
  // One processing run raises the generation once, so the value 1 shows that the extra calls
  // started no further run.
  EXPECT_EQ(generation->current(), 1u);
  EXPECT_EQ(current(), AppState::Idle);
}

TEST_F(DictationTest, CancelDeletesTheFileRestoresTheOutputAndRecordsNothing) {
  dictation->start_recording(AppState::PushToTalk);
  // The file exists from the start of the recording, so cancelling has a file to remove.
  ASSERT_EQ(recorder->files_left(), 1);
  dictation->cancel_recording_command();
  EXPECT_EQ(recorder->files_left(), 0);
  EXPECT_FALSE(mute->muted);
  EXPECT_TRUE(activity->snapshot().empty());
  // Cancelling a recording starts no processing run, so the generation stays at 0.
  EXPECT_EQ(generation->current(), 0u);
  EXPECT_TRUE(has_line(core_log(), "info|Recording cancelled"));
}

TEST_F(DictationTest, TheStopLogLineNamesThePathDurationSpeechAndFlushTime) {
  recorder->stop_delay = std::chrono::milliseconds(42);
  // Printed with one decimal, so 3.26 appears as 3.3s in the line below.
  recorder->duration = 3.26;
  dictation->start_recording(AppState::PushToTalk);
  const auto file = recorder->files().at(0).string();
  dictation->stop_and_process();
  drain();
  EXPECT_TRUE(
      has_line(core_log(), "info|Stopped: path=Some(\"" + file + "\"), 3.3s, has_speech=true (stop flush: 42ms)"));

  recorder->stop_error = "Recorder stop timed out";
  dictation->start_recording(AppState::PushToTalk);
  dictation->stop_and_process();
  drain();
  // After a failed stop the line shows no path, zero length and no speech, even though the fake
  // still has 3.26 s set. The flush time is measured around the call, so it is there all the same.
  EXPECT_TRUE(has_line(core_log(), "info|Stopped: path=None, 0.0s, has_speech=false (stop flush: 42ms)"));
  EXPECT_EQ(activity->snapshot().at(0).message, "err:error.recording_failed|Recorder stop timed out");
  EXPECT_EQ(current(), AppState::Idle);
}

TEST_F(DictationTest, AThreadThatCannotStartNeverLeavesTheStateStuck) {
  for (std::string what : {"watchdog", "processing"}) {
    SCOPED_TRACE(what);
    // Makes just the thread with this label fail to start. In the first case the recording loses
    // its watchdog, in the second the stop has no thread to process on. Both must end the
    // recorder, delete the file, restore the output and report the system's error text.
    set_thread_start_failure_for_tests([what](const std::string& w) { return w == what; });
    dictation->start_recording(AppState::PushToTalk);
    dictation->stop_and_process();
    drain();
    EXPECT_EQ(current(), AppState::Idle);
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(recorder->files_left(), 0);
    EXPECT_FALSE(mute->muted);
    EXPECT_EQ(activity->snapshot().at(0).message, "err:error.recording_failed|Resource temporarily unavailable");
  }
}

// The watchdog: one check every 50 ms on the clock.
class WatchdogTest : public DictationTest {
 protected:
  // The watchdog sends its first waveform right after the start, without the clock moving, so the
  // count rises by one before any tick.
  void start() {
    const int before = events->waveforms();
    dictation->start_recording(AppState::PushToTalk);
    checked(before + 1);
  }
  // Waits for the n-th waveform and for the watchdog to sleep again.
  void checked(int n, int sleepers = 1) {
    // The order matters: the waveform proves that the check ran, and the sleeper that its next
    // wait has begun. A tick given before that wait would not wake it.
    events->wait_for_waveforms(n);
    clock->wait_for_sleepers(sleepers);
  }
  void tick(Clock::Duration d = std::chrono::milliseconds(50)) { clock->advance(d); }
};

TEST_F(WatchdogTest, SendsThe128LevelsEvery50MsUntilTheRecordingEnds) {
  for (bool cancel : {true, false}) {
    const int before = events->waveforms();
    start();
    for (int i = 2; i <= 4; ++i) {
      tick();
      checked(before + i);
    }
    // One waveform at the start and one for each of the three ticks, at 50, 100 and 150 ms.
    EXPECT_EQ(events->waveforms(), before + 4);
    EXPECT_EQ(events->last_waveform().size(), 128u);
    const int at_end = events->waveforms();
    if (cancel) dictation->cancel_recording();
    else dictation->stop_and_process();
    drain();  // moves the clock on until every thread has ended
    // The clock has moved on during the drain, so a watchdog that was still running would have
    // sent more.
    EXPECT_EQ(events->waveforms(), at_end) << (cancel ? "cancel" : "stop");
  }
}

// Started from the key thread, the watchdog and the processing run are threads without a name of
// their own: a crash report must not blame the key thread.
TEST_F(WatchdogTest, TheWatchdogAndTheProcessingRunHaveNoNameOfTheirOwn) {
  std::thread keys = threads::start("key-monitor-init", [&] {
    start();
    dictation->stop_and_process();
  });
  keys.join();
  drain();
  // On Linux a new thread takes over the name of the thread that starts it, and the kernel keeps
  // at most 15 characters. The expected text therefore has the process name, cut to 15, behind the
  // mark for an unnamed thread.
  const std::string unnamed = "<unnamed>/" + std::string(program_invocation_short_name).substr(0, 15);
  EXPECT_EQ(events->waveform_thread(), unnamed);
  EXPECT_EQ(speech->request_thread(), unnamed);
}

TEST_F(WatchdogTest, StopsOnEncoderFailureAndAtTheDataClockLimit) {
  start();
  recorder->failed = true;
  tick();
  trace.wait_for("recorder stop");
  drain();
  EXPECT_TRUE(has_line(core_log(), "error|Live encoder died mid-recording — stopping session"));

  log::clear_captured();
  start();
  // The limit is counted in encoded audio, at 57,600,000 / 3600 = 16,000 per second. One less must
  // not stop the recording, and the virtual clock has moved only a few checks, so the stop cannot
  // come from elapsed time.
  recorder->encoded = 57'599'999;
  const int seen = events->waveforms();
  tick();
  checked(seen + 1);  // 3599.99994 s: not yet
  recorder->encoded = 57'600'000;
  tick();
  // The trace still holds the stop from the first half of the test, so this waits for the second
  // one.
  trace.wait_for("recorder stop", 2);
  drain();
  EXPECT_TRUE(has_line(core_log(), "info|Max recording duration reached (3600s, data clock), auto-stopping"));
}

TEST_F(WatchdogTest, TheWallClockBackstopStopsAfter3659WholeSeconds) {
  start();
  // A single jump wakes the watchdog once, so this is only its second waveform. At 3659 whole
  // seconds it goes on, and at 3660 it stops. The extra minute over the 3600 s limit leaves the
  // data clock to act first.
  tick(std::chrono::seconds(3659));
  checked(2);
  EXPECT_EQ(current(), AppState::PushToTalk);
  tick(std::chrono::seconds(1));
  trace.wait_for("recorder stop");
  drain();
  EXPECT_TRUE(has_line(core_log(), "info|Max recording duration reached (3600s, wall-clock backstop), auto-stopping"));
}

TEST_F(WatchdogTest, AnOlderWatchdogNeverStopsTheNextRecording) {
  start();  // recording 0 at 0 ms; its watchdog sleeps until 50 ms
  tick(std::chrono::milliseconds(40));
  dictation->cancel_recording();  // at 40 ms
  const int before = events->waveforms();
  dictation->start_recording(AppState::PushToTalk);  // recording 1 at 40 ms, before the old watchdog's check
  // Two sleepers are expected: the old watchdog, still waiting for its check at 50 ms, and the new
  // one.
  checked(before + 1, 2);
  // 3660.010 s after the first start, 3659.970 s after the second: only the first watchdog's limit.
  tick(std::chrono::milliseconds(3'659'970));
  // The new watchdog's check has run at this point, and the recording is then ended by hand. A
  // stop by the old watchdog would have left its log line.
  events->wait_for_waveforms(before + 2);
  dictation->stop_recording_command();
  drain();
  EXPECT_FALSE(has_line(core_log(), "info|Max recording duration reached (3600s, wall-clock backstop), auto-stopping"));
}

}  // namespace
}  // namespace voxlane::core
