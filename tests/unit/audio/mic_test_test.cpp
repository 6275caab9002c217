// The microphone test and test-clip streams over the fake backend: device choice, refusals,
// the mono level and the five-second clip cap.
#include <gtest/gtest.h>

#include "audio/mic_test.h"
#include "fakes.h"

using namespace voxlane::audio;
using voxlane::audio::testing::FakeBackend;

namespace {

struct Shared {
  SharedLevel level = std::make_shared<Guarded<float>>();
  SharedSamples samples = std::make_shared<Guarded<std::vector<float>>>();
  SharedRate rate = std::make_shared<Guarded<std::uint32_t>>();
};

}  // namespace

TEST(MicTest, RefusalsAndDeviceChoice) {
  FakeBackend b;
  Shared s;
  // No device: the same coded error as a recording start.
  EXPECT_EQ(open_mic_test_stream(b, std::nullopt, s.level).error(), "err:error.mic_unavailable");
  EXPECT_EQ(open_mic_capture_stream(b, "Desk Mic", s.level, s.samples, s.rate).error(), "err:error.mic_unavailable");
  b.add_device("u16", "Old Mic", {1, 8000, SampleFormat::U16});
  b.add_device("f32", "Desk Mic", {2, 44100, SampleFormat::F32});
  b.set_default("u16");
  // U16 records (the recorder takes it) but cannot be tested; the rate is stored first.
  EXPECT_EQ(open_mic_test_stream(b, std::nullopt, s.level).error(), "err:error.unsupported_audio_format|U16");
  EXPECT_EQ(open_mic_capture_stream(b, "Nowhere", s.level, s.samples, s.rate).error(),
            "err:error.unsupported_audio_format|U16");
  EXPECT_EQ(s.rate->value, 8000u);
  ASSERT_TRUE(open_mic_test_stream(b, "Desk Mic", s.level));
  EXPECT_EQ(b.stream_device(0), "f32");
  b.set_config_error("f32", "gone");
  EXPECT_EQ(open_mic_test_stream(b, "Desk Mic", s.level).error(), "Input config error: gone");
  b.add_device("i16", "Cam Mic", {1, 16000, SampleFormat::I16});
  b.fail_builds("busy");
  EXPECT_EQ(open_mic_test_stream(b, "Cam Mic", s.level).error(), "Build stream error: busy");
  b.fail_builds(std::nullopt);
  b.fail_next_play("suspended");
  EXPECT_EQ(open_mic_capture_stream(b, "Cam Mic", s.level, s.samples, s.rate).error(), "Stream play error: suspended");
}

TEST(MicTest, LevelIsOverTheMonoMixAndAnEmptyBlockKeepsIt) {
  FakeBackend b;
  b.add_device("f32", "Desk Mic", {2, 48000, SampleFormat::F32});
  b.set_default("f32");
  Shared s;
  auto stream = open_mic_test_stream(b, std::nullopt, s.level);
  ASSERT_TRUE(stream);
  const float block[] = {0.0f, 0.2f, 0.0f, 0.2f};  // one silent channel, one at 0.2
  ASSERT_TRUE(b.deliver(block, 4));
  EXPECT_FLOAT_EQ(s.level->value, 0.5f);  // the recorder's waveform shows 0.707 for this
  ASSERT_TRUE(b.deliver(block, 0));
  EXPECT_FLOAT_EQ(s.level->value, 0.5f);
}

TEST(MicTest, ClipHoldsAtMostFiveSeconds) {
  FakeBackend b;
  b.add_device("i16", "Cam Mic", {1, 44100, SampleFormat::I16});
  b.set_default("i16");
  Shared s;
  auto stream = open_mic_capture_stream(b, std::nullopt, s.level, s.samples, s.rate);
  ASSERT_TRUE(stream);
  EXPECT_EQ(s.rate->value, 44100u);
  std::vector<std::int16_t> block(44100, 16384);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(b.deliver(block.data(), block.size()));
  EXPECT_EQ(s.samples->value.size(), 220500u);
  EXPECT_EQ(s.samples->value.front(), 0.5f);
  EXPECT_FLOAT_EQ(s.level->value, 1.0f);
  ASSERT_TRUE((*stream)->pause());
  EXPECT_FALSE(b.deliver(block.data(), block.size()));
}
