/*
 * Turns device-rate chunks into 16 kHz samples in two stages, an in-place low-pass and then
 * interpolation. The filter has to run first, because frequencies folded down by resampling can no
 * longer be separated. Both stages carry state between calls, so each recording needs its own
 * objects and its chunks in order.
 */
#include "audio/resampler.h"

#include <cmath>

namespace voxlane::audio {

BiquadCoefficients design_anti_alias(std::uint32_t fs) {
  // The constant is 2 x pi x 7000, so 48000 Hz gives about 0.916 radians per sample.
  const double w0 = 43982.2971502571 / static_cast<double>(fs);
  const double c = std::cos(w0);
  const double alpha = std::sin(w0) / 1.4142135623730951;
  const double a0 = 1.0 + alpha;
  // Dividing by a0 here spares process() that term and leaves a constant signal at its level.
  const float b0 = static_cast<float>((1.0 - c) * 0.5 / a0);
  return BiquadCoefficients{b0, static_cast<float>((1.0 - c) / a0), b0, static_cast<float>((-2.0 * c) / a0),
                            static_cast<float>((1.0 - alpha) / a0)};
}

// Built without fused multiply-add (see CMakeLists.txt) so every product is rounded on its own.
float Biquad::process(float x) {
  float y = ((c.b0 * x + c.b1 * x1) + c.b2 * x2) - c.a1 * y1 - c.a2 * y2;
  // The older value moves first; the other way round, x2 would receive the new sample.
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return y;
}

AntiAliasFilter::AntiAliasFilter(std::uint32_t device_rate) {
  first_.c = design_anti_alias(device_rate);
  second_.c = first_.c;
}

void AntiAliasFilter::process(std::span<float> chunk) {
  for (float& s : chunk) s = second_.process(first_.process(s));
}

std::optional<AntiAliasFilter> make_anti_alias_filter(std::uint32_t device_rate) {
  if (device_rate > kTargetRate) return AntiAliasFilter(device_rate);
  return std::nullopt;
}

std::int16_t to_i16(float y) {
  // NaN passes both clamps below, and converting it to an integer is undefined.
  if (std::isnan(y)) return 0;
  float v = y * 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  if (v > 32767.0f) v = 32767.0f;
  return static_cast<std::int16_t>(v);
}

LinearResampler::LinearResampler(std::uint32_t device_rate)
    : rate_(device_rate), step_(static_cast<double>(device_rate) / 16000.0) {}

void LinearResampler::resample(std::span<const float> x, std::vector<float>& out_f32,
                               std::vector<std::int16_t>& out_i16) {
  const std::size_t n = x.size();
  if (n == 0) return;
  if (rate_ == kTargetRate) {
    for (float y : x) {
      out_f32.push_back(y);
      out_i16.push_back(to_i16(y));
    }
    consumed_ += n;
    return;
  }
  // Positions count device samples from the start of the recording. At 48000 Hz the step is 3: a
  // first chunk of 4 yields x[0] and x[3] and leaves position 6, which is x[2] of the next chunk.
  const double base = static_cast<double>(consumed_);
  const double end = base + static_cast<double>(n);
  while (position_ < end) {
    const double d = position_ - base;
    const std::size_t i = d < 0.0 ? 0 : static_cast<std::size_t>(d);
    float y;
    if (i + 1 < n) {
      const float frac = static_cast<float>(d - static_cast<double>(i));
      y = (1.0f - frac) * x[i] + frac * x[i + 1];
    } else if (i < n) {
      // The right-hand neighbour lies in the next chunk, so the last sample is used as it is.
      y = x[i];
    } else {
      break;
    }
    out_f32.push_back(y);
    out_i16.push_back(to_i16(y));
    position_ += step_;
  }
  consumed_ += n;
}

}  // namespace voxlane::audio
