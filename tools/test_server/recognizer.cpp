/*
 * Turns an Ogg Opus recording held in memory into text, or measures its length. For text it is
 * decoded to 48 kHz mono, reduced to 16 kHz and given as one utterance to a pocketsphinx decoder
 * that is built on first use and shared by later calls. Decoding runs before the decoder's mutex
 * is taken, so concurrent calls queue only for the recognition itself.
 */
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <opusfile.h>
#include <pocketsphinx.h>

#include "test_server/test_server.h"

namespace voxlane::testserver {
namespace {

// 48 kHz mono 16-bit samples of an Ogg Opus file.
std::vector<int16_t> decode_ogg_opus(const std::string& ogg) {
  int err = 0;
  OggOpusFile* f = op_open_memory(reinterpret_cast<const unsigned char*>(ogg.data()), ogg.size(), &err);
  if (!f) throw std::runtime_error("not an Ogg Opus file (opusfile error " + std::to_string(err) + ")");
  std::vector<int16_t> pcm;
  // Room for 120 ms, the longest Opus packet, in stereo: 48 x 120 x 2 = 11520 values.
  std::vector<opus_int16> buf(11520);
  for (;;) {
    const int n = op_read(f, buf.data(), static_cast<int>(buf.size()), nullptr);
    // A gap in the stream is skipped, not fatal. OP_HOLE is itself negative, so this test must
    // come before the general error test.
    if (n == OP_HOLE) continue;
    if (n < 0) {
      op_free(f);
      throw std::runtime_error("Ogg Opus decoding failed (opusfile error " + std::to_string(n) + ")");
    }
    if (n == 0) break;
    // op_read gives interleaved samples of the current link's channel count.
    const int ch = op_channel_count(f, -1);
    // `n` counts samples per channel, hence the index i * ch + c. The sum is an int because two
    // channels at 30000 and 20000 exceed 16 bits before the division gives 25000.
    for (int i = 0; i < n; ++i) {
      int sum = 0;
      for (int c = 0; c < ch; ++c) sum += buf[static_cast<size_t>(i * ch + c)];
      pcm.push_back(static_cast<int16_t>(sum / ch));
    }
  }
  op_free(f);
  return pcm;
}

// 48 kHz to 16 kHz: a short low-pass (moving average over 3 samples) and every third sample.
std::vector<int16_t> to_16k(const std::vector<int16_t>& in) {
  std::vector<int16_t> out;
  out.reserve(in.size() / 3 + 1);
  // One or two samples left at the end are dropped: 7 in, 2 out. Writing i + 2 on the left avoids
  // an unsigned wrap when the input is empty.
  for (size_t i = 0; i + 2 < in.size(); i += 3)
    out.push_back(static_cast<int16_t>((in[i] + in[i + 1] + in[i + 2]) / 3));
  return out;
}

struct Decoder {
  std::mutex mu;
  ps_decoder_t* ps = nullptr;
};

Decoder& decoder() {
  // The static is initialised once even under concurrent first calls. If that fails, `ps` stays
  // null for the life of the process and every recognition throws.
  static Decoder* d = [] {
    auto* dd = new Decoder();
    cmd_ln_t* cfg = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", VOXLANE_PS_MODELDIR "/en-us/en-us", "-lm",
                                VOXLANE_PS_MODELDIR "/en-us/en-us.lm.bin", "-dict",
                                VOXLANE_PS_MODELDIR "/en-us/cmudict-en-us.dict", "-logfn", "/dev/null", nullptr);
    if (cfg) dd->ps = ps_init(cfg);
    return dd;
  }();
  return *d;
}

}  // namespace

std::string recognize_ogg_opus(const std::string& ogg) {
  const auto pcm = to_16k(decode_ogg_opus(ogg));
  auto& d = decoder();
  std::lock_guard lk(d.mu);
  if (!d.ps) throw std::runtime_error("pocketsphinx could not be initialised");
  ps_start_utt(d.ps);
  ps_process_raw(d.ps, pcm.data(), pcm.size(), FALSE, TRUE);
  ps_end_utt(d.ps);
  int32 score = 0;
  const char* hyp = ps_get_hyp(d.ps, &score);
  // The text belongs to the decoder, so it is copied while the lock is still held; no hypothesis
  // gives an empty string.
  return hyp ? std::string(hyp) : std::string();
}

}  // namespace voxlane::testserver

namespace voxlane::testserver {
double ogg_opus_seconds(const std::string& ogg) {
  int err = 0;
  OggOpusFile* f = op_open_memory(reinterpret_cast<const unsigned char*>(ogg.data()), ogg.size(), &err);
  if (!f) throw std::runtime_error("not an Ogg Opus file (opusfile error " + std::to_string(err) + ")");
  const ogg_int64_t total = op_pcm_total(f, -1);
  op_free(f);
  // Opusfile counts at 48 kHz whatever the input rate was, so 96000 samples are 2 seconds. A
  // negative total is an error code and counts as no length.
  return total < 0 ? 0.0 : static_cast<double>(total) / 48000.0;
}
}  // namespace voxlane::testserver
