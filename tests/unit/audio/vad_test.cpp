// The streaming detector's windowing, context and verdict rules against a scripted model, and
// the run's single warning.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/vad.h"
#include "common/log.h"
#include "fakes.h"
#include "support/log_lines.h"

using namespace voxlane::audio;
using voxlane::audio::testing::FakeVadSource;

namespace {

// Rising values let a sample tell its position, so a window shifted by one fails the comparison;
// starting at 1 also keeps samples apart from the zeros of the initial context.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

class VadTest : public ::testing::Test {
 protected:
  // The stored warning outlives a single test, so the slot is cleared first; otherwise what one
  // test stored would decide what a later one takes.
  void SetUp() override { reset_vad_warning_for_tests(); }
  voxlane::testing::LogCapture log_;
  FakeVadSource src_;
};

}  // namespace

TEST_F(VadTest, FewerThanOneWindowTouchesNothing) {
  VadStream s(src_);
  // 300 + 211 = 511 samples, one short of a window, so the source is not even asked for a model.
  s.push_samples(ramp(300));
  s.push_samples(ramp(211));
  EXPECT_EQ(src_.ensure_calls, 0);
  EXPECT_EQ(src_.load_calls, 0);
  EXPECT_FALSE(s.has_speech());
}

TEST_F(VadTest, WindowsCarryContextAndState) {
  // Each answer's state is the input state plus one, so the chain shows in the inputs.
  src_.model.answer = [](std::span<const float>, std::span<const float> state) {
    // 0.1 stays below the speech threshold; a window judged as speech would end the judging before
    // the second one arrives.
    VadRawOutput o{{0.1f}, std::vector<float>(state.begin(), state.end())};
    for (float& x : o.state) x += 1.0f;
    return o;
  };
  VadStream s(src_);
  auto samples = ramp(1023);
  s.push_samples(samples);  // one window judged, 511 kept
  ASSERT_EQ(src_.model.audio_inputs.size(), 1u);
  const auto& first = src_.model.audio_inputs[0];
  ASSERT_EQ(first.size(), kVadInput);
  // The 576 inputs are 64 samples of context followed by the window's 512; with nothing before it,
  // the first context is zeros.
  EXPECT_TRUE(std::all_of(first.begin(), first.begin() + 64, [](float x) { return x == 0.0f; }));
  EXPECT_TRUE(std::equal(first.begin() + 64, first.end(), samples.begin()));
  EXPECT_EQ(src_.model.state_inputs[0], std::vector<float>(kVadState, 0.0f));

  s.push_samples({&samples[0], 1});  // completes the second window
  ASSERT_EQ(src_.model.audio_inputs.size(), 2u);
  const auto& second = src_.model.audio_inputs[1];
  // The context is the tail of the previous window, which starts at 512 - 64 = 448.
  EXPECT_TRUE(std::equal(second.begin(), second.begin() + 64, samples.begin() + 448));
  // Only 511 samples were left over from the first push, so the last place is compared separately,
  // against the single sample pushed later.
  EXPECT_TRUE(std::equal(second.begin() + 64, second.end() - 1, samples.begin() + 512));
  EXPECT_EQ(second.back(), samples[0]);
  EXPECT_EQ(src_.model.state_inputs[1], std::vector<float>(kVadState, 1.0f));
  EXPECT_FALSE(s.has_speech());
}

TEST_F(VadTest, SpeechNeedsAProbabilityAboveOneHalf) {
  struct Case {
    float p;
    bool speech;
  } cases[] = {{0.5f, false}, {std::nextafter(0.5f, 1.0f), true}, {0.0f, false}, {0.99f, true}};
  for (const auto& c : cases) {
    // A stream stops judging at its first speech, so each probability gets a source and a stream
    // of its own.
    FakeVadSource src;
    src.model.answer = [p = c.p](auto, auto) { return VadRawOutput{{p}, {}}; };
    VadStream s(src);
    s.push_samples(ramp(512));
    EXPECT_EQ(s.speech_detected(), c.speech) << c.p;
    EXPECT_EQ(s.has_speech(), c.speech) << c.p;
  }
}

TEST_F(VadTest, StopsJudgingOnceSpeechIsFound) {
  src_.model.answer = [](auto, auto) { return VadRawOutput{{0.9f}, {}}; };
  VadStream s(src_);
  s.push_samples(ramp(2048));  // the first window decides; the rest is not judged
  s.push_samples(ramp(4096));
  EXPECT_EQ(src_.model.audio_inputs.size(), 1u);
  EXPECT_TRUE(s.speech_detected());
}

// Only the first probability counts, and an empty list reads as 0. A returned state is taken over
// when it has exactly 256 values; with 255 or 257 the input state stays, which the 7.0 shows.
TEST_F(VadTest, RunModelOutputRules) {
  std::vector<float> audio(kVadInput, 0.0f), state(kVadState, 7.0f);
  struct Case {
    VadRawOutput out;
    float p;
    float state0;
  } cases[] = {
      {{{}, std::vector<float>(256, 1.0f)}, 0.0f, 1.0f},
      {{{0.7f, 0.2f}, std::vector<float>(255, 1.0f)}, 0.7f, 7.0f},
      {{{0.3f}, std::vector<float>(257, 1.0f)}, 0.3f, 7.0f},
  };
  for (const auto& c : cases) {
    voxlane::audio::testing::FakeVadModel m;
    m.answer = [&](auto, auto) { return c.out; };
    auto r = run_vad_model(m, audio, state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->probability, c.p);
    EXPECT_EQ(r->state[0], c.state0);
  }
  voxlane::audio::testing::FakeVadModel m;
  // Both lengths are checked before the model is called, which is why this fresh model has
  // recorded no input at the end.
  EXPECT_EQ(run_vad_model(m, std::span(audio).first(575), state).error(),
            "VAD input length mismatch: expected 576, got 575");
  EXPECT_EQ(run_vad_model(m, audio, std::span(state).first(128)).error(),
            "VAD state length mismatch: expected 256, got 128");
  EXPECT_TRUE(m.audio_inputs.empty());
}

TEST_F(VadTest, FailuresFailOpenWithOneLogLine) {
  struct Case {
    std::optional<std::string> load_error;
    bool infer_fails;
    std::string line;
  } cases[] = {
      {"VAD model failed to load earlier this run", false,
       "warning|voxlane_lib::vad|VAD stream unavailable (fail-open): VAD model failed to load earlier this run"},
      {std::nullopt, true, "warning|voxlane_lib::vad|VAD stream inference error (fail-open): boom"},
  };
  for (const auto& c : cases) {
    voxlane::log::clear_captured();
    FakeVadSource src;
    src.load_error = c.load_error;
    if (c.infer_fails) src.model.answer = [](auto, auto) { return std::unexpected(std::string("boom")); };
    VadStream s(src);
    s.push_samples(ramp(600));
    s.push_samples(ramp(600));  // a failed detector stays silent
    EXPECT_TRUE(s.failed());
    EXPECT_TRUE(s.has_speech());
    // A load failure leaves no input and an inference failure at most one: the second push must
    // not reach the model again.
    EXPECT_LE(src.model.audio_inputs.size(), 1u);
    EXPECT_EQ(voxlane::log::captured(), std::vector<std::string>{c.line});
    // A new recording tries again.
    src.load_error.reset();
    // Probability 0 makes a working stream answer false, so true here would mean the earlier
    // failure had carried over.
    src.model.answer = [](auto, auto) { return VadRawOutput{{0.0f}, {}}; };
    VadStream next(src);
    next.push_samples(ramp(512));
    EXPECT_FALSE(next.has_speech());
  }
}

TEST_F(VadTest, OnlyTheRunsFirstWarningIsKeptAndTakenOnce) {
  EXPECT_EQ(take_vad_warning(), std::nullopt);
  store_vad_warning("ONNX Runtime not available");
  store_vad_warning("second");
  EXPECT_EQ(take_vad_warning(), "ONNX Runtime not available");
  EXPECT_EQ(take_vad_warning(), std::nullopt);
  // Taking the warning does not reopen the slot: later ones are dropped until
  // reset_vad_warning_for_tests runs.
  store_vad_warning("after the take");
  EXPECT_EQ(take_vad_warning(), std::nullopt);
}
