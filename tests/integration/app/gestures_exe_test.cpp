// The activation key's gestures on the real program: Escape during a recording, the tap window, the
// hands-free latch and its end, and a press that supersedes a transcription in flight. The
// microphone stays silent except where a request must be made.
#include "program_driver.h"

namespace voxlane::testing {
namespace {

// Waits until `line` has been logged `times` times.
#define EXPECT_LOGGED(app, line, times) EXPECT_TRUE((app).proc().wait_logged(line, times, 20000)) << (app).proc().err()

std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(ExecutableGestures, EscapeTapWindowHandsFreeAndSupersede) {
  Program app;
  ASSERT_TRUE(app.make_speech());
  ASSERT_TRUE(app.start()) << app.proc().err();
  Keys keys;
  const std::string started = "Recording started (PushToTalk)";
  const std::string stopped = "] Stopped: ";
  const std::string silent = "VAD: no speech, skipping STT";

  // Escape while the key is held: the recording goes, nothing is processed. (This first recording
  // also opens the stream that the later ones reuse, so their starts are quick.)
  keys.press(XK_Alt_R);
  EXPECT_LOGGED(app, started, 1);
  keys.tap(XK_Escape);
  EXPECT_LOGGED(app, "Recording cancelled by Escape", 1);
  keys.release(XK_Alt_R);
  EXPECT_TRUE(wait_until([&] { return app.recording_files() == 0; }, 10000));

  // A tap, then two taps. Taps are told from holds on the program's clock: on a machine so loaded
  // that a start takes 300 ms the release ends a hold instead; such an attempt is processed like
  // any recording and the gesture is tried again.
  auto gesture = [&](const std::function<void()>& keys_down, const std::string& sign) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string before = app.proc().err();
      const std::size_t signs = count_of(before, sign), stops = count_of(before, stopped),
                        silences = count_of(before, silent);
      keys_down();
      if (!wait_until([&] { return count_of(app.proc().err(), stopped) > stops; }, 20000)) return false;
      // Processed (silence): the state is Idle again before the next attempt.
      if (!wait_until([&] { return count_of(app.proc().err(), silent) > silences; }, 20000)) return false;
      if (count_of(app.proc().err(), sign) > signs) return true;
    }
    return false;
  };
  // A tap: the recording goes on through the tap window, then the short recording is processed.
  EXPECT_TRUE(gesture([&] { keys.tap(XK_Alt_R); }, "Tap window expired — processing short recording"))
      << app.proc().err();

  // Two taps: hands-free, which the next press ends.
  EXPECT_TRUE(gesture(
      [&] {
        keys.tap(XK_Alt_R);
        keys.tap(XK_Alt_R);
        // Hands-free keeps recording without the key, until the next press.
        const std::string latched = "Double-tap: hands-free recording latched";
        if (!app.proc().wait_logged(latched, static_cast<int>(count_of(app.proc().err(), latched)) + 1, 5000)) return;
        const std::size_t stops = count_of(app.proc().err(), stopped);
        EXPECT_FALSE(wait_until([&] { return count_of(app.proc().err(), stopped) > stops; }, 1000));
        keys.tap(XK_Alt_R);
      },
      "Double-tap: hands-free recording latched"))
      << app.proc().err();

  // A press while the speech request is in flight supersedes it: the late answer is dropped.
  testserver::Reply held = testserver::Reply::text(200, "too late");
  held.hold = true;
  held.times = 1;
  app.server().script("POST", "/transcribe", held);
  const int starts = static_cast<int>(count_of(app.proc().err(), started));
  keys.press(XK_Alt_R);
  EXPECT_LOGGED(app, started, starts + 1);
  ASSERT_TRUE(app.play_speech());
  keys.release(XK_Alt_R);
  EXPECT_LOGGED(app, "Calling STT API (pre-compressed)...", 1);
  keys.tap(XK_Alt_R);
  EXPECT_LOGGED(app, "Superseding in-flight processing with new recording", 1);
  EXPECT_LOGGED(app, started, starts + 2);
  // Released until the server has let it go (a release before the hold begins would be lost).
  EXPECT_TRUE(wait_until(
      [&] {
        app.server().release_held();
        return app.proc().logged("Processing superseded, discarding result");
      },
      20000))
      << app.proc().err();
  // The superseding press's own short recording.
  EXPECT_TRUE(
      wait_until([&] { return count_of(app.proc().err(), silent) == count_of(app.proc().err(), stopped) - 1; }));
  EXPECT_EQ(count_of(app.proc().err(), "Done: too late"), 0u) << "nothing of the stale answer is pasted";
  EXPECT_TRUE(wait_until([&] { return app.recording_files() == 0; }, 10000));
  EXPECT_TRUE(app.quit());
}

}  // namespace
}  // namespace voxlane::testing
