#pragma once
// The live encoder of one recording: device-rate mono samples are filtered, resampled to 16 kHz,
// judged for speech and encoded as 20 ms Opus packets into an Ogg file while the user speaks.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/vad.h"

namespace voxlane::audio {

// The recorder's answer to a stop.
struct RecordingResult {
  std::optional<std::filesystem::path> ogg_path;  // the temporary Ogg Opus file; its holder deletes it
  double duration_secs = 0.0;                     // device audio taken in
  bool has_speech = false;                        // speech found, or detection could not run
};

// A lock that guards nothing, with a condition variable: the worker wakes the encoder with it.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
};

// What the recorder worker shares with one encoder run.
struct EncoderLink {
  std::shared_ptr<SampleBuffer> buffer;
  std::uint32_t device_rate = 48000;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<Wake> wake;
  std::shared_ptr<std::atomic<std::uint64_t>> encoded_samples;
};

// Where recordings go: $XDG_RUNTIME_DIR when set, else the system's temporary folder.
std::filesystem::path recording_temp_dir();

class LiveEncoder {
 public:
  // Creates the file "voxlane_rec_{pid}_{ms}.ogg" in `dir` (exclusively, mode 0600, never through
  // a link) and writes the two header pages.
  static std::expected<std::unique_ptr<LiveEncoder>, std::string> open(std::uint32_t device_rate,
                                                                       const std::filesystem::path& dir,
                                                                       VadModelSource& vad);
  // Deletes the file unless finish() succeeded.
  ~LiveEncoder();
  LiveEncoder(const LiveEncoder&) = delete;
  LiveEncoder& operator=(const LiveEncoder&) = delete;

  // One pass's chunk (filtered in place): resample, detect, encode every complete frame.
  std::expected<void, std::string> feed(std::span<float> chunk);
  // 16 kHz samples produced so far, those still waiting to fill a frame included.
  std::uint64_t total_produced() const { return total_produced_; }
  std::uint16_t pre_skip() const { return pre_skip_; }
  // Pads and encodes the rest, ends the stream, closes the file.
  std::expected<RecordingResult, std::string> finish();

  struct Impl;

 private:
  explicit LiveEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint64_t total_produced_ = 0;
  std::uint16_t pre_skip_ = 312;
};

// The body of the thread "opus-encoder": passes at most 10 ms apart until the stop flag is seen.
std::expected<RecordingResult, std::string> run_live_encoder(const EncoderLink& link, const std::filesystem::path& dir,
                                                             VadModelSource& vad);

}  // namespace voxlane::audio
