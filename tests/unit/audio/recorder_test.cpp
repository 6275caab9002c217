// The recorder worker's command protocol over a fake capture backend and a fake voice model:
// start, stop, reuse of the paused stream, device fallback, refusals, stream errors, time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "audio/recorder.h"
#include "common/clock.h"
#include "common/log.h"
#include "fakes.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

using namespace voxlane::audio;
using namespace std::chrono_literals;
using voxlane::audio::testing::FakeBackend;
using voxlane::audio::testing::FakeVadSource;

namespace {

// Polls in real time, for at least ten seconds, because the worker and the encoder run on threads
// of their own. The last call catches a condition met during the final sleep.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Matches a whole captured line, level|target|message, so a changed word fails the test.
bool logged(const std::string& line) {
  auto lines = voxlane::log::captured();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_->add_device("mic-a", "Mic A");
    backend_->add_device("mic-b", "Mic B", {2, 48000, SampleFormat::I16});
    backend_->set_default("mic-a");
  }
  // Ends the recorder while the log capture and the temporary folder still exist, as its shutdown
  // logs and deletes files.
  void TearDown() override { rec_.reset(); }

  // Created on first use, so a test can script the backend or install a recorder with other
  // options beforehand. Creation is not locked: call this once on the test thread before other
  // threads use it.
  AudioRecorder& rec() {
    if (!rec_) {
      RecorderOptions o{backend_, vad_, clock_, dir_, false};
      rec_ = *AudioRecorder::create(o);
    }
    return *rec_;
  }
  // A failed ASSERT leaves only this helper; the test that called it runs on.
  void deliver_f32(std::size_t n, float v = 0.1f) {
    std::vector<float> block(n, v);
    ASSERT_TRUE(backend_->deliver(block.data(), block.size()));
  }
  bool dir_empty() const { return std::filesystem::is_empty(dir_); }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeVadSource> vad_ = std::make_shared<FakeVadSource>();
  std::shared_ptr<voxlane::FakeClock> clock_ = std::make_shared<voxlane::FakeClock>();
  voxlane::testing::LogCapture log_;
  voxlane::testing::TempDir tmp_{"rec"};
  const std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<AudioRecorder> rec_;
};

}  // namespace

TEST_F(RecorderTest, RecordsAndReusesThePausedStream) {
  ASSERT_TRUE(rec().start(std::nullopt));
  EXPECT_EQ(rec().level_history(), std::vector<float>(128, 0.0f));
  deliver_f32(1600);
  deliver_f32(1600, 0.0f);
  ASSERT_TRUE(eventually([&] { return rec().encoded_samples() == 3200; }));
  auto levels = rec().level_history();
  ASSERT_EQ(levels.size(), 128u);
  // Each block adds one level at the end of the 128: the block of 0.1 shows as 0.5, then the
  // silent one as 0.
  EXPECT_NEAR(levels[126], 0.5f, 1e-5);
  EXPECT_EQ(levels[127], 0.0f);

  auto r = rec().stop();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ogg_path);
  EXPECT_TRUE(std::filesystem::exists(*r->ogg_path));
  EXPECT_DOUBLE_EQ(r->duration_secs, 0.2);
  EXPECT_FALSE(r->has_speech);
  // Stop pauses the stream but keeps it, which lets the next start reuse it: builds stays at 1,
  // with the history and the count back at zero.
  EXPECT_FALSE(backend_->stream(0)->playing);
  EXPECT_FALSE(backend_->deliver(std::vector<float>(10).data(), 10));  // paused: nothing arrives

  ASSERT_TRUE(rec().start(std::nullopt));
  EXPECT_EQ(rec().level_history(), std::vector<float>(128, 0.0f));
  EXPECT_EQ(rec().encoded_samples(), 0u);
  EXPECT_EQ(backend_->builds(), 1);
  deliver_f32(320);
  auto r2 = rec().stop();
  ASSERT_TRUE(r2 && r2->ogg_path);
  EXPECT_NE(*r2->ogg_path, *r->ogg_path);
  // 320 samples at 16 kHz, with no wait before the stop, so stop must take in what is still
  // buffered.
  EXPECT_DOUBLE_EQ(r2->duration_secs, 0.02);
  EXPECT_TRUE(logged("info|voxlane_lib::recorder|Recording started (new stream, streaming encoder active)"));
  EXPECT_TRUE(logged("info|voxlane_lib::recorder|Recording started (reused cached stream)"));
  EXPECT_TRUE(logged("info|voxlane_lib::recorder|Recording: 16000Hz, 1ch, F32"));
}

TEST_F(RecorderTest, StopWithoutRecordingAnswersEmpty) {
  auto r = rec().stop();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ogg_path);
  EXPECT_EQ(r->duration_secs, 0.0);
  EXPECT_FALSE(r->has_speech);
  EXPECT_TRUE(logged("warning|voxlane_lib::recorder|No encoder thread running at stop"));
}

TEST_F(RecorderTest, StartWhileRecordingEndsTheStaleRecording) {
  ASSERT_TRUE(rec().start(std::nullopt));
  deliver_f32(1600);
  // Makes sure the first encoder has created its file, or the single file at the end would not
  // prove that the stale one was deleted.
  ASSERT_TRUE(eventually([&] { return !dir_empty(); }));
  ASSERT_TRUE(rec().start(std::nullopt));
  EXPECT_TRUE(logged(
      "warning|voxlane_lib::recorder|Start received while previous encoder still active; stopping stale encoder"));
  EXPECT_EQ(backend_->builds(), 1);
  auto r = rec().stop();
  ASSERT_TRUE(r && r->ogg_path);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // the stale file is gone
}

TEST_F(RecorderTest, TwoStartsFromTwoThreadsRunOneAfterTheOther) {
  // Created here, since calling rec() in the two threads could race on the creation.
  AudioRecorder& r0 = rec();
  auto a = std::async(std::launch::async, [&] { return r0.start(std::nullopt); });
  auto b = std::async(std::launch::async, [&] { return r0.start(std::nullopt); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  auto r = rec().stop();
  ASSERT_TRUE(r && r->ogg_path);
  // Whichever start runs second ends the first one's recording and deletes its file, as in the
  // test above, so one file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(RecorderTest, DeviceChoiceAndStreamReuse) {
  // A missing name falls back to the default; the same name again does not match its name.
  ASSERT_TRUE(rec().start("Nowhere"));
  EXPECT_TRUE(logged("warning|voxlane_lib::recorder|Device 'Nowhere' not found, using default"));
  EXPECT_EQ(backend_->stream_device(0), "mic-a");
  ASSERT_TRUE(rec().stop());
  ASSERT_TRUE(rec().start("Nowhere"));
  EXPECT_EQ(backend_->builds(), 2);
  ASSERT_TRUE(rec().stop());
  EXPECT_EQ(backend_->stream(0)->alive, false);

  // The default by name is reused; a changed default gets a stream of its own.
  ASSERT_TRUE(rec().start(std::nullopt));
  EXPECT_EQ(backend_->builds(), 2);
  ASSERT_TRUE(rec().stop());
  backend_->set_default("mic-b");
  ASSERT_TRUE(rec().start(std::nullopt));
  EXPECT_EQ(backend_->builds(), 3);
  EXPECT_EQ(backend_->stream_device(2), "mic-b");
  EXPECT_TRUE(logged("info|voxlane_lib::recorder|Recording: 48000Hz, 2ch, I16"));
  ASSERT_TRUE(rec().stop());
  ASSERT_TRUE(rec().start("Mic B"));
  // Named and unnamed starts share the cache: Mic B is the device opened as the default just
  // before.
  EXPECT_EQ(backend_->builds(), 3);
  ASSERT_TRUE(rec().stop());

  // No default device: the cache is not reused for an unnamed start.
  backend_->set_default(std::nullopt);
  EXPECT_EQ(rec().start(std::nullopt).error(), "err:error.mic_unavailable");
  EXPECT_TRUE(logged("error|voxlane_lib::recorder|No input device available"));
  EXPECT_TRUE(rec().start("Mic A"));
  ASSERT_TRUE(rec().stop());
}

TEST_F(RecorderTest, RefusalsLeaveNothingCached) {
  backend_->add_device("mic-i32", "Pro Mic", {2, 48000, SampleFormat::I32});
  backend_->add_device("mic-u16", "Old Mic", {1, 8000, SampleFormat::U16});
  EXPECT_EQ(rec().start("Pro Mic").error(), "err:error.unsupported_audio_format|I32");
  EXPECT_EQ(backend_->builds(), 0);
  ASSERT_TRUE(rec().start("Old Mic"));  // the recorder takes U16
  // Unsigned samples: 32768 is the middle, which is silence, and 65535 is full scale.
  const std::uint16_t block[] = {32768, 65535};
  ASSERT_TRUE(backend_->deliver(block, 2));
  ASSERT_TRUE(rec().stop());

  backend_->set_config_error("mic-a", "busy");
  EXPECT_EQ(rec().start("Mic A").error(), "Input config error: busy");
  backend_->add_device("mic-c", "Mic C");
  // A failed build leaves no entry in the fake, so the play failure below is stream 1 after Old
  // Mic's stream 0, and before becomes 2.
  backend_->fail_builds("no access");
  EXPECT_EQ(rec().start("Mic C").error(), "Build stream error: no access");
  backend_->fail_builds(std::nullopt);
  backend_->fail_next_play("suspended");
  EXPECT_EQ(rec().start("Mic C").error(), "Stream play error: suspended");
  EXPECT_FALSE(backend_->stream(backend_->builds() - 1)->alive);
  // Nothing was cached by the failures: the next start builds again.
  const int before = backend_->builds();
  ASSERT_TRUE(rec().start("Mic C"));
  EXPECT_EQ(backend_->builds(), before + 1);
  ASSERT_TRUE(rec().stop());
}

TEST_F(RecorderTest, CachedStreamThatCannotPlayIsRebuilt) {
  ASSERT_TRUE(rec().start(std::nullopt));
  ASSERT_TRUE(rec().stop());
  {
    auto s = backend_->stream(0);
    std::lock_guard lk(s->mu);
    // Set in the State of the existing stream, because fail_next_play reaches only a stream built
    // later.
    s->play_error = "device gone";
  }
  ASSERT_TRUE(rec().start(std::nullopt));
  EXPECT_TRUE(logged("warning|voxlane_lib::recorder|Cached stream play failed, rebuilding: device gone"));
  EXPECT_EQ(backend_->builds(), 2);
  EXPECT_FALSE(backend_->stream(0)->alive);
  ASSERT_TRUE(rec().stop());
}

TEST_F(RecorderTest, StreamErrorKeepsTheAudioAndDropsTheStream) {
  ASSERT_TRUE(rec().start(std::nullopt));
  deliver_f32(1600);
  backend_->raise_error("Entity killed");
  EXPECT_TRUE(logged("error|voxlane_lib::recorder|Audio stream error: Entity killed"));
  auto r = rec().stop();
  ASSERT_TRUE(r && r->ogg_path);
  // The 1600 samples delivered before the error are kept: 1600 / 16000 = 0.1 s.
  EXPECT_DOUBLE_EQ(r->duration_secs, 0.1);
  EXPECT_TRUE(
      logged("warning|voxlane_lib::recorder|Audio stream reported errors during this recording (device disconnect?) "
             "\u2014 audio may be partial; dropping cached stream"));
  EXPECT_FALSE(backend_->stream(0)->alive);
  ASSERT_TRUE(rec().start(std::nullopt));
  EXPECT_EQ(backend_->builds(), 2);
  ASSERT_TRUE(rec().stop());
}

TEST_F(RecorderTest, EncoderFailureSetsTheFlagAndGivesNoFile) {
  RecorderOptions o{backend_, vad_, clock_, dir_ / "missing", false};
  rec_ = *AudioRecorder::create(o);
  // Start succeeds even though the encoder cannot create its file; the failure shows only in the
  // flag, the log and a result without a file.
  ASSERT_TRUE(rec_->start(std::nullopt));
  ASSERT_TRUE(eventually([&] { return rec_->encoder_failed(); }));
  auto r = rec_->stop();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ogg_path);
  EXPECT_TRUE(
      logged("error|voxlane_lib::recorder|Encoder error: OGG temp file create error: No such file or directory"));
  std::filesystem::create_directories(dir_ / "missing");
  EXPECT_TRUE(rec_->start(std::nullopt));  // cleared by the next start, whose encoder can run
  EXPECT_FALSE(rec_->encoder_failed());
  EXPECT_TRUE(rec_->stop());
}

TEST_F(RecorderTest, StartTimeOutStopsWhatStartsLate) {
  // Holds the worker inside the stream build until the value is set. A shared_future can be copied
  // into the std::function and waited on by more than one build.
  std::promise<void> release;
  auto released = release.get_future().share();
  backend_->on_build = [released] { released.wait(); };
  AudioRecorder& r0 = rec();
  auto start = std::async(std::launch::async, [&] { return r0.start(std::nullopt); });
  // The start must be waiting on the fake clock before the clock is moved, or its time-out would
  // be counted from the later time and not be reached.
  clock_->wait_for_sleepers(1);
  clock_->advance(5000ms);
  EXPECT_EQ(start.get().error(), "Recorder start timed out");
  // Without this, the stop below and the shutdown would wait for a worker that is still blocked.
  release.set_value();
  // The worker runs the late start, then the stop queued behind it, and deletes the file.
  auto r = rec().stop();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ogg_path);
  EXPECT_TRUE(dir_empty());
  EXPECT_FALSE(backend_->stream(0)->playing);
}

TEST_F(RecorderTest, StopTimeOutIsAFailureAndTheLateFileIsDeleted) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // Held by shared_ptr and captured by value, because the lambda lives in vad_ and can still be
  // called after this test body has ended.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  vad_->model.answer = [released, entered](auto, auto) {
    entered->store(true);
    released.wait();
    return VadRawOutput{{0.9f}, {}};
  };
  ASSERT_TRUE(rec().start(std::nullopt));
  deliver_f32(1600);  // the encoder blocks in the detector's first window
  // Only a blocked encoder makes the stop run into its time-out, so the test waits until the model
  // has been called.
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  auto stop = std::async(std::launch::async, [&] { return rec().stop(); });
  clock_->wait_for_sleepers(1);
  clock_->advance(5000ms);
  EXPECT_EQ(stop.get().error(), "Recorder stop timed out");
  release.set_value();
  // Nobody receives the late result, so its file must be deleted; this stop finds no recording and
  // answers without a file.
  auto later = rec().stop();  // answered after the late one was dropped
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->ogg_path);
  EXPECT_TRUE(dir_empty());
}

TEST_F(RecorderTest, ShutdownDeletesTheRunningRecording) {
  ASSERT_TRUE(rec().start(std::nullopt));
  deliver_f32(1600);
  // Encoded samples show that the encoder is running and has its file, so the empty folder below
  // means a deletion.
  ASSERT_TRUE(eventually([&] { return rec().encoded_samples() > 0; }));
  rec_.reset();
  // Checked at once, so destroying the recorder must not return before the worker has finished and
  // the file is gone.
  EXPECT_TRUE(dir_empty());
  EXPECT_TRUE(logged("info|voxlane_lib::recorder|Recorder worker shutdown"));
}
