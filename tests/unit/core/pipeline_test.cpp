// The processing pipeline over a fake recorder, speech port and injector on a FakeClock.
#include <gtest/gtest.h>

#include "fakes.h"

namespace voxlane::core {
namespace {

using Kind = SpeechOutcome::Kind;
using Lines = std::vector<std::string>;

// Runs whole dictations on virtual time. The three delays differ so that each measured part can be
// told apart: a pasted text takes 30 + 700 + 100 = 830 ms, one without a paste 730 ms, and a
// recording without speech 30 ms.
class PipelineTest : public fakes::DictationTest {
 protected:
  void SetUp() override {
    DictationTest::SetUp();
    recorder->stop_delay = std::chrono::milliseconds(30);
    speech->api_delay = std::chrono::milliseconds(700);
    injector->delay = std::chrono::milliseconds(100);
  }
  // One recording from start to the end of its processing run; the trace from the stop on.
  Lines dictate() {
    // The trace is cleared after the start, so the lines returned begin with the stop and leave
    // out what starting the recording wrote.
    dictation->start_recording(AppState::PushToTalk);
    trace.clear();
    dictation->stop_and_process();
    // Virtual time moves only once the run has taken its timings (its outcome is out).
    fakes::wait_until(
        [&] {
          // Either line marks an outcome. Failed and empty runs go to idle directly, but after a
          // paste idle comes only once the clock has moved through the display wait, so waiting
          // for idle alone would not end here.
          for (auto& l : trace.lines())
            if (l == "event state-change idle" || l.starts_with("event clipboard-set ")) return true;
          return false;
        },
        "the run's outcome");
    // Moves the clock on until the run has ended, which also brings the idle lines that follow a
    // paste. The file and state checks below are only meaningful after that.
    drain();
    EXPECT_EQ(recorder->files_left(), 0) << "the recording file is deleted on every path";
    EXPECT_EQ(current(), AppState::Idle);
    return trace_lines();
  }
  static bool has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The second argument goes where the pipeline reads it: into the code for a blocked outcome,
  // into the message for the other kinds.
  static SpeechOutcome failure(Kind kind, std::string code_or_message) {
    SpeechOutcome o;
    o.kind = kind;
    (kind == Kind::Blocked ? o.code : o.message) = std::move(code_or_message);
    return o;
  }
};

// The lines a run writes up to and including its speech request. The output is restored before the
// request, so the user's sound does not wait for the server. The 0 is the index of the recording,
// so this list only fits the first one of a fixture.
const Lines kStopped = {"event state-change processing", "pill processing", "recorder stop", "restore",
                        "speech OggS-recording-0"};

TEST_F(PipelineTest, EverySpeechFailureBecomesItsCodedTextAnEntryAnEventAndIdle) {
  struct Case {
    // The text shown and the text logged are kept apart because a blocked outcome shows a
    // translated code but logs the server's own one, such as "err:error.daily_limit" against
    // "blocked:DAILY_LIMIT_REACHED".
    SpeechOutcome outcome;
    std::string shown;
    std::string logged;  // the error log line's text
    Lines extra;         // what happens beside the report
  };
  // Where the server joins two codes with "+", the daily limit wins over the suspension although
  // it comes second. An unknown code gets the general blocked text, and a failure's message is
  // shown as it came, whether it is plain text, a code or a code with an argument.
  const std::vector<Case> cases = {
      {failure(Kind::SessionExpired, ""),
       "err:error.session_expired",
       "err:error.session_expired",
       {"dashboard session-expired"}},
      {failure(Kind::Blocked, "DAILY_LIMIT_REACHED"),
       "err:error.daily_limit",
       "blocked:DAILY_LIMIT_REACHED",
       {"plan refresh"}},
      {failure(Kind::Blocked, "ACCOUNT_SUSPENDED"),
       "err:error.account_suspended",
       "blocked:ACCOUNT_SUSPENDED",
       {"plan refresh"}},
      {failure(Kind::Blocked, "ACCOUNT_SUSPENDED+DAILY_LIMIT_REACHED"),
       "err:error.daily_limit",
       "blocked:ACCOUNT_SUSPENDED+DAILY_LIMIT_REACHED",
       {"plan refresh"}},
      {failure(Kind::Blocked, "UNKNOWN"), "err:error.blocked", "blocked:UNKNOWN", {"plan refresh"}},
      {failure(Kind::Failed, "Quota service unavailable"),
       "Quota service unavailable",
       "Quota service unavailable",
       {}},
      {failure(Kind::Failed, "err:error.network"), "err:error.network", "err:error.network", {}},
      {failure(Kind::Failed, "err:error.timeout"), "err:error.timeout", "err:error.timeout", {}},
      {failure(Kind::Failed, "err:error.session_expired|401"),
       "err:error.session_expired|401",
       "err:error.session_expired|401",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Each case gets a new fixture, so its recording has index 0 again, as kStopped expects, and
    // the activity list holds just this case's entry. The calls stay paired, as the framework's
    // own SetUp comes before the loop and its TearDown after it.
    TearDown();
    SetUp();
    speech->answer(c.outcome);
    auto lines = dictate();
    Lines expected = kStopped;
    // Opening the dashboard has a fixed place, ahead of the error event, so it is compared as part
    // of the sequence.
    if (c.extra == Lines{"dashboard session-expired"}) expected.push_back("dashboard session-expired");
    expected.push_back("event processing-error " + c.shown);
    expected.push_back("event state-change idle");  // the pill keeps its size for the error
    if (c.extra == Lines{"plan refresh"}) {
      // The refresh may land anywhere among the other lines, so its presence is checked first and
      // the line is then taken out before the exact comparison.
      ASSERT_TRUE(has(lines, "plan refresh"));  // on the executor, in its own time
      lines.erase(std::find(lines.begin(), lines.end(), "plan refresh"));
    }
    EXPECT_EQ(lines, expected);
    auto entries = activity->snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "error");
    EXPECT_EQ(entries[0].message, c.shown);
    // A failed run has no timings in its entry, unlike an empty one, which does carry them.
    EXPECT_FALSE(entries[0].latency);
    EXPECT_TRUE(has(core_log(), "error|Processing error: " + c.logged));
    EXPECT_TRUE(transcript_log::read().empty());
    if (c.logged.starts_with("blocked:")) {
      EXPECT_TRUE(has(core_log(), "info|Blocked by server (" + c.logged + "), re-checking session to update UI"));
    }
    if (c.outcome.kind == Kind::SessionExpired) {
      EXPECT_TRUE(has(core_log(), "info|Session expired detected in transcribe, surfacing login"));
    }
  }
}

TEST_F(PipelineTest, NoSpeechAndAnEmptyTranscriptEndAsEmptyWithTheirTimings) {
  recorder->has_speech = false;
  auto lines = dictate();
  EXPECT_EQ(lines, (Lines{"event state-change processing", "pill processing", "recorder stop", "restore",
                          "event state-change idle", "pill idle"}));  // no request
  auto e = activity->snapshot().at(0);
  EXPECT_EQ(e.message, "(empty)");
  EXPECT_EQ(e.level, "info");
  ASSERT_TRUE(e.latency);
  // With no request and no paste, the 30 ms the recorder took to stop are both the encoding time
  // and the total.
  EXPECT_EQ(std::tie(e.latency->total_ms, e.latency->encode_ms, e.latency->api_ms, e.latency->inject_ms),
            std::make_tuple(30u, 30u, 0u, 0u));
  EXPECT_FALSE(e.latency->model);
  EXPECT_TRUE(has(core_log(), "info|VAD: no speech, skipping STT"));

  // The same fixture goes on, so this recording has index 1 even though the first one never
  // reached the server: the index counts recordings, not requests.
  recorder->has_speech = true;
  speech->answer({Kind::Empty, "", std::nullopt, {}, {}});
  lines = dictate();
  EXPECT_EQ(lines, (Lines{"event state-change processing", "pill processing", "recorder stop", "restore",
                          "speech OggS-recording-1", "event state-change idle", "pill idle"}));  // nothing pasted
  // The newest entry comes first in the list, so index 0 is now the second run.
  e = activity->snapshot().at(0);
  // The wait for the server counts although its answer was empty: 30 + 700 + 0 = 730 ms.
  EXPECT_EQ(std::tie(e.latency->total_ms, e.latency->encode_ms, e.latency->api_ms, e.latency->inject_ms),
            std::make_tuple(730u, 30u, 700u, 0u));
  EXPECT_TRUE(has(core_log(), "info|Empty transcription"));
  EXPECT_TRUE(has(core_log(), "info|Done (empty)"));
  EXPECT_TRUE(transcript_log::read().empty());
}

// The page shows "Recording couldn't be started ({0})": the cause is always its argument.
TEST_F(PipelineTest, ARecordingThatCannotBeReadIsReportedWithItsCause) {
  struct Case {
    bool no_file, file_gone;
    std::optional<std::string> stop_error;
    std::string shown;
  };
  // Three ways to have no audio: the recorder gives neither file nor error, so the pipeline
  // supplies a cause of its own; the stop fails with an error, which becomes the cause; or a file
  // is named but cannot be opened, and the system's error text is the cause.
  const std::vector<Case> cases = {
      {true, false, std::nullopt, "err:error.recording_failed|the recorder returned no audio file"},
      {false, false, "Recorder stop timed out", "err:error.recording_failed|Recorder stop timed out"},
      {false, true, std::nullopt, "err:error.recording_failed|No such file or directory"},
  };
  for (const auto& c : cases) {
    recorder->no_file = c.no_file;
    recorder->file_gone = c.file_gone;
    recorder->stop_error = c.stop_error;
    log::clear_captured();
    auto lines = dictate();
    // There is no speech line: without audio the run ends before any request.
    EXPECT_EQ(lines, (Lines{"event state-change processing", "pill processing", "recorder stop", "restore",
                            "event processing-error " + c.shown, "event state-change idle"}))
        << c.shown;
    EXPECT_EQ(activity->snapshot().at(0).message, c.shown);
    EXPECT_EQ(activity->snapshot().at(0).level, "error");
    if (c.file_gone) {
      const auto file = recorder->files().back().string();
      EXPECT_TRUE(has(core_log(), "error|Failed to read encoded OGG " + file + ": No such file or directory"));
    } else {
      // Takes the cause after the separator: "err:error.recording_failed|Recorder stop timed out"
      // gives "Recorder stop timed out", as the log carries the cause without the code.
      EXPECT_TRUE(has(core_log(), "error|Recording failed, no audio file: " + c.shown.substr(c.shown.find('|') + 1)))
          << c.shown;
    }
  }
}

TEST_F(PipelineTest, TheVoiceDetectionNoticeIsReportedOnceEvenByAStaleRun) {
  recorder->vad_warning = "model missing";
  std::promise<void> answer;
  // The gate holds the speech answer back until the promise is set, which lets the test cancel
  // while the request is open. A shared future stays ready once set, so it cannot hold up the
  // later dictate().
  speech->set_gate(answer.get_future().share());
  dictation->start_recording(AppState::PushToTalk);
  dictation->stop_and_process();
  // The run must have reached its request before the cancel, or the test would cover a different
  // moment.
  trace.wait_for("speech OggS-recording-0");
  dictation->key_actions().cancel_processing();  // Escape: the run is stale from here on
  answer.set_value();
  drain();
  auto entries = activity->snapshot();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "err:error.vad_unavailable|model missing");
  EXPECT_EQ(entries.back().level, "error");
  // The second run has the same warning set but may add only its own entry, so the list grows by
  // exactly one.
  const auto before = entries.size();
  dictate();
  entries = activity->snapshot();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const ActivityEntry& e) { return e.message.starts_with("err:error.vad_unavailable"); }),
            1);
  EXPECT_EQ(entries.size(), before + 1);
}

TEST_F(PipelineTest, APasteFailureIsCodedUnlessItAlreadyIs) {
  // The bar separates a code from its argument, so a bar inside the error text is turned into a
  // slash before the text becomes an argument. An error that already starts with a code is passed
  // on without a second one. The log line keeps the text as the injector gave it.
  for (auto [error, shown] : {std::pair<std::string, std::string>{"XTest gone | display closed",
                                                                  "err:error.paste_failed|XTest gone / display closed"},
                              {"err:error.mic_unavailable", "err:error.mic_unavailable"}}) {
    injector->error = error;
    auto lines = dictate();
    EXPECT_EQ(lines.back(), "event state-change idle");
    EXPECT_EQ(lines[lines.size() - 2], "event processing-error " + shown);
    EXPECT_EQ(activity->snapshot().at(0).message, shown);
    EXPECT_TRUE(has(core_log(), "error|Inject error: " + error));
  }
  EXPECT_TRUE(transcript_log::read().empty());
}

TEST_F(PipelineTest, APasteIsLoggedWithItsTimingsDiagnosticsAndPreview) {
  const std::string text = "Grüße aus Köln — ünïcödé text that is long";
  speech->answer_text(text, SttDiagnostics{"mai-transcribe-2", 512});
  // The clipboard event carries a preview of the first 20 characters, counted as characters and
  // not bytes, so the multi-byte letters in this text are not split. The paste itself gets the
  // whole text.
  EXPECT_EQ(dictate(), (Lines{"event state-change processing", "pill processing", "recorder stop", "restore",
                              "speech OggS-recording-0", "paste " + text, "event clipboard-set Grüße aus Köln — ünï",
                              "event state-change idle", "pill idle"}));
  auto e = activity->snapshot().at(0);
  EXPECT_EQ(e.message, text);
  LatencyInfo want;
  // The sum of the three parts, 30 + 700 + 100. The display wait after the paste is not part of
  // it.
  want.total_ms = 830;
  want.encode_ms = 30;
  want.api_ms = 700;
  want.inject_ms = 100;
  want.model = "mai-transcribe-2";
  want.diagnostics = SttDiagnostics{"mai-transcribe-2", 512};
  EXPECT_EQ(e.latency, want);
  auto logged = transcript_log::read();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text, text);
  EXPECT_EQ(logged[0].lang, "de");
  EXPECT_EQ(logged[0].model, "mai-transcribe-2");
  EXPECT_EQ(logged[0].total_ms, 830u);
  // This is the server's own figure from the diagnostics, not the 700 ms that the pipeline
  // measured around the request.
  EXPECT_EQ(logged[0].stt_latency_ms, 512u);
  EXPECT_TRUE(
      has(core_log(), "info|Latency: total=830ms (encode=30ms, api=700ms, inject=100ms) model=mai-transcribe-2"));
  EXPECT_TRUE(has(core_log(), "info|Transcribed: " + text));
  EXPECT_TRUE(has(core_log(), "info|Calling STT API (pre-compressed)..."));
}

// What the server sends reaches the focused window, the activity list, the transcript log and the
// log without control characters (line feed and tab stay); a text of controls only is empty.
TEST_F(PipelineTest, ControlCharactersFromTheServerAreNeitherPastedNorKept) {
  const char raw[] = "clean\x1b[31mred\abell\0nul\u009bcsi\r\n\tend\x7f";
  // The length is given because the text has a zero byte in the middle, where a plain C string
  // would end. The 1 leaves out the literal's closing zero.
  speech->answer_text(std::string(raw, sizeof raw - 1), std::nullopt);
  // Only the control characters themselves go. The escape byte before "[31m" is dropped but those
  // four printable characters stay, and of "\r\n" the line feed remains.
  const std::string clean = "clean[31mredbellnulcsi\n\tend";
  auto lines = dictate();
  EXPECT_TRUE(has(lines, "paste " + clean));
  EXPECT_EQ(activity->snapshot().at(0).message, clean);
  ASSERT_EQ(transcript_log::read().size(), 1u);
  EXPECT_EQ(transcript_log::read()[0].text, clean);
  EXPECT_TRUE(has(core_log(), "info|Transcribed: clean[31mredbellnulcsi\\n\tend"));  // one line

  // Nothing is left of this text after cleaning, so the run takes the empty path: no paste, and an
  // "(empty)" entry.
  speech->answer_text("\x1b\x07\x1b", std::nullopt);
  lines = dictate();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("paste"); }));
  EXPECT_EQ(activity->snapshot().at(0).message, "(empty)");
}

// A huge answer or refusal code is pasted and kept whole, but each log line keeps only its start
// and says how long the whole was.
TEST_F(PipelineTest, HugeTextsArePastedWholeAndLoggedCut) {
  const std::string text(100000, 'w');
  speech->answer_text(text);
  EXPECT_TRUE(has(dictate(), "paste " + text));
  EXPECT_EQ(activity->snapshot().at(0).message, text);
  EXPECT_EQ(transcript_log::read().at(0).text, text);
  // The limit of 2000 bytes covers the message with its label. "Transcribed: " takes 13, leaving
  // 1987 of the text, and the length given is 13 + 100000 = 100013. "Done: " takes 6 and
  // "Processing error: blocked:" takes 26 in the same way.
  EXPECT_TRUE(has(core_log(), "info|Transcribed: " + std::string(2000 - 13, 'w') + "\u2026 (100013 bytes)"));
  EXPECT_TRUE(has(core_log(), "info|Done: " + std::string(2000 - 6, 'w') + "\u2026 (100006 bytes)"));

  speech->answer(failure(Kind::Blocked, std::string(60000, 'C')));
  dictate();
  EXPECT_TRUE(
      has(core_log(), "error|Processing error: blocked:" + std::string(2000 - 26, 'C') + "\u2026 (60026 bytes)"));
  // The margin above 2000 leaves room for the level in front and for the ellipsis and byte count
  // at the end.
  for (const auto& line : core_log()) EXPECT_LT(line.size(), 2100u) << line.substr(0, 80);
}

TEST_F(PipelineTest, IdleAndTheCompactPillFollowThePaste1500MsLater) {
  // With no delays in the fakes, the 1500 ms display wait is the only time the run needs, so the
  // clock can be moved by hand to either side of its end.
  recorder->stop_delay = speech->api_delay = injector->delay = Clock::Duration::zero();
  dictation->start_recording(AppState::PushToTalk);
  events->wait_for_waveforms(1);
  clock->wait_for_sleepers(1);  // the watchdog waits for its next check
  dictation->stop_and_process();
  trace.wait_for("event clipboard-set hello world");
  // Both threads must be asleep before the clock moves. If the run began its wait after the jump,
  // the wait would be measured from the later time and the check at 1499 ms would prove nothing.
  clock->wait_for_sleepers(2);  // the run in its display wait, the watchdog until its next check
  clock->advance(std::chrono::milliseconds(1499));
  EXPECT_EQ(current(), AppState::Processing);
  EXPECT_FALSE(trace.contains("pill idle"));
  clock->advance(std::chrono::milliseconds(1));
  trace.wait_for("pill idle");
  drain();
  EXPECT_EQ(current(), AppState::Idle);
}

TEST_F(PipelineTest, WithoutDiagnosticsTheModelIsUnknownEverywhere) {
  speech->answer_text("ok");
  dictate();
  auto e = activity->snapshot().at(0);
  EXPECT_EQ(e.latency->model, "unknown");
  EXPECT_FALSE(e.latency->diagnostics);
  EXPECT_EQ(transcript_log::read().at(0).model, "unknown");
  // Left unset rather than zero, so a missing server figure cannot be taken for a measured one.
  EXPECT_FALSE(transcript_log::read().at(0).stt_latency_ms);
  EXPECT_TRUE(has(core_log(), "info|Latency: total=830ms (encode=30ms, api=700ms, inject=100ms) model=unknown"));
}

TEST_F(PipelineTest, ANewRecordingDuringTheDisplayWaitKeepsItsStateAndPill) {
  dictation->start_recording(AppState::PushToTalk);
  dictation->stop_and_process();
  trace.wait_for("event clipboard-set hello world");
  dictation->on_fallback_shortcut();  // supersedes the run that already pasted
  EXPECT_EQ(current(), AppState::PushToTalk);
  // Clears what the first run and the new start wrote, so an idle line from the old run would show
  // up in the exact list below.
  trace.clear();
  clock->advance(std::chrono::milliseconds(1500));  // the old run's display wait ends
  dictation->stop_and_process();
  drain();
  // Just one idle pair appears, from the second run. Had the old run still acted when its wait
  // ended, there would be another one.
  EXPECT_EQ(trace_lines(), (Lines{"event state-change processing", "pill processing", "recorder stop", "restore",
                                  "speech OggS-recording-1", "paste hello world", "event clipboard-set hello world",
                                  "event state-change idle", "pill idle"}));
  EXPECT_EQ(transcript_log::read().size(), 2u);  // the first text was pasted and logged already
}

TEST_F(PipelineTest, ARunThatThrowsEndsInIdleWithAnEntryAndWithoutItsFile) {
  // The exception's text becomes the argument of the general recording error, so the user sees the
  // cause and the state does not stay at processing.
  speech->throws = true;
  dictate();  // checks the file and the state
  EXPECT_EQ(activity->snapshot().at(0).message, "err:error.recording_failed|out of memory");
  EXPECT_TRUE(has(core_log(), "error|Processing failed: out of memory"));
}

// A stale run that fails, or whose server answers nothing, leaves no trace at all.
TEST_F(PipelineTest, AStaleFailureOrEmptyAnswerLeavesNoTrace) {
  // The session-expired case also shows that a cancelled run does not open the dashboard, as the
  // trace must stay empty.
  for (SpeechOutcome outcome : {failure(Kind::Failed, "err:error.network"), failure(Kind::SessionExpired, ""),
                                SpeechOutcome{Kind::Empty, "", std::nullopt, {}, {}}}) {
    std::promise<void> answer;
    speech->set_gate(answer.get_future().share());
    speech->answer(outcome);
    dictation->start_recording(AppState::PushToTalk);
    dictation->stop_and_process();
    // The fixture is kept across the cases, so the index grows with each recording: 0, then 1,
    // then 2.
    trace.wait_for("speech OggS-recording-" + std::to_string(recorder->files().size() - 1));
    dictation->key_actions().cancel_processing();  // Escape
    // Drops the lines up to and including the cancel, so whatever is found afterwards came from
    // the stale run.
    trace.clear();
    answer.set_value();
    drain();
    EXPECT_TRUE(trace_lines().empty());
    EXPECT_TRUE(activity->snapshot().empty());
    EXPECT_EQ(current(), AppState::Idle);
  }
}

}  // namespace
}  // namespace voxlane::core
