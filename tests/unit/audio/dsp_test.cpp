// The pure audio arithmetic: conversion, downmix, levels, buffer cap, filter, resampler, 16-bit
// conversion and WAV bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "audio/capture.h"
#include "audio/mic_test.h"
#include "audio/resampler.h"

using namespace voxlane::audio;

namespace {

// The buffer and the levels are held by shared pointers, so a test reads through `ctx` what the
// capture functions wrote. `max` is the most samples the buffer may hold.
CaptureContext make_ctx(std::uint32_t channels, std::uint64_t max) {
  return CaptureContext{std::make_shared<SampleBuffer>(), std::make_shared<LevelHistory>(), channels, max};
}

std::vector<float> sine(double freq, double rate, std::size_t n, double amp = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  return v;
}

}  // namespace

TEST(Capture, ConvertsI16AndU16) {
  const std::int16_t i16[] = {-32768, 0, 32767, 16384};
  // Both formats are scaled by 32768, so 16384 gives 0.5 and the largest value stays just below 1.
  // Unsigned input is first shifted by its midpoint: 65535 - 32768 = 32767.
  EXPECT_EQ(convert_i16(i16), (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f, 0.5f}));
  const std::uint16_t u16[] = {0, 32768, 65535};
  EXPECT_EQ(convert_u16(u16), (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
}

TEST(Capture, DownmixDividesAShortLastGroupByTheFullCount) {
  const float block[] = {0.2f, 0.4f, 1.0f, -1.0f, 0.6f};
  // The lone 0.6 is halved as if a silent right sample followed. The expected values are written
  // as sums so that they round as the mix does, since the comparison is exact.
  EXPECT_EQ(downmix_to_mono(block, 2), (std::vector<float>{(0.2f + 0.4f) / 2, 0.0f, 0.6f / 2}));
  const float three[] = {0.3f, 0.3f, 0.3f, 0.9f};
  EXPECT_EQ(downmix_to_mono(three, 3), (std::vector<float>{(0.3f + 0.3f + 0.3f) / 3, 0.9f / 3}));
}

// The level is five times the root mean square, at most 1: 0.1 gives 0.5, 0.2 gives 1, and 3.0 is
// cut to 1. An empty block counts as silence, and a NaN gives full level.
TEST(Capture, LevelOfABlock) {
  struct Case {
    std::vector<float> block;
    float level;
  } cases[] = {
      {{}, 0.0f},
      {std::vector<float>(64, 0.0f), 0.0f},
      {std::vector<float>(64, 0.1f), 0.5f},
      {std::vector<float>(64, -0.2f), 1.0f},
      {std::vector<float>(8, 3.0f), 1.0f},
      {{0.1f, std::numeric_limits<float>::quiet_NaN()}, 1.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(block_level(c.block), c.level, 1e-6) << c.block.size();
}

TEST(Capture, PushSamplesAppendsMonoAndShiftsOneLevel) {
  // Left silent, right 0.2: the level is over both channels (0.707), not over the mono mix (0.5).
  auto ctx = make_ctx(2, 1000);
  const float block[] = {0.0f, 0.2f, 0.0f, 0.2f};
  push_input_samples(block, ctx);
  EXPECT_EQ(ctx.buffer->samples, (std::vector<float>{0.1f, 0.1f}));
  // The mean square is (0 + 0.04) / 2 = 0.02, its root 0.1414, and five times that 0.7071.
  EXPECT_NEAR(ctx.levels->values.back(), 0.70710677f, 1e-6);
  // The newest level is at the back and older ones move towards the front.
  EXPECT_EQ(ctx.levels->values[kLevelCount - 2], 0.0f);

  push_input_samples({}, ctx);  // an empty block still moves the history
  EXPECT_EQ(ctx.levels->values.back(), 0.0f);
  EXPECT_NEAR(ctx.levels->values[kLevelCount - 2], 0.70710677f, 1e-6);
  EXPECT_EQ(ctx.buffer->samples.size(), 2u);
}

TEST(Capture, BufferCapDropsWhatDoesNotFit) {
  auto ctx = make_ctx(1, 1000);
  // Leaves room for ten samples, so of the next hundred the first ten land at 990 to 999 and
  // ninety are dropped.
  ctx.buffer->samples.assign(990, 0.0f);
  std::vector<float> block(100, 0.5f);
  push_input_samples(block, ctx);
  EXPECT_EQ(ctx.buffer->samples.size(), 1000u);
  EXPECT_EQ(ctx.buffer->samples[989], 0.0f);
  EXPECT_EQ(ctx.buffer->samples[990], 0.5f);
  push_input_samples(block, ctx);  // full: all dropped, the level still moves
  EXPECT_EQ(ctx.buffer->samples.size(), 1000u);
  EXPECT_EQ(ctx.levels->values.back(), 1.0f);
}

TEST(Capture, RawFormatsReachTheBufferConverted) {
  auto ctx = make_ctx(1, 100);
  const std::int16_t i16[] = {-32768, 16384};
  // The count is in samples, not bytes. The three calls append to one buffer, whose order is
  // checked at the end.
  on_recorder_data(SampleFormat::I16, i16, 2, ctx);
  const std::uint16_t u16[] = {32768};
  on_recorder_data(SampleFormat::U16, u16, 1, ctx);
  const float f32[] = {2.5f};  // float input passes unclipped
  on_recorder_data(SampleFormat::F32, f32, 1, ctx);
  EXPECT_EQ(ctx.buffer->samples, (std::vector<float>{-1.0f, 0.5f, 0.0f, 2.5f}));
}

TEST(Filter, CoefficientsAreTheRoundedCookbookValues) {
  struct Case {
    std::uint32_t rate;
    float b0, b1, a1, a2;
  } cases[] = {
      {48000, 0.125317812f, 0.250635624f, -0.779970646f, 0.281241864f},
      {44100, 0.143493474f, 0.286986947f, -0.680740714f, 0.254714578f},
  };
  for (const auto& c : cases) {
    const auto k = design_anti_alias(c.rate);
    // Comparing bit patterns demands the very same float, with no tolerance.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(k.b0), std::bit_cast<std::uint32_t>(c.b0)) << c.rate;
    // The outer coefficients of this low-pass are equal, so b2 is held against the value of b0; b1
    // is twice that.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(k.b2), std::bit_cast<std::uint32_t>(c.b0)) << c.rate;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(k.b1), std::bit_cast<std::uint32_t>(c.b1)) << c.rate;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(k.a1), std::bit_cast<std::uint32_t>(c.a1)) << c.rate;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(k.a2), std::bit_cast<std::uint32_t>(c.a2)) << c.rate;
  }
}

TEST(Filter, ExistsOnlyAbove16kHz) {
  EXPECT_FALSE(make_anti_alias_filter(8000));
  EXPECT_FALSE(make_anti_alias_filter(16000));
  // The limit itself needs no filter; the first rate above it does.
  EXPECT_TRUE(make_anti_alias_filter(16001));
}

TEST(Filter, FrequencyResponse) {
  auto gain_db = [](double freq) {
    AntiAliasFilter f(48000);
    auto x = sine(freq, 48000, 48000);
    auto y = x;
    // Filters in place, hence the copy that keeps the input for comparison.
    f.process(y);
    double ex = 0, ey = 0;
    // The first half second is left out, so the filter's settling does not count in the energies.
    for (std::size_t i = 24000; i < x.size(); ++i) ex += x[i] * x[i], ey += y[i] * y[i];
    return 10 * std::log10(ey / ex);
  };
  EXPECT_NEAR(gain_db(7000), -6.02, 0.03);  // -3.01 dB per section at the corner
  EXPECT_NEAR(gain_db(300), 0.0, 0.05);
  EXPECT_LT(gain_db(12000), -20.0);

  AntiAliasFilter dc(48000);
  std::vector<float> ones(4800, 1.0f);
  dc.process(ones);
  // At 0 Hz the gain of a section is (b0 + b1 + b2) / (1 + a1 + a2) = 0.50127 / 0.50127 = 1, so a
  // constant input settles at its own value.
  EXPECT_NEAR(ones.back(), 1.0f, 1e-6);
}

TEST(Resampler, SixteenKilohertzPassesThrough) {
  LinearResampler r(16000);
  auto x = sine(440, 16000, 160);
  std::vector<float> f;
  std::vector<std::int16_t> i;
  r.resample(x, f, i);
  EXPECT_EQ(f, x);
  EXPECT_EQ(i.size(), 160u);
  EXPECT_EQ(r.consumed(), 160u);
}

TEST(Resampler, EightKilohertzInterpolatesAndHoldsTheChunkEnd) {
  LinearResampler r(8000);
  std::vector<float> f;
  std::vector<std::int16_t> i;
  const float a[] = {0.0f, 1.0f, 0.5f};
  r.resample(a, f, i);
  // The step is 8000 / 16000 = 0.5. Position 1.5 lies between 1.0 and 0.5 and gives 0.75; position
  // 2.5 has no right neighbour yet, so it repeats the last sample.
  EXPECT_EQ(f, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.5f}));
  const float b[] = {-1.0f, 0.0f};
  r.resample(b, f, i);
  // Output is appended, so the second chunk starts at index 6. Nothing is interpolated between 0.5
  // and -1.0 across the chunk border.
  EXPECT_EQ(std::vector<float>(f.begin() + 6, f.end()), (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.0f}));
}

TEST(Resampler, FortyEightKilohertzTakesEveryThirdSample) {
  LinearResampler r(48000);
  std::vector<float> x(481), y(100);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(k) / 1000;
  // Negative values tell the second chunk from the first.
  for (std::size_t k = 0; k < y.size(); ++k) y[k] = -static_cast<float>(k) / 1000;
  std::vector<float> f;
  std::vector<std::int16_t> i;
  r.resample(x, f, i);
  // Positions 0, 3, up to 480 fall inside 481 samples, which makes 161.
  ASSERT_EQ(f.size(), 161u);
  for (std::size_t k = 0; k < f.size(); ++k) EXPECT_EQ(f[k], x[3 * k]);
  r.resample(y, f, i);
  // The next position is 483, two past the first chunk's 481 samples, so the second chunk is
  // entered at index 2 and not at 0.
  EXPECT_EQ(f[161], y[2]);
  EXPECT_EQ(f[162], y[5]);
}

TEST(Resampler, OneSecondAt44100GivesOneSampleMore) {
  // Repeated addition of 2.75625 lands just below 44100 after 16000 steps.
  LinearResampler r(44100);
  // Only the count matters here, so the input is constant. With exact steps output 16000 would
  // fall on 44100, just outside the input, and there would be 16000 samples.
  std::vector<float> x(44100, 0.25f), f;
  std::vector<std::int16_t> i;
  r.resample(x, f, i);
  EXPECT_EQ(f.size(), 16001u);
  EXPECT_EQ(i.size(), 16001u);
}

TEST(Resampler, ChunkingDoesNotChangeFilteredOutput) {
  // Filter state and position carry over: 48 kHz positions are whole, so no held samples differ.
  auto x = sine(1000, 48000, 4800);
  auto one = x, many = x;
  std::vector<float> f1, f2;
  std::vector<std::int16_t> i1, i2;
  AntiAliasFilter fa(48000), fb(48000);
  LinearResampler ra(48000), rb(48000);
  fa.process(one);
  ra.resample(one, f1, i1);
  // Chunks of 1, 3, 7 and so on up to 2047 samples cover 4083; the next would be 4095 and is cut
  // to the 717 left. `off` moves by the old size before `n` grows.
  for (std::size_t off = 0, n = 1; off < many.size(); off += n, n = n * 2 + 1) {
    std::span<float> chunk(many.data() + off, std::min(n, many.size() - off));
    fb.process(chunk);
    rb.resample(chunk, f2, i2);
  }
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(i1, i2);
  EXPECT_EQ(f1.size(), 1600u);

  // At 44.1 kHz outputs between two chunks take the earlier chunk's last sample.
  LinearResampler r44(44100), s44(44100);
  std::vector<float> g1, g2;
  auto y = sine(300, 44100, 12);
  // `i1` and `i2` still hold the output from above and are only added to; just the float output is
  // compared from here on.
  r44.resample(y, g1, i1);
  s44.resample(std::span<const float>(y).first(6), g2, i2);
  s44.resample(std::span<const float>(y).subspan(6), g2, i2);
  ASSERT_EQ(g1.size(), g2.size());
  EXPECT_EQ(g2[2], y[5]);  // position 5.5125 held at the chunk end
  // In one piece, the same position is interpolated between y[5] and y[6].
  EXPECT_NE(g1[2], y[5]);
  // Position 8.26875 has both neighbours in the second chunk, so the split no longer shows.
  EXPECT_EQ(g1[3], g2[3]);
}

// Scales by 32767, drops the fraction and then keeps to the 16-bit range. 0.5 gives 16383.5 and so
// 16383; -1.0 gives -32767, and -32768 is reached only by input beyond -1. -0.00003 gives -0.98,
// which becomes 0 where rounding would give -1. A NaN becomes 0.
TEST(Conversion, ToI16) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{0.5f, 16383},
               {-0.5f, -16383},
               {1.0f, 32767},
               {-1.0f, -32767},
               {1.5f, 32767},
               {-1.5f, -32768},
               {0.00001f, 0},
               {-0.00003f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767},
               {-std::numeric_limits<float>::infinity(), -32768}};
  for (const auto& c : cases) EXPECT_EQ(to_i16(c.in), c.out) << c.in;
}

TEST(Wav, BytesOfAShortClip) {
  const float samples[] = {1.0f, -1.0f, 2.0f, -2.0f, 0.00003f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
  auto wav = encode_wav(samples, 48000);
  ASSERT_TRUE(wav) << wav.error();
  const unsigned char header[44] = {'R',  'I', 'F', 'F', 50, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                    ' ',  16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0xBB, 0,   0,   0x00, 0x77,
                                    0x01, 0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  14,   0,   0,   0};
  // Seven samples of two bytes after the 44 header bytes: 14 + 44 = 58.
  ASSERT_EQ(wav->size(), 58u);
  EXPECT_EQ(std::memcmp(wav->data(), header, 44), 0);
  std::int16_t pcm[7];
  // Copied out, because the string's bytes need not be aligned for 16-bit reads.
  std::memcpy(pcm, wav->data() + 44, sizeof pcm);
  EXPECT_EQ(std::vector<std::int16_t>(pcm, pcm + 7),
            (std::vector<std::int16_t>{32767, -32767, 32767, -32768, 0, 0, 16383}));

  auto empty = encode_wav({}, 16000);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 44u);
  EXPECT_EQ(empty->substr(40, 4), std::string(4, '\0'));
  // RIFF leaves the first eight bytes out of its size: 44 - 8 = 36, or 0x24. The length is given
  // because the literal would otherwise end at its first zero byte.
  EXPECT_EQ(empty->substr(4, 4), std::string("\x24\0\0\0", 4));
}
