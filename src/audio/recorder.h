#pragma once
// The recorder: one thread, "audio-recorder", owns the capture stream (paused and reused between
// recordings) and the per-recording encoder thread "opus-encoder". The core drives it through
// this handle; every request goes through the command queue and carries its own reply slot.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/capture_backend.h"
#include "audio/encoder.h"
#include "audio/vad.h"
#include "common/clock.h"

namespace voxlane::audio {

struct RecorderOptions {
  std::shared_ptr<CaptureBackend> backend;  // default: PulseAudio
  std::shared_ptr<VadModelSource> vad;      // default: ONNX Runtime beside the executable
  std::shared_ptr<Clock> clock;             // waits of start and stop
  std::filesystem::path temp_dir;           // default: recording_temp_dir() at each recording
  bool preload_vad = true;                  // load runtime and model on a thread of their own at creation
};

struct RecorderQueue;

class AudioRecorder {
 public:
  // Starts the thread "audio-recorder"; the only failure is a thread that cannot be started.
  static std::expected<std::shared_ptr<AudioRecorder>, std::string> create(RecorderOptions options = {});
  // Sends Shutdown and waits for the worker, which stops any running encoder and deletes its file.
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Starts a recording on the named device (absent: the system default). Waits at most 5 s;
  // a start that answers later is stopped again and its file deleted.
  std::expected<void, std::string> start(const std::optional<std::string>& device);
  // Stops the recording and hands over its file. A recorder that does not answer within 5 s, or
  // whose thread has ended, is a failure ("Recorder stop timed out", "Recorder thread dead"),
  // never an empty recording.
  std::expected<RecordingResult, std::string> stop();
  // The 128 levels, oldest first.
  std::vector<float> level_history() const;
  // 16 kHz samples produced in the current recording.
  std::uint64_t encoded_samples() const { return encoded_samples_->load(); }
  // Set when the current recording's encoder ended with an error.
  bool encoder_failed() const { return encoder_failed_->load(); }

  struct Private;

 private:
  AudioRecorder(RecorderOptions options);

  RecorderOptions options_;
  std::shared_ptr<RecorderQueue> queue_;
  std::shared_ptr<LevelHistory> levels_;
  std::shared_ptr<std::atomic<std::uint64_t>> encoded_samples_;
  std::shared_ptr<std::atomic<bool>> encoder_failed_;
  std::thread worker_;
  std::thread preload_;
};

}  // namespace voxlane::audio
