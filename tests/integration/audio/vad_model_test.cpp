// Voice detection with the real ONNX Runtime and model from the build's resources/ folder, and
// the fail-open paths when either is missing or unusable.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "audio/encoder.h"
#include "audio/ort_runtime.h"
#include "common/log.h"
#include "speech.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

using namespace voxlane::audio;
namespace fs = std::filesystem;

namespace {

// Follows voice detection from finding and loading the runtime and the model to judging audio,
// both directly and through the encoder. Tests of real detection give the source the build folder;
// the failure tests give it a temporary folder holding only what they put there. Detectors made
// from one source share its load, and the captured log lines show how often each step was tried.
// When loading fails, the detectors report speech and a warning waits to be taken once.
const fs::path kBuildDir = VOXLANE_BUILD_DIR;

using voxlane::testing::lines_with;

class VadModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The warning is kept outside the fixture, so one left untaken by an earlier test would show
    // up in this one.
    reset_vad_warning_for_tests();
    // Neither an ofstream nor create_symlink makes missing parent folders.
    fs::create_directories(dir_ / "resources");
  }
  // Two recordings' worth of windows through fresh detectors.
  std::pair<bool, bool> two_recordings(VadModelSource& src) {
    // Silence on purpose: a working detector answers false to it, so true can only come from
    // failing open.
    std::vector<float> audio(1024, 0.0f);
    VadStream a(src), b(src);
    a.push_samples(audio);
    b.push_samples(audio);
    return {a.has_speech(), b.has_speech()};
  }
  voxlane::testing::LogCapture log_;
  voxlane::testing::TempDir tmp_{"vad"};
  const fs::path dir_ = tmp_.path();
};

}  // namespace

// The oldest accepted version is 1.17. The major number decides first: 0.99.0 is refused although
// 99 is above 17, and 2.0.0 is accepted although 0 is below it. A version without a minor number,
// an empty or unreadable one and null are all refused.
TEST(OrtRuntime, VersionCheck) {
  struct Case {
    const char* version;
    bool ok;
  } cases[] = {{"1.16.3", false}, {"1.17.0", true}, {"1.20.1", true}, {"1.29.0", true}, {"2.0.0", true},
               {"0.99.0", false}, {"1", false},     {"", false},      {"x.y", false},   {nullptr, false}};
  for (const auto& c : cases)
    EXPECT_EQ(onnxruntime_version_supported(c.version), c.ok) << (c.version ? c.version : "null");
}

TEST_F(VadModelTest, LibraryBesideTheExecutableComesFirst) {
  EXPECT_EQ(find_onnxruntime_library(dir_), std::nullopt);
  // One byte is enough, as the search looks for the file and does not try to load it.
  std::ofstream(dir_ / "resources" / "libonnxruntime.so") << "x";
  EXPECT_EQ(find_onnxruntime_library(dir_), dir_ / "resources" / "libonnxruntime.so");
  // The copy in resources/ stays, so the next check shows which of the two wins.
  std::ofstream(dir_ / "libonnxruntime.so") << "x";
  EXPECT_EQ(find_onnxruntime_library(dir_), dir_ / "libonnxruntime.so");
  EXPECT_EQ(find_onnxruntime_library(""), std::nullopt);
  // The path is only composed: no model file exists in this folder.
  EXPECT_EQ(vad_model_path(dir_), dir_ / "resources" / "silero_vad.onnx");
}

TEST_F(VadModelTest, SpeechIsDetectedAndSilenceAndLowNoiseAreNot) {
  OrtVadSource src(kBuildDir);
  const auto wav = dir_ / "speech.wav";
  ASSERT_TRUE(voxlane::audio::testing::make_speech_wav(wav, "Please write this down and send it to the team today."));
  std::uint32_t rate = 0;
  auto speech = voxlane::audio::testing::read_wav(wav, rate);
  // The detector is given samples without a rate, so the file itself has to be at 16 kHz.
  ASSERT_EQ(rate, 16000u);

  // The fixed seed repeats the same hiss on every run; its deviation of 0.003 is about 50 dB below
  // full scale.
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  std::vector<float> hiss(16000 * 3);
  for (float& x : hiss) x = noise(gen);

  struct Case {
    const char* what;
    std::vector<float> samples;
    bool speech;
  } cases[] = {
      {"speech", speech, true}, {"silence", std::vector<float>(16000 * 3, 0.0f), false}, {"noise", hiss, false}};
  for (auto& c : cases) {
    // A new detector for each case, so that nothing heard in the speech carries over into the
    // silence; the source and its loaded model are shared.
    VadStream s(src);
    // Blocks of 10 ms at 16 kHz, the last one cut to what is left: 48000 samples make 300 blocks.
    for (std::size_t off = 0; off < c.samples.size(); off += 160)
      s.push_samples(
          std::span<const float>(c.samples).subspan(off, std::min<std::size_t>(160, c.samples.size() - off)));
    // Rules out a verdict from a detector that never ran.
    EXPECT_FALSE(s.failed()) << c.what;
    EXPECT_EQ(s.speech_detected(), c.speech) << c.what;
  }
  EXPECT_EQ(take_vad_warning(), std::nullopt);
  // Loaded once for the whole run.
  EXPECT_EQ(lines_with("Loading Silero VAD model from").size(), 1u);
  EXPECT_EQ(lines_with("Loading ONNX Runtime from").size(), 1u);
}

TEST_F(VadModelTest, SpeechThroughTheWholeEncoderPath) {
  // A 48 kHz device: the speech is upsampled first, then filtered and resampled back.
  OrtVadSource src(kBuildDir);
  const auto wav = dir_ / "speech.wav";
  ASSERT_TRUE(voxlane::audio::testing::make_speech_wav(wav, "Meet me at the station at nine tomorrow."));
  std::uint32_t rate = 0;
  auto speech = voxlane::audio::testing::read_wav(wav, rate);
  std::vector<float> up;
  // Draws a straight line between neighbours, three values per step, which turns 16 kHz into 48
  // kHz: 0.0 and 0.3 give 0.0, 0.1 and 0.2, and the next pair starts at 0.3. Writing the bound as
  // i + 1 keeps an empty input from wrapping around.
  for (std::size_t i = 0; i + 1 < speech.size(); ++i)
    for (int k = 0; k < 3; ++k) up.push_back(speech[i] + (speech[i + 1] - speech[i]) * k / 3.0f);
  auto enc = LiveEncoder::open(48000, dir_, src);
  ASSERT_TRUE(enc);
  // 10 ms at 48 kHz per call; 1000 samples would go in as 480, 480 and 40.
  for (std::size_t off = 0; off < up.size(); off += 480) {
    std::vector<float> c(up.begin() + off, up.begin() + std::min(up.size(), off + 480));
    ASSERT_TRUE((*enc)->feed(c));
  }
  auto r = (*enc)->finish();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_speech);
}

TEST_F(VadModelTest, NoRuntimeFailsOpenWithOneWarningPerRun) {
  OrtVadSource src(dir_);
  EXPECT_EQ(two_recordings(src), std::make_pair(true, true));
  // The library is searched for once per source, while each of the two detectors logs its own two
  // lines, hence 1 here and 2 below.
  EXPECT_EQ(lines_with("ONNX Runtime library not found, VAD disabled").size(), 1u);
  EXPECT_EQ(lines_with("VAD will be disabled (all audio passes through)").size(), 2u);
  EXPECT_EQ(lines_with("VAD stream unavailable (fail-open): ONNX Runtime not available").size(), 2u);
  EXPECT_EQ(take_vad_warning(), "ONNX Runtime not available");
  // Taking the warning clears it.
  EXPECT_EQ(take_vad_warning(), std::nullopt);
}

TEST_F(VadModelTest, UnloadableLibraryFailsOpen) {
  // The file is found by its name, so the run gets as far as loading it and fails there.
  std::ofstream(dir_ / "libonnxruntime.so") << "not a library";
  OrtVadSource src(dir_);
  EXPECT_EQ(two_recordings(src), std::make_pair(true, true));
  auto failed = lines_with("Failed to load ONNX Runtime: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find((dir_ / "libonnxruntime.so").string()), std::string::npos) << failed[0];
  // The warning stays this short; the path and the cause are only in the log.
  EXPECT_EQ(take_vad_warning(), "ONNX Runtime not available");
}

TEST_F(VadModelTest, MissingModelIsTriedOnceAndReportedOnce) {
  // With the real runtime in place, the model is the only thing missing.
  fs::create_symlink(kBuildDir / "resources" / "libonnxruntime.so", dir_ / "resources" / "libonnxruntime.so");
  OrtVadSource src(dir_);
  EXPECT_EQ(two_recordings(src), std::make_pair(true, true));
  const auto model = (dir_ / "resources" / "silero_vad.onnx").string();
  const std::string text = "Failed to load VAD model " + model + ": File at `" + model + "` does not exist";
  // Logged before the attempt, so a single line shows that the second detector did not try again.
  EXPECT_EQ(lines_with("Loading Silero VAD model from").size(), 1u);
  EXPECT_EQ(lines_with("error|voxlane_lib::vad|VAD model load failed, giving up for this run: " + text).size(), 1u);
  // Only the second detector meets the remembered failure; the first one met the failure itself.
  EXPECT_EQ(lines_with("VAD stream unavailable (fail-open): VAD model failed to load earlier this run").size(), 1u);
  // The warning keeps the first failure's full text, not the second detector's shorter one.
  EXPECT_EQ(take_vad_warning(), text);
}

TEST_F(VadModelTest, PreloadLoadsBeforeTheFirstWindow) {
  OrtVadSource src(kBuildDir);
  src.preload();
  EXPECT_EQ(lines_with("Loading Silero VAD model from").size(), 1u);
  // Drops the lines of the preload, so that any "Loading" found below would come from the
  // detectors.
  voxlane::log::clear_captured();
  // False for silence also proves that the model ran, since failing open would give true.
  EXPECT_EQ(two_recordings(src), std::make_pair(false, false));
  EXPECT_TRUE(lines_with("Loading").empty());
}
