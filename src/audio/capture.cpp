/*
 * Turns each raw capture block into mono samples for the encoder and one level for the display.
 * The format switch converts to float, then the push step mixes down, appends to the bounded
 * buffer and shifts the history. Buffer and history each have their own mutex, and the two are
 * never held together here.
 */
#include "audio/capture.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"

namespace voxlane::audio {

std::vector<float> convert_i16(std::span<const std::int16_t> in) {
  std::vector<float> out(in.size());
  // Dividing by 32768 maps -32768 to exactly -1, while 32767 stays just below 1.
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
  return out;
}

std::vector<float> convert_u16(std::span<const std::uint16_t> in) {
  std::vector<float> out(in.size());
  // The midpoint is subtracted as a signed int, so that 0 becomes -1 and 32768 becomes 0.
  for (std::size_t i = 0; i < in.size(); ++i)
    out[i] = static_cast<float>(static_cast<int>(in[i]) - 32768) * (1.0f / 32768.0f);
  return out;
}

std::vector<float> downmix_to_mono(std::span<const float> block, std::uint32_t channels) {
  std::vector<float> mono;
  // Rounds up to count a short last group: 5 samples in 2 channels reserve (5 + 1) / 2 = 3 values.
  mono.reserve((block.size() + channels - 1) / channels);
  const float n = static_cast<float>(channels);
  for (std::size_t i = 0; i < block.size(); i += channels) {
    float sum = 0.0f;
    const std::size_t end = std::min(block.size(), i + channels);
    for (std::size_t j = i; j < end; ++j) sum += block[j];
    mono.push_back(sum / n);
  }
  return mono;
}

float block_level(std::span<const float> block) {
  if (block.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : block) sum += x * x;
  // The factor 5 reaches the cap at an RMS of 0.2; an RMS of 0.1 gives 0.5.
  const float level = std::min(1.0f, 5.0f * std::sqrt(sum / static_cast<float>(block.size())));
  return std::isnan(level) ? 1.0f : level;
}

void push_input_samples(std::span<const float> block, const CaptureContext& ctx) {
  std::vector<float> mixed;
  // `mono` is only a view: mono input is used without a copy, and `mixed` is declared outside the
  // branch so that it outlives the view.
  std::span<const float> mono = block;
  if (ctx.channels > 1) {
    mixed = downmix_to_mono(block, ctx.channels);
    mono = mixed;
  }
  {
    std::lock_guard lk(ctx.buffer->mu);
    auto& buf = ctx.buffer->samples;
    const std::uint64_t len = buf.size();
    // The comparison comes first because the unsigned subtraction would wrap on a full buffer.
    // With a limit of 2880000 and 2879900 samples waiting, a block of 480 has room for 100 and
    // loses its last 380.
    const std::uint64_t room = len >= ctx.max_buffered ? 0 : ctx.max_buffered - len;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, mono.size()));
    buf.insert(buf.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(take));
  }
  // Measured on the interleaved block, not the mix, so channels that cancel each other out still
  // show a level, as do samples dropped from a full buffer.
  const float level = block_level(block);
  std::lock_guard lk(ctx.levels->mu);
  auto& v = ctx.levels->values;
  std::move(v.begin() + 1, v.end(), v.begin());
  v.back() = level;
}

void on_recorder_data(SampleFormat format, const void* data, std::size_t samples, const CaptureContext& ctx) {
  switch (format) {
    case SampleFormat::F32: push_input_samples({static_cast<const float*>(data), samples}, ctx); break;
    case SampleFormat::I16:
      // The converted vector is a temporary that lives until the call returns, so the callee must
      // not keep the span.
      push_input_samples(convert_i16({static_cast<const std::int16_t*>(data), samples}), ctx);
      break;
    case SampleFormat::U16:
      push_input_samples(convert_u16({static_cast<const std::uint16_t*>(data), samples}), ctx);
      break;
    default: break;
  }
}

void on_recorder_stream_error(const std::string& error, std::atomic<bool>& stream_error) {
  log::get("voxlane_lib::recorder")->error("Audio stream error: {}", error);
  stream_error.store(true);
}

}  // namespace voxlane::audio
