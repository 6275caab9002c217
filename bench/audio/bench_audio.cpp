// The live encoder path (filter, resampler, voice detection with the real model, Opus, Ogg) over
// 60 s of 48 kHz speech on one core: real-time factor, CPU time per second of audio, the time
// from stop to a closed file, and peak memory. Our own share is what is left of the path's CPU time
// once libopus alone (same settings, same frames) and the voice detection alone are taken away: an
// upper bound, as the libraries run slower interleaved with each other than alone (caches).
#include <sched.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <opus.h>

#include "audio/encoder.h"
#include "audio/resampler.h"
#include "audio/vad.h"
#include "audio/ort_runtime.h"

using namespace voxlane::audio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kSeconds = 60;

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// 60 s of flite speech (voice slt, 16 kHz), upsampled to 48 kHz.
std::vector<float> speech_48k(const fs::path& tmp) {
  const auto wav = tmp / "bench-speech.wav";
  const std::string cmd =
      "flite -voice slt -t 'The quarterly report is due on Friday. Please send me the figures "
      "for the northern region, and remember to include the travel costs from last month.' -o '" +
      wav.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (!f || info.channels != 1) return {};
  std::vector<float> s(static_cast<std::size_t>(info.frames));
  sf_readf_float(f, s.data(), info.frames);
  sf_close(f);
  fs::remove(wav);
  const std::size_t factor = kRate / static_cast<std::size_t>(info.samplerate);
  std::vector<float> out;
  out.reserve(kRate * kSeconds);
  while (out.size() < kRate * kSeconds)
    for (std::size_t i = 0; i + 1 < s.size() && out.size() < kRate * kSeconds; ++i)
      for (std::size_t k = 0; k < factor; ++k) out.push_back(s[i] + (s[i + 1] - s[i]) * k / factor);
  return out;
}

struct Figures {
  double wall_s, cpu_s;
  bool has_speech;
};

// Feeds 10 ms chunks as the encoder thread takes them, without waiting between passes.
Figures encode_all(const std::vector<float>& audio, const fs::path& dir, VadModelSource& vad) {
  auto enc = LiveEncoder::open(kRate, dir, vad);
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().c_str());
    std::exit(1);
  }
  std::vector<float> chunk;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_s();
  for (std::size_t off = 0; off < audio.size(); off += 480) {
    chunk.assign(audio.begin() + off, audio.begin() + std::min(audio.size(), off + 480));
    if (!(*enc)->feed(chunk)) std::exit(1);
  }
  auto r = (*enc)->finish();
  const double cpu = thread_cpu_s() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) std::exit(1);
  fs::remove(*r->ogg_path);
  return {wall, cpu, r->has_speech};
}

// CPU seconds of libopus alone and of the voice detection alone over the 16 kHz form of `audio`.
std::pair<double, double> library_cpu_s(const std::vector<float>& audio, VadModelSource& vad) {
  std::vector<float> copy(audio), f32;
  std::vector<std::int16_t> i16;
  if (auto filter = make_anti_alias_filter(kRate)) filter->process(copy);
  LinearResampler resampler(kRate);
  resampler.resample(copy, f32, i16);

  int err = 0;
  OpusEncoder* opus = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(opus, OPUS_SET_BITRATE(24000));
  std::vector<unsigned char> packet(4000);
  double c0 = thread_cpu_s();
  for (std::size_t off = 0; off + 320 <= i16.size(); off += 320)
    if (opus_encode(opus, i16.data() + off, 320, packet.data(), static_cast<opus_int32>(packet.size())) < 0)
      std::exit(1);
  const double opus_s = thread_cpu_s() - c0;
  opus_encoder_destroy(opus);

  VadStream stream(vad);
  c0 = thread_cpu_s();
  for (std::size_t off = 0; off < f32.size(); off += 160)
    stream.push_samples(std::span<const float>(f32).subspan(off, std::min<std::size_t>(160, f32.size() - off)));
  return {opus_s, thread_cpu_s() - c0};
}

// Milliseconds from the stop flag to the returned result, with the last 10 ms still buffered.
double stop_to_file_ms(const std::vector<float>& audio, const fs::path& dir, VadModelSource& vad) {
  EncoderLink link{std::make_shared<SampleBuffer>(), kRate, std::make_shared<std::atomic<bool>>(false),
                   std::make_shared<Wake>(), std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::expected<RecordingResult, std::string> result;
  std::thread t([&] { result = run_live_encoder(link, dir, vad); });
  for (std::size_t off = 0; off + 480 <= kRate * 2; off += 480) {
    {
      std::lock_guard lk(link.buffer->mu);
      link.buffer->samples.insert(link.buffer->samples.end(), audio.begin() + off, audio.begin() + off + 480);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lk(link.buffer->mu);
    link.buffer->samples.insert(link.buffer->samples.end(), audio.begin(), audio.begin() + 480);
  }
  const auto t0 = std::chrono::steady_clock::now();
  link.stop_flag->store(true);
  link.wake->cv.notify_one();
  t.join();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (result) fs::remove(*result->ogg_path);
  return ms;
}

}  // namespace

int main() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);  // one core for everything, the model's threads included

  const fs::path tmp = fs::temp_directory_path();
  auto speech = speech_48k(tmp);
  if (speech.empty()) {
    std::fprintf(stderr, "bench_audio: flite could not make speech\n");
    return 1;
  }
  std::mt19937 gen(1);
  std::normal_distribution<float> hiss(0.0f, 0.003f);
  std::vector<float> noise(kRate * kSeconds);
  for (float& x : noise) x = hiss(gen);

  OrtVadSource vad(VOXLANE_BUILD_DIR);
  vad.preload();
  if (!vad.runtime_available()) std::fprintf(stderr, "bench_audio: ONNX Runtime not available, detection off\n");

  struct Run {
    const char* name;
    const std::vector<float>* audio;
  } runs[] = {{"speech (detector decides early)", &speech}, {"low noise (detector judges every window)", &noise}};
  std::printf("encoder path over %zu s of %u Hz mono audio, one core\n", kSeconds, kRate);
  for (const auto& run : runs) {
    encode_all(*run.audio, tmp, vad);  // warm-up
    auto f = encode_all(*run.audio, tmp, vad);
    std::printf("  %-42s real-time factor %7.1fx  CPU %6.2f ms per audio second  has_speech=%s\n", run.name,
                kSeconds / f.wall_s, f.cpu_s * 1000.0 / kSeconds, f.has_speech ? "true" : "false");
    const auto [opus_s, vad_s] = library_cpu_s(*run.audio, vad);
    std::printf("  %-42s libopus %.0f %%, voice detection %.0f %%, our own share at most %.1f %%\n", "",
                100 * opus_s / f.cpu_s, 100 * vad_s / f.cpu_s, 100 * std::max(0.0, f.cpu_s - opus_s - vad_s) / f.cpu_s);
  }
  std::vector<double> stops;
  for (int i = 0; i < 20; ++i) stops.push_back(stop_to_file_ms(noise, tmp, vad));
  std::sort(stops.begin(), stops.end());
  std::printf("  stop to closed file: median %.2f ms, max %.2f ms (20 runs)\n", stops[stops.size() / 2], stops.back());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("  peak memory (max RSS): %.1f MiB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
