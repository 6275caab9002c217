// The live Opus-in-Ogg encoder: the page plan, the headers, what opusinfo and libopusfile make
// of the file, counters and failures.
#include <gtest/gtest.h>
#include <opus/opusfile.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>

#include "audio/encoder.h"
#include "fakes.h"
#include "support/temp_dir.h"

using namespace voxlane::audio;
using voxlane::audio::testing::FakeVadSource;

namespace {

// One parsed Ogg page. PagePlan writes its expected pages with the same type; the serial there is
// only a filler, as it is checked separately against 0.
struct Page {
  int flags;
  std::int64_t granule;
  int packets;  // packets that end on this page
  std::uint32_t serial;
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Walks the file page by page: a 27-byte header, a table of nseg lacing values, then a body as
// long as their sum. When packets is given, it receives the bytes of each finished packet, the two
// header packets first. Failures are only EXPECTed, because a gtest ASSERT cannot be used in a
// function that returns a value.
std::vector<Page> parse_pages(const std::string& b, std::vector<std::string>* packets = nullptr) {
  std::vector<Page> pages;
  // Kept across pages, because a packet may run on into the next page; it then counts for the page
  // where it ends.
  std::string partial;
  std::size_t pos = 0;
  while (pos < b.size()) {
    EXPECT_EQ(b.compare(pos, 4, "OggS"), 0);
    const auto u8 = [&](std::size_t o) { return static_cast<unsigned char>(b[pos + o]); };
    Page p{u8(5), 0, 0, 0};
    // Granule and serial are little-endian, so the bytes are taken from the highest down: F8 04 in
    // the file gives 0x04F8, which is 1272.
    for (int i = 7; i >= 0; --i) p.granule = (p.granule << 8) | u8(6 + i);
    for (int i = 3; i >= 0; --i) p.serial = (p.serial << 8) | u8(14 + i);
    const int nseg = u8(26);
    std::size_t body = pos + 27 + nseg;
    for (int s = 0; s < nseg; ++s) {
      const int lace = u8(27 + s);
      partial.append(b, body, lace);
      body += lace;
      // A lacing value of 255 means the packet goes on, and a smaller one ends it: 300 bytes are
      // laced as 255, 45, and exactly 255 bytes as 255, 0.
      if (lace < 255) {
        ++p.packets;
        if (packets) packets->push_back(partial);
        partial.clear();
      }
    }
    pages.push_back(p);
    pos = body;
  }
  return pages;
}

std::vector<float> sine(double freq, double rate, std::size_t n, double amp = 0.4) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  return v;
}

class EncoderTest : public ::testing::Test {
 protected:
  // Encodes `samples` at `rate`, fed in chunks of `chunk`.
  RecordingResult encode(const std::vector<float>& samples, std::uint32_t rate, std::size_t chunk = 160) {
    auto enc = LiveEncoder::open(rate, dir_, vad_);
    EXPECT_TRUE(enc) << enc.error();
    for (std::size_t off = 0; off < samples.size(); off += chunk) {
      std::vector<float> c(samples.begin() + off, samples.begin() + std::min(samples.size(), off + chunk));
      EXPECT_TRUE((*enc)->feed(c));
    }
    auto r = (*enc)->finish();
    EXPECT_TRUE(r) << r.error();
    return *r;
  }

  voxlane::testing::TempDir tmp_{"enc"};
  const std::filesystem::path dir_ = tmp_.path();
  FakeVadSource vad_;
};

}  // namespace

TEST_F(EncoderTest, PagePlan) {
  constexpr int BOS = 2, EOS = 4;
  // A frame is 20 ms: 320 samples at 16 kHz, or 960 granule units at 48 kHz, counted on from the
  // pre-skip of 312. 321 samples need a second frame, so the last granule is 312 + 1920. Where
  // there is audio, the first page holds one packet; 96000 samples make 300 packets, split 1 + 255
  // + 44, as a page has at most 255 lacing values. No samples means no audio page, and so no page
  // with EOS.
  struct Case {
    std::size_t samples;
    std::vector<Page> audio_pages;  // after the two header pages
  } cases[] = {
      {0, {}},
      {320, {{EOS, 312 + 960, 1, 0}}},
      {321, {{0, 312 + 960, 1, 0}, {EOS, 312 + 1920, 1, 0}}},
      {16000, {{0, 1272, 1, 0}, {EOS, 48312, 49, 0}}},
      {96000, {{0, 1272, 1, 0}, {0, 312 + 256 * 960, 255, 0}, {EOS, 312 + 300 * 960, 44, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto r = encode(sine(440, 16000, c.samples), 16000);
    ASSERT_TRUE(r.ogg_path);
    std::vector<std::string> packets;
    auto pages = parse_pages(read_all(*r.ogg_path), &packets);
    ASSERT_EQ(pages.size(), 2 + c.audio_pages.size());
    EXPECT_EQ(pages[0].flags, BOS);
    EXPECT_EQ(pages[0].granule, 0);
    EXPECT_EQ(pages[0].packets, 1);
    EXPECT_EQ(pages[1].flags, 0);
    EXPECT_EQ(pages[1].granule, 0);
    EXPECT_EQ(pages[1].packets, 1);
    for (std::size_t i = 0; i < c.audio_pages.size(); ++i) {
      EXPECT_EQ(pages[2 + i].flags, c.audio_pages[i].flags) << i;
      EXPECT_EQ(pages[2 + i].granule, c.audio_pages[i].granule) << i;
      EXPECT_EQ(pages[2 + i].packets, c.audio_pages[i].packets) << i;
    }
    for (const auto& p : pages) EXPECT_EQ(p.serial, 0u);
    // The duration counts the samples fed, not whole frames: 321 samples give 0.0200625 s, though
    // their two packets span 0.04 s.
    EXPECT_DOUBLE_EQ(r.duration_secs, c.samples / 16000.0);
    EXPECT_FALSE(r.has_speech);
    std::filesystem::remove(*r.ogg_path);
  }
}

TEST_F(EncoderTest, HeadersAndFileMode) {
  auto r = encode(sine(440, 16000, 640), 16000);
  std::vector<std::string> packets;
  parse_pages(read_all(*r.ogg_path), &packets);
  ASSERT_GE(packets.size(), 2u);
  // Version 1, one channel, pre-skip 0x0138 = 312, input rate 0x3e80 = 16000, no gain, mapping
  // family 0, with numbers little-endian. The explicit length keeps the zero bytes, at which a
  // plain C string would end.
  const std::string head("OpusHead\x01\x01\x38\x01\x80\x3e\x00\x00\x00\x00\x00", 19);
  EXPECT_EQ(packets[0], head);
  // Vendor length 7, the vendor string, then a comment count of zero: 8 + 4 + 7 + 4 = 23 bytes.
  EXPECT_EQ(packets[1], std::string("OpusTags\x07\0\0\0voxlane\0\0\0\0", 23));
  struct stat st {};
  ASSERT_EQ(::stat(r.ogg_path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.ogg_path->parent_path(), dir_);
  EXPECT_TRUE(r.ogg_path->filename().string().starts_with("voxlane_rec_" + std::to_string(::getpid()) + "_"));
}

TEST_F(EncoderTest, OpusinfoAcceptsTheFile) {
  auto r = encode(sine(440, 16000, 16000 * 3), 16000);
  const std::string cmd = "opusinfo '" + r.ogg_path->string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("Pre-skip: 312"), std::string::npos) << out;
  EXPECT_NE(out.find("Encoded with voxlane"), std::string::npos) << out;
  // The first page's granule counts the pre-skip once more, so playback is 3 s less 312 samples.
  EXPECT_NE(out.find("Playback length: 0m:02.993s"), std::string::npos) << out;
  EXPECT_NE(out.find("Packet duration:   20.0ms (max),   20.0ms (avg),   20.0ms (min)"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

TEST_F(EncoderTest, DecodesBackTo440HzAtTheExpectedLength) {
  // 48 kHz device audio through the filter and resampler: one second gives 50 frames.
  auto r = encode(sine(440, 48000, 48000), 48000, 480);
  EXPECT_DOUBLE_EQ(r.duration_secs, 1.0);
  int err = 0;
  OggOpusFile* of = op_open_file(r.ogg_path->c_str(), &err);
  ASSERT_TRUE(of) << err;
  // The stream starts at granule pre_skip (the first page's 1272 less its 960), and the decoder
  // drops the pre-skip after that: 48000 - 312 samples at 48 kHz.
  EXPECT_EQ(op_pcm_total(of, -1), 48000 - 312);
  std::vector<float> pcm;
  float buf[5760];
  // n counts samples per channel, which is the whole block for mono. Zero at the end and a
  // negative error both leave the loop; the size check below catches a stream cut short.
  for (int n; (n = op_read_float(of, buf, 5760, nullptr)) > 0;) pcm.insert(pcm.end(), buf, buf + n);
  op_free(of);
  ASSERT_EQ(pcm.size(), 48000u - 312);
  // Zero crossings over the middle half second.
  int crossings = 0;
  // A sine crosses zero twice per cycle, so 440 Hz over these 24000 samples (0.5 s) gives about
  // 440 crossings, and 440 / 2 / 0.5 = 440. The allowance of 4 Hz is thus 4 crossings.
  for (std::size_t i = 12000; i < 36000; ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
  EXPECT_NEAR(crossings / 2.0 / 0.5, 440.0, 4.0);
}

TEST_F(EncoderTest, CountsProducedSamplesPerChunk) {
  auto enc = LiveEncoder::open(48000, dir_, vad_);
  ASSERT_TRUE(enc);
  auto chunk = sine(440, 48000, 480);
  for (int i = 1; i <= 5; ++i) {
    auto c = chunk;
    ASSERT_TRUE((*enc)->feed(c));
    // The count is in 16 kHz samples after resampling: each 480 fed at 48 kHz adds 160, with none
    // held back between chunks.
    EXPECT_EQ((*enc)->total_produced(), 160u * i);
  }
  auto r = (*enc)->finish();
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->duration_secs, 2400 / 48000.0);
}

TEST_F(EncoderTest, SpeechVerdictComesFromTheDetector) {
  vad_.model.answer = [](auto, auto) { return VadRawOutput{{0.9f}, {}}; };
  EXPECT_TRUE(encode(sine(440, 16000, 1024), 16000).has_speech);
  vad_.load_error = "no model";  // fails open
  EXPECT_TRUE(encode(sine(440, 16000, 1024), 16000).has_speech);
}

TEST_F(EncoderTest, FileThatCannotBeCreatedLeavesNothing) {
  auto enc = LiveEncoder::open(16000, dir_ / "missing", vad_);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error(), "OGG temp file create error: No such file or directory");
  // The missing folder is not created either, since it would show up here as an entry.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Names already taken (an earlier start in the same millisecond, or another user's file in a shared
// temporary folder) do not fail the recording: the next name has a random suffix.
TEST_F(EncoderTest, TakenNamesGetARandomSuffix) {
  const std::string prefix = "voxlane_rec_" + std::to_string(::getpid()) + "_";
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Takes each millisecond name for the next two seconds, so an open within that time finds its
  // first choice in use.
  for (auto ms = now; ms < now + 2000; ++ms) std::ofstream(dir_ / (prefix + std::to_string(ms) + ".ogg"));
  // Keeps the encoders alive until the files are counted: an unfinished one deletes its file when
  // destroyed, which would lower the total.
  std::vector<std::unique_ptr<LiveEncoder>> open;
  for (int i = 0; i < 20; ++i) {
    auto enc = LiveEncoder::open(16000, dir_, vad_);
    ASSERT_TRUE(enc) << enc.error();
    open.push_back(std::move(*enc));
  }
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    ASSERT_TRUE(e.path().filename().string().starts_with(prefix)) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 2000u + 20u);  // each encoder has a file of its own
}

TEST_F(EncoderTest, UnfinishedRunDeletesItsFile) {
  {
    auto enc = LiveEncoder::open(16000, dir_, vad_);
    ASSERT_TRUE(enc);
    auto c = sine(440, 16000, 1000);
    ASSERT_TRUE((*enc)->feed(c));
    // Shows that the file existed during the run, so the empty folder after the block is due to
    // the encoder's destruction.
    EXPECT_FALSE(std::filesystem::is_empty(dir_));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(EncoderTest, LiveRunTakesEverythingCollectedBeforeTheStop) {
  EncoderLink link{std::make_shared<SampleBuffer>(), 48000, std::make_shared<std::atomic<bool>>(false),
                   std::make_shared<Wake>(), std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::expected<RecordingResult, std::string> result;
  std::thread t([&] { result = run_live_encoder(link, dir_, vad_); });
  auto block = sine(440, 48000, 480);
  for (int i = 0; i < 20; ++i) {
    {
      std::lock_guard lk(link.buffer->mu);
      link.buffer->samples.insert(link.buffer->samples.end(), block.begin(), block.end());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard lk(link.buffer->mu);  // arrives just before the stop
    link.buffer->samples.insert(link.buffer->samples.end(), block.begin(), block.end());
  }
  // The flag is set before the wake-up, so that a woken encoder finds it. All 21 blocks must be in
  // the result: 21 * 480 / 48000 = 0.21 s, and 21 * 160 = 3360 samples at 16 kHz.
  link.stop_flag->store(true);
  link.wake->cv.notify_one();
  t.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_DOUBLE_EQ(result->duration_secs, 21 * 480 / 48000.0);
  EXPECT_EQ(link.encoded_samples->load(), 21u * 160);
  std::filesystem::remove(*result->ogg_path);
}
