/*
 * Turns mono samples into an Ogg Opus file while they arrive. The polling loop empties the shared
 * sample buffer on each pass, and feed sends that chunk through the filter, the resampler, the
 * speech detector and the Opus encoder in turn. The newest packet is held back, because only
 * finish knows which one is last and has to end the stream. The calls go open, any number of
 * feeds, then one finish; unless finish succeeds, the file is deleted with the encoder.
 */
#include "audio/encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include "audio/recording_files.h"
#include "audio/resampler.h"
#include "common/crash_gate.h"
#include "common/files.h"
#include "common/test_hooks.h"

namespace voxlane::audio {
namespace {

constexpr int kFrame = 320;                   // 20 ms at 16 kHz
constexpr std::uint64_t kFrameGranule = 960;  // the same 20 ms at 48 kHz
constexpr int kMaxPacket = 4000;
// Large enough that libogg cuts a page only at 255 lacing values or when asked to flush.
constexpr int kPageFill = INT_MAX;

// Normal lets packets gather on a page, the other two flush it, and EndOfStream also marks the
// packet as the stream's last.
enum class PacketEnd { Normal, EndOfPage, EndOfStream };

using files::sys_error;

// Lowest byte first: 16000 (0x3E80) in 4 bytes becomes 80 3E 00 00.
void put_le(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::vector<unsigned char> opus_head(std::uint16_t pre_skip) {
  std::vector<unsigned char> p{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  put_le(p, pre_skip, 2);
  put_le(p, 16000, 4);
  put_le(p, 0, 2);
  p.push_back(0);
  return p;
}

std::vector<unsigned char> opus_tags() {
  std::vector<unsigned char> p{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le(p, 7, 4);
  for (char c : std::string("voxlane")) p.push_back(static_cast<unsigned char>(c));
  put_le(p, 0, 4);
  return p;
}

// An Ogg packet writer for one logical stream (serial 0) over a buffered file.
class OggWriter {
 public:
  explicit OggWriter(FILE* f) : file_(f) { ogg_stream_init(&os_, 0); }
  ~OggWriter() { ogg_stream_clear(&os_); }

  // The error is the system's text.
  std::expected<void, std::string> write(std::span<const unsigned char> bytes, PacketEnd end, std::uint64_t granule) {
    ogg_packet op{};
    // libogg copies the bytes while taking the packet in, so the cast writes nothing and the
    // caller may reuse its buffer afterwards.
    op.packet = const_cast<unsigned char*>(bytes.data());
    op.bytes = static_cast<long>(bytes.size());
    // The first packet opens the stream, so the head must be written before anything else.
    op.b_o_s = packetno_ == 0;
    op.e_o_s = end == PacketEnd::EndOfStream;
    op.granulepos = static_cast<ogg_int64_t>(granule);
    op.packetno = packetno_++;
    if (ogg_stream_packetin(&os_, &op) != 0) return std::unexpected(std::string("Ogg stream error"));
    ogg_page page;
    // One packet can complete several pages or none. A packet under 255 bytes takes one lacing
    // value, so a Normal page gathers 255 such packets, 5.1 s of audio.
    for (;;) {
      const int got = end == PacketEnd::Normal ? ogg_stream_pageout_fill(&os_, &page, kPageFill)
                                               : ogg_stream_flush_fill(&os_, &page, kPageFill);
      if (got == 0) break;
      if (std::fwrite(page.header, 1, page.header_len, file_) != static_cast<std::size_t>(page.header_len) ||
          std::fwrite(page.body, 1, page.body_len, file_) != static_cast<std::size_t>(page.body_len))
        return std::unexpected(sys_error(errno));
    }
    return {};
  }

 private:
  FILE* file_;
  ogg_stream_state os_;
  ogg_int64_t packetno_ = 0;
};

std::string opus_error(const char* call, int code) { return fmt::format("{}: {}", call, opus_strerror(code)); }

}  // namespace

std::filesystem::path recording_temp_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return xdg;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

struct LiveEncoder::Impl {
  std::filesystem::path path;
  OpusEncoder* opus = nullptr;
  FILE* file = nullptr;
  std::unique_ptr<OggWriter> ogg;
  std::optional<AntiAliasFilter> filter;
  LinearResampler resampler;
  VadStream vad;
  std::vector<float> detector;
  // 16 kHz samples not yet encoded; between successful feeds fewer than 320 remain.
  std::vector<std::int16_t> frames;
  std::vector<unsigned char> packet;
  std::vector<unsigned char> pending;
  bool has_pending = false;
  bool first_audio_written = false;
  bool finished = false;
  // In 48 kHz samples; 312 is 6.5 ms and stays when the encoder's lookahead can't be read.
  std::uint16_t pre_skip = 312;
  std::uint64_t last_granule = 0;
  std::uint64_t samples_in_packets = 0;

  Impl(std::uint32_t rate, VadModelSource& src)
      : filter(make_anti_alias_filter(rate)), resampler(rate), vad(src), packet(kMaxPacket) {
    detector.reserve(4096);
    frames.reserve(640);
  }

  ~Impl() {
    ogg.reset();
    if (file) std::fclose(file);
    if (opus) opus_encoder_destroy(opus);
    // The path is set only after the exclusive create succeeded, so a failed open can't delete a
    // file that another process owns.
    if (!finished && !path.empty()) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }

  std::expected<void, std::string> hand_pending(PacketEnd end, std::uint64_t granule) {
    auto w = ogg->write(pending, end, granule);
    if (!w) return std::unexpected("OGG write error: " + w.error());
    first_audio_written = true;
    return {};
  }

  // Encodes one 320-sample frame; the previous packet goes to the writer first.
  std::expected<void, std::string> encode_frame(const std::int16_t* pcm) {
    const int n = opus_encode(opus, pcm, kFrame, packet.data(), kMaxPacket);
    if (n < 0) return std::unexpected("Opus encode error: " + opus_error("opus_encode", n));
    // With a pre-skip of 312, the first frame writes nothing, the second writes packet one at
    // position 1272 and the third writes packet two at 2232.
    if (has_pending) {
      last_granule += kFrameGranule;
      auto w = hand_pending(first_audio_written ? PacketEnd::Normal : PacketEnd::EndOfPage, last_granule);
      if (!w) return w;
    }
    pending.assign(packet.begin(), packet.begin() + n);
    has_pending = true;
    samples_in_packets += kFrame;
    return {};
  }
};

LiveEncoder::LiveEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { pre_skip_ = impl_->pre_skip; }
LiveEncoder::~LiveEncoder() = default;

// An early return destroys impl, which releases whatever was set up so far and removes a file
// already created.
std::expected<std::unique_ptr<LiveEncoder>, std::string> LiveEncoder::open(std::uint32_t device_rate,
                                                                           const std::filesystem::path& dir,
                                                                           VadModelSource& vad) {
  auto impl = std::make_unique<Impl>(device_rate, vad);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string stem = fmt::format("voxlane_rec_{}_{}", ::getpid(), ms < 0 ? 0 : ms);

  int err = OPUS_OK;
  impl->opus = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || !impl->opus) {
    impl->opus = nullptr;
    return std::unexpected("Opus encoder error: " + opus_error("opus_encoder_create", err));
  }
  if (int e = opus_encoder_ctl(impl->opus, OPUS_SET_BITRATE(24000)); e != OPUS_OK)
    return std::unexpected("Opus bitrate error: " + opus_error("opus_encoder_ctl(OPUS_SET_BITRATE)", e));
  // The lookahead counts 16 kHz samples and the pre-skip 48 kHz ones, so 104 gives 312. The header
  // field has 16 bits, hence the bound.
  opus_int32 lookahead = 0;
  if (opus_encoder_ctl(impl->opus, OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK && lookahead >= 0 &&
      lookahead * 3 <= 65535)
    impl->pre_skip = static_cast<std::uint16_t>(lookahead * 3);

  // Two starts within one millisecond, or a name someone else created first in a shared temporary
  // folder: the next tries add a random suffix, which no one can guess in advance.
  std::filesystem::path path = dir / (stem + ".ogg");
  remember_recording_folder(dir);  // before the file exists: a crash from here on still removes it
  // Once the program is ending (a crash path or a clean end has begun, either of which removes the
  // recordings), no new one.
  test_hooks::hold_if_armed(test_hooks::Hold::recording_file);
  const crash_gate::Pass pass;
  if (!pass) return std::unexpected(std::string("OGG temp file create error: the program is ending"));
  int fd = -1;
  std::random_device rd;
  // At most 17 tries: the plain name, then 16 with a suffix. Only a name already taken leads to
  // another try; other errors end the loop at once.
  for (int attempt = 0;; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST || attempt == 16) break;
    path = dir / fmt::format("{}_{:08x}.ogg", stem, rd());
  }
  if (fd < 0) return std::unexpected("OGG temp file create error: " + sys_error(errno));
  // Set before fdopen, so that the destructor removes the file if any later step fails.
  impl->path = path;
  impl->file = ::fdopen(fd, "wb");
  if (!impl->file) {
    const int e = errno;
    ::close(fd);
    return std::unexpected("OGG temp file create error: " + sys_error(e));
  }
  std::setvbuf(impl->file, nullptr, _IOFBF, 8192);
  impl->ogg = std::make_unique<OggWriter>(impl->file);
  // Each header gets a page of its own at position 0. The pre-skip has to be final by now, since
  // it is stored in the head.
  if (auto w = impl->ogg->write(opus_head(impl->pre_skip), PacketEnd::EndOfPage, 0); !w)
    return std::unexpected("OGG head error: " + w.error());
  if (auto w = impl->ogg->write(opus_tags(), PacketEnd::EndOfPage, 0); !w)
    return std::unexpected("OGG tags error: " + w.error());
  impl->last_granule = impl->pre_skip;
  return std::unique_ptr<LiveEncoder>(new LiveEncoder(std::move(impl)));
}

// An error ends the recording: the frames already encoded are not erased then, and another feed
// would encode them twice.
std::expected<void, std::string> LiveEncoder::feed(std::span<float> chunk) {
  Impl& s = *impl_;
  if (chunk.empty()) return {};
  if (s.filter) s.filter->process(chunk);
  s.resampler.resample(chunk, s.detector, s.frames);
  s.vad.push_samples(s.detector);
  total_produced_ += s.detector.size();
  s.detector.clear();
  std::size_t used = 0;
  // 800 waiting samples give two frames, and the other 160 wait for the next chunk.
  while (s.frames.size() - used >= static_cast<std::size_t>(kFrame)) {
    auto e = s.encode_frame(s.frames.data() + used);
    used += kFrame;
    if (!e) return e;
  }
  s.frames.erase(s.frames.begin(), s.frames.begin() + static_cast<std::ptrdiff_t>(used));
  return {};
}

std::expected<RecordingResult, std::string> LiveEncoder::finish() {
  Impl& s = *impl_;
  if (!s.frames.empty()) {
    // Zeros fill up the last frame: 160 waiting samples are followed by 160 of silence.
    std::vector<std::int16_t> last(kFrame, 0);
    std::copy(s.frames.begin(), s.frames.end(), last.begin());
    s.frames.clear();
    if (auto e = s.encode_frame(last.data()); !e) return std::unexpected(e.error());
  }
  if (s.has_pending) {
    // The same position the running count would reach: three packets end at 312 + 3 x 960 = 3192.
    if (auto w = s.hand_pending(PacketEnd::EndOfStream, s.pre_skip + 3 * s.samples_in_packets); !w)
      return std::unexpected(w.error());
    s.has_pending = false;
  }
  s.ogg.reset();
  // Buffered bytes may fail to reach the file only here, so both results count. errno is saved
  // after each call, since the next one can change it.
  const bool flushed = std::fflush(s.file) == 0;
  const int flush_err = errno;
  const bool closed = std::fclose(s.file) == 0;
  const int close_err = errno;
  // fclose releases the stream even when it fails; the destructor must not close it again.
  s.file = nullptr;
  if (!flushed || !closed) return std::unexpected("OGG flush error: " + sys_error(flushed ? close_err : flush_err));
  s.finished = true;
  RecordingResult r;
  r.ogg_path = s.path;
  // Device samples, not packets, so the padding adds nothing: 144000 at 48000 Hz is 3.0 s.
  r.duration_secs = static_cast<double>(s.resampler.consumed()) / static_cast<double>(s.resampler.device_rate());
  r.has_speech = s.vad.has_speech();
  return r;
}

std::expected<RecordingResult, std::string> run_live_encoder(const EncoderLink& link, const std::filesystem::path& dir,
                                                             VadModelSource& vad) {
  auto enc = LiveEncoder::open(link.device_rate, dir, vad);
  if (!enc) return std::unexpected(enc.error());
  std::vector<float> chunk;
  for (;;) {
    // Read before the buffer is emptied: samples stored before the stop was signalled are then
    // still taken in this last pass. Read afterwards, it could leave some behind.
    const bool stop = link.stop_flag->load();
    chunk.clear();
    {
      std::lock_guard lk(link.buffer->mu);
      chunk.swap(link.buffer->samples);
    }
    if (!chunk.empty()) {
      if (auto e = (*enc)->feed(chunk); !e) return std::unexpected(e.error());
      link.encoded_samples->store((*enc)->total_produced());
    }
    if (stop) break;
    std::unique_lock lk(link.wake->mu);
    // The predicate catches a stop set before the wait; without one, the next pass starts after 10
    // ms.
    link.wake->cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return link.stop_flag->load(); });
  }
  return (*enc)->finish();
}

}  // namespace voxlane::audio
