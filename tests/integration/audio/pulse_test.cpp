// The PulseAudio backend and the whole recorder against the headless server of scripts/test-env:
// speech played into the virtual microphone ("paplay -d micfeed") is recorded, encoded and
// judged by the real voice model.
#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio/mic_test.h"
#include "audio/ort_runtime.h"
#include "audio/pulse_backend.h"
#include "audio/recorder.h"
#include "common/log.h"
#include "speech.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "../../test_desktop.h"

using namespace voxlane::audio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Records from the virtual microphone through the real backend, the recorder and the microphone
// test streams, and judges the outcome by files, levels and captured log lines. The suite makes
// one speech file and loads the voice model once. Each test then has a backend, a log capture and
// a temporary folder of its own, and builds its recorder from them. The server is shared, so a
// test that unloads the source or changes the default source puts it back for the tests after it.
const fs::path kBuildDir = VOXLANE_BUILD_DIR;

bool server_up() { return std::system("pactl info >/dev/null 2>&1") == 0; }

bool logged(const std::string& text) { return voxlane::testing::log_count(text) > 0; }

class PulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two runs at the same time from writing over each other's speech file.
    speech_ = new fs::path(fs::temp_directory_path() / ("voxlane-pulse-speech-" + std::to_string(::getpid()) + ".wav"));
    voxlane::audio::testing::make_speech_wav(*speech_,
                                             "Please write this down and send it to the whole team before noon.");
    vad_->preload();  // as the program does when its recorder is created, long before the first stop
  }
  static void TearDownTestSuite() {
    // The file goes first, because its name lives in the path that is deleted next.
    fs::remove(*speech_);
    delete speech_;
  }
  void SetUp() override { VOXLANE_REQUIRE_SERVER(server_up(), "PulseAudio server"); }
  // paplay returns only when the file has been played, so a caller can take the return as the end
  // of the speech. A failed assertion leaves this function only; the calling test goes on.
  static void play_speech() { ASSERT_EQ(std::system(("paplay -d micfeed '" + speech_->string() + "'").c_str()), 0); }
  std::shared_ptr<AudioRecorder> recorder() {
    RecorderOptions o{backend_, vad_, nullptr, dir_, false};
    return *AudioRecorder::create(o);
  }

  static inline fs::path* speech_ = nullptr;
  // Kept to the end of the process, as the program's own source is.
  static inline std::shared_ptr<VadModelSource>& vad_ =
      *new std::shared_ptr<VadModelSource>(std::make_shared<OrtVadSource>(kBuildDir));
  std::shared_ptr<CaptureBackend> backend_ = make_pulse_backend();
  voxlane::testing::LogCapture log_;
  voxlane::testing::TempDir tmp_{"pulse"};
  // Must stay declared after tmp_, since members are initialised in the order of their
  // declaration.
  const fs::path dir_ = tmp_.path();
};

// Opus decodes at 48 kHz, so the total over all links of the file counts 48000 per second: three
// seconds are 144000. A file that cannot be opened gives -1, which fails every "greater than"
// check on the result.
std::int64_t decoded_samples(const fs::path& p) {
  int err = 0;
  OggOpusFile* of = op_open_file(p.c_str(), &err);
  if (!of) return -1;
  const auto n = op_pcm_total(of, -1);
  op_free(of);
  return n;
}

}  // namespace

TEST_F(PulseTest, DevicesAreSourcesByDescriptionWithoutMonitors) {
  auto names = list_input_devices(*backend_);
  // Looked up by its description; the name the server knows this source by is "mic".
  EXPECT_NE(std::find(names.begin(), names.end(), "Virtual_Microphone"), names.end());
  // PulseAudio gives every output a monitor source, which carries what is being played and not a
  // microphone.
  for (auto& n : names) EXPECT_FALSE(n.starts_with("Monitor of")) << n;
  auto def = backend_->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name, "Virtual_Microphone");
  auto cfg = backend_->default_config(*def);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_GT(cfg->sample_rate, 0u);
  EXPECT_GE(cfg->channels, 1);
  // An unknown name is an error here; it does not fall back to the default source.
  EXPECT_FALSE(backend_->default_config(DeviceInfo{"no-such-source", std::nullopt}));
}

TEST_F(PulseTest, RecordingOfSpeechHasSpeech) {
  auto rec = recorder();
  ASSERT_TRUE(rec->start(std::nullopt));
  play_speech();
  // The player has finished, but the last of the sound may still be on its way through the source.
  std::this_thread::sleep_for(200ms);
  auto levels = rec->level_history();
  auto r = rec->stop();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->ogg_path);
  EXPECT_TRUE(r->has_speech);
  EXPECT_GT(r->duration_secs, 3.0);
  EXPECT_GT(decoded_samples(*r->ogg_path), 48000 * 3);
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.05f);
  EXPECT_TRUE(logged("Recording started (new stream, streaming encoder active)"));
}

TEST_F(PulseTest, RecordingOfSilenceHasNoSpeechAndTheStreamIsReused) {
  auto rec = recorder();
  // The recorder is new, so the first round has to open a stream and only the second can find one
  // cached.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rec->start("Virtual_Microphone"));
    std::this_thread::sleep_for(1500ms);
    auto r = rec->stop();
    ASSERT_TRUE(r && r->ogg_path);
    EXPECT_FALSE(r->has_speech);
    EXPECT_GT(r->duration_secs, 1.0);
    // 1.5 s would be 72000 samples, so the limit of one second leaves room for a slow start.
    EXPECT_GT(decoded_samples(*r->ogg_path), 48000);
  }
  EXPECT_TRUE(logged("Recording started (reused cached stream)"));
}

TEST_F(PulseTest, MicTestAndClipStreams) {
  auto level = std::make_shared<Guarded<float>>();
  auto clip_level = std::make_shared<Guarded<float>>();
  auto samples = std::make_shared<Guarded<std::vector<float>>>();
  auto rate = std::make_shared<Guarded<std::uint32_t>>();
  auto test = open_mic_test_stream(*backend_, "No such mic", level);  // falls back to the default
  ASSERT_TRUE(test) << test.error();
  auto clip = open_mic_capture_stream(*backend_, std::nullopt, clip_level, samples, rate);
  ASSERT_TRUE(clip) << clip.error();
  float peak = 0;
  // Played from a thread because paplay blocks until the end, while the level has to be read
  // during the speech.
  std::thread player([] { play_speech(); });
  // 60 reads, 50 ms apart, cover about 3 s. The level changes as the sound does, so the peak has
  // to be gathered along the way.
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lk(level->mu);
    peak = std::max(peak, level->value);
  }
  player.join();
  ASSERT_TRUE((*clip)->pause());
  // This resets the stream pointer inside the result, which closes the stream; the result itself
  // stays.
  clip->reset();
  test->reset();
  EXPECT_GT(peak, 0.05f);
  auto cfg = backend_->default_config(*backend_->default_input_device());
  std::lock_guard lk(rate->mu);
  EXPECT_EQ(rate->value, cfg->sample_rate);
  std::lock_guard lk2(samples->mu);
  EXPECT_GT(samples->value.size(), rate->value);       // more than a second was captured
  EXPECT_LE(samples->value.size(), rate->value * 5u);  // never more than five
}

TEST_F(PulseTest, LostDeviceIsReportedAndTheNextStartRebuilds) {
  auto rec = recorder();
  ASSERT_TRUE(rec->start(std::nullopt));
  std::this_thread::sleep_for(300ms);
  // Takes away the source while the recorder is capturing from it; the wait after it lets the loss
  // reach the recorder before the stop.
  ASSERT_EQ(std::system("pactl unload-module module-remap-source"), 0);
  std::this_thread::sleep_for(300ms);
  auto r = rec->stop();
  // Put back before the checks on the recording, so that a failure there does not leave the later
  // tests without a microphone.
  ASSERT_EQ(std::system("pactl load-module module-remap-source source_name=mic master=micfeed.monitor "
                        "source_properties=device.description=Virtual_Microphone >/dev/null && "
                        "pactl set-default-source mic"),
            0);
  // What was captured before the loss is still delivered as a file.
  ASSERT_TRUE(r && r->ogg_path);
  EXPECT_TRUE(logged("Audio stream error: "));
  EXPECT_TRUE(logged("dropping cached stream"));
  ASSERT_TRUE(rec->start(std::nullopt));
  EXPECT_TRUE(rec->stop());
  // One line from the first start and one from the start after the loss; a reused stream would
  // leave the count at 1.
  EXPECT_EQ(voxlane::testing::log_count("(new stream, streaming encoder active)"), 2);
}

// With no microphone the server's default source is the monitor of an output. Nothing records it:
// not the recorder, not the microphone test, not the test clip.
TEST_F(PulseTest, AMonitorDefaultSourceIsNoMicrophone) {
  ASSERT_EQ(std::system("pactl set-default-source speakers.monitor"), 0);
  struct Restore {
    // Runs on every way out of the test, a failed ASSERT included. It uses EXPECT because an
    // ASSERT returns from its function and does not compile in a destructor.
    ~Restore() { EXPECT_EQ(std::system("pactl set-default-source mic"), 0); }
  } restore;
  EXPECT_FALSE(backend_->default_input_device().has_value());
  auto rec = recorder();
  auto started = rec->start(std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "err:error.mic_unavailable");
  auto level = std::make_shared<Guarded<float>>();
  EXPECT_EQ(open_mic_test_stream(*backend_, std::nullopt, level).error(), "err:error.mic_unavailable");
  // Asking for the monitor by its description is refused just as the default is.
  EXPECT_EQ(
      open_mic_capture_stream(*backend_, "Monitor of Speakers", level, std::make_shared<Guarded<std::vector<float>>>(),
                              std::make_shared<Guarded<std::uint32_t>>())
          .error(),
      "err:error.mic_unavailable");
  // A refused start must not leave a recording file behind.
  EXPECT_TRUE(fs::is_empty(dir_));
}
