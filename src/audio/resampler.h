#pragma once
// Device-rate mono audio to 16 kHz: a fixed 7 kHz low-pass (two identical RBJ biquads in series,
// only above 16 kHz) and a linear-interpolation resampler whose position runs over the whole
// recording, so chunk boundaries neither drop nor repeat output samples.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace voxlane::audio {

inline constexpr std::uint32_t kTargetRate = 16000;

struct BiquadCoefficients {
  float b0, b1, b2, a1, a2;
};

// RBJ cookbook low-pass at 7000 Hz, Q = 1/sqrt(2), for device rate `fs`, rounded once to float.
BiquadCoefficients design_anti_alias(std::uint32_t fs);

struct Biquad {
  BiquadCoefficients c;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  float process(float x);
};

class AntiAliasFilter {
 public:
  explicit AntiAliasFilter(std::uint32_t device_rate);
  // Filters in place; the state carries over to the next chunk.
  void process(std::span<float> chunk);
  const BiquadCoefficients& coefficients() const { return first_.c; }

 private:
  Biquad first_, second_;
};

// The filter a device rate needs: present above 16000 Hz only.
std::optional<AntiAliasFilter> make_anti_alias_filter(std::uint32_t device_rate);

// v = y x 32767 in float, clamped to -32768..32767, truncated toward zero; NaN gives 0.
std::int16_t to_i16(float y);

class LinearResampler {
 public:
  explicit LinearResampler(std::uint32_t device_rate);
  // Appends every 16 kHz sample of the chunk: the float to `out_f32`, its 16-bit form to `out_i16`.
  void resample(std::span<const float> chunk, std::vector<float>& out_f32, std::vector<std::int16_t>& out_i16);
  std::uint64_t consumed() const { return consumed_; }
  std::uint32_t device_rate() const { return rate_; }

 private:
  std::uint32_t rate_;
  double step_;
  double position_ = 0.0;
  std::uint64_t consumed_ = 0;
};

}  // namespace voxlane::audio
