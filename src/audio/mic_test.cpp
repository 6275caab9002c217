/*
 * Opens microphone streams and turns captured samples into an in-memory WAV file. The public open
 * functions all end in open_stream; passing sample and rate holders is what makes a stream collect
 * a clip as well as a level. The data callback makes each block mono, appends it to the clip if
 * there is one and then stores its level, each under the holder's own lock. encode_wav is separate
 * and reaches libsndfile through a set of memory-backed file functions.
 */
#include "audio/mic_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sndfile.h>

#include "common/errors.h"
#include "common/log.h"

namespace voxlane::audio {
namespace {

const char* kTarget = "voxlane_lib::recorder";

// Copied into the stream's callback; the shared pointers keep the holders alive for as long as
// that copy exists.
struct MicCallbackState {
  SharedLevel level;
  SharedSamples samples;  // clip stream only
  std::uint32_t channels = 1;
  std::uint64_t limit = 0;
};

// n counts single values, all channels together. converted and mixed own what the spans may point
// to, so they have to outlive block and mono.
void on_mic_data(SampleFormat format, const void* data, std::size_t n, const MicCallbackState& st) {
  std::vector<float> converted;
  std::span<const float> block;
  if (format == SampleFormat::I16) {
    converted = convert_i16({static_cast<const std::int16_t*>(data), n});
    block = converted;
  } else {
    // Any other format is read as float, which holds because open_stream turns away all but I16
    // and F32.
    block = {static_cast<const float*>(data), n};
  }
  std::vector<float> mixed;
  std::span<const float> mono = block;
  if (st.channels >= 2) {
    mixed = downmix_to_mono(block, st.channels);
    mono = mixed;
  }
  if (st.samples) {
    std::lock_guard lk(st.samples->mu);
    auto& s = st.samples->value;
    // The size test keeps the unsigned subtraction from wrapping. With a limit of 240000 and
    // 239900 stored, a block of 480 adds 100.
    const std::uint64_t room = s.size() >= st.limit ? 0 : st.limit - s.size();
    const auto take = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(room, mono.size()));
    s.insert(s.end(), mono.begin(), mono.begin() + take);
  }
  // An empty block leaves the last level standing.
  if (!mono.empty()) {
    const float level = block_level(mono);
    std::lock_guard lk(st.level->mu);
    st.level->value = level;
  }
}

std::expected<std::unique_ptr<CaptureStream>, std::string> open_stream(CaptureBackend& backend,
                                                                       const std::optional<std::string>& device,
                                                                       SharedLevel level, SharedSamples samples,
                                                                       SharedRate rate) {
  std::optional<DeviceInfo> dev;
  if (device) dev = find_device_by_name(backend, *device);
  // A named device that can't be found gives way to the default one instead of failing.
  if (!dev) dev = backend.default_input_device();
  if (!dev) {
    log::get(kTarget)->error("No input device available");
    return std::unexpected(coded_error("error.mic_unavailable"));
  }
  auto cfg = backend.default_config(*dev);
  if (!cfg) return std::unexpected("Input config error: " + cfg.error());
  MicCallbackState st{std::move(level), std::move(samples), cfg->channels, 0};
  if (rate) {
    std::lock_guard lk(rate->mu);
    rate->value = cfg->sample_rate;
  }
  // Five seconds of mono samples, 240000 at 48 kHz. It must be set before the callback copies st
  // below.
  st.limit = static_cast<std::uint64_t>(cfg->sample_rate) * 5;
  if (cfg->format != SampleFormat::I16 && cfg->format != SampleFormat::F32)
    return std::unexpected(
        coded_error("error.unsupported_audio_format", {std::string(sample_format_name(cfg->format))}));
  const bool clip = st.samples != nullptr;
  const SampleFormat format = cfg->format;
  auto stream = backend.build_input_stream(
      *dev, *cfg, [st, format](const void* data, std::size_t n) { on_mic_data(format, data, n, st); },
      [clip](const std::string& e) {
        if (clip) log::get(kTarget)->error("Mic capture error: {}", e);
        else log::get(kTarget)->error("Mic test error: {}", e);
      });
  if (!stream) return std::unexpected("Build stream error: " + stream.error());
  if (auto p = (*stream)->play(); !p) return std::unexpected("Stream play error: " + p.error());
  return std::move(*stream);
}

// libsndfile virtual I/O over a growing byte string.
struct MemoryFile {
  std::string bytes;
  sf_count_t pos = 0;
};

sf_count_t mem_length(void* u) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->bytes.size()); }
// A position past the end is allowed; a negative one is refused and leaves pos as it was.
sf_count_t mem_seek(sf_count_t off, int whence, void* u) {
  auto* m = static_cast<MemoryFile*>(u);
  sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? mem_length(u) : 0;
  if (base + off < 0) return -1;
  m->pos = base + off;
  return m->pos;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* u) {
  auto* m = static_cast<MemoryFile*>(u);
  // Zero when pos lies past the end.
  const sf_count_t avail = std::max<sf_count_t>(0, mem_length(u) - m->pos);
  const sf_count_t n = std::min(count, avail);
  if (n > 0) std::memcpy(ptr, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}
sf_count_t mem_write(const void* ptr, sf_count_t count, void* u) {
  auto* m = static_cast<MemoryFile*>(u);
  const auto end = static_cast<std::size_t>(m->pos + count);
  // Grows only when needed and fills any gap with zeros, so a write near the start replaces bytes
  // in place. libsndfile needs that to put the final sizes into the header.
  if (m->bytes.size() < end) m->bytes.resize(end);
  std::memcpy(m->bytes.data() + m->pos, ptr, static_cast<std::size_t>(count));
  m->pos += count;
  return count;
}
sf_count_t mem_tell(void* u) { return static_cast<MemoryFile*>(u)->pos; }

}  // namespace

std::expected<std::unique_ptr<CaptureStream>, std::string> open_mic_test_stream(
    CaptureBackend& backend, const std::optional<std::string>& device, SharedLevel level) {
  return open_stream(backend, device, std::move(level), nullptr, nullptr);
}

std::expected<std::unique_ptr<CaptureStream>, std::string> open_mic_test_stream(
    const std::optional<std::string>& device, SharedLevel level) {
  return open_mic_test_stream(*default_capture_backend(), device, std::move(level));
}

std::expected<std::unique_ptr<CaptureStream>, std::string> open_mic_capture_stream(
    CaptureBackend& backend, const std::optional<std::string>& device, SharedLevel level, SharedSamples samples,
    SharedRate sample_rate) {
  return open_stream(backend, device, std::move(level), std::move(samples), std::move(sample_rate));
}

std::expected<std::unique_ptr<CaptureStream>, std::string> open_mic_capture_stream(
    const std::optional<std::string>& device, SharedLevel level, SharedSamples samples, SharedRate sample_rate) {
  return open_mic_capture_stream(*default_capture_backend(), device, std::move(level), std::move(samples),
                                 std::move(sample_rate));
}

std::expected<std::string, std::string> encode_wav(std::span<const float> samples, std::uint32_t rate) {
  MemoryFile mem;
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &mem);
  if (!f) return std::unexpected(std::string("WAV writer error: ") + sf_strerror(nullptr));
  std::vector<short> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    // NaN is replaced first, as clamp would let it through to an undefined cast. 0.5 becomes
    // 16383, 2.0 is cut to 32767 and -1.0 becomes -32767.
    float v = std::isnan(x) ? 0.0f : x * 32767.0f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    pcm[i] = static_cast<short>(v);
  }
  // An empty clip skips the write and yields a header without samples. A short count is an error.
  if (!pcm.empty() &&
      sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size())) != static_cast<sf_count_t>(pcm.size())) {
    // The text must be taken while f is still open.
    std::string e = sf_strerror(f);
    sf_close(f);
    return std::unexpected("WAV write error: " + e);
  }
  // Closing completes the header, so the bytes are taken only after it succeeded.
  if (int rc = sf_close(f); rc != 0) return std::unexpected(std::string("WAV finalize error: ") + sf_error_number(rc));
  return std::move(mem.bytes);
}

}  // namespace voxlane::audio
