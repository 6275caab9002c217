#pragma once
// The real backends behind the core's ports: the audio recorder, the speech server, text
// injection on X11, the output mute on PulseAudio and the global key monitor.
#include <expected>
#include <memory>
#include <string>

#include "audio/recorder.h"
#include "core/executor.h"
#include "core/ports.h"
#include "server/stt.h"

namespace voxlane::app {

class RecorderAdapter final : public core::RecorderPort {
 public:
  explicit RecorderAdapter(std::shared_ptr<audio::AudioRecorder> recorder) : recorder_(std::move(recorder)) {}
  std::expected<void, std::string> start(const std::optional<std::string>& device) override;
  std::expected<core::RecordingResult, std::string> stop() override;
  std::vector<float> level_history() override;
  std::uint64_t encoded_samples() override;
  bool encoder_failed() override;
  std::optional<std::string> take_vad_warning() override;
  void shutdown() override;

 private:
  std::shared_ptr<audio::AudioRecorder> recorder_;
};

// The answer of the speech request sorted by kind: the one place where its texts are read.
core::SpeechOutcome speech_outcome(std::expected<server::SttResult, std::string> answer);

class SpeechAdapter final : public core::SpeechPort {
 public:
  // `events` receives what the plan refresh tells the pages.
  explicit SpeechAdapter(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}
  core::SpeechOutcome transcribe(std::string ogg_bytes, double duration_secs) override;
  void refresh_plan() override;
  bool has_session() override;
  bool has_stored_session() override;

 private:
  std::shared_ptr<EventSink> events_;
};

// The system clipboard and Ctrl+V through XTest.
class InjectorAdapter final : public core::InjectorPort {
 public:
  std::expected<void, std::string> inject(std::string_view text) override;
};

// The process-wide output mute. Requests go through one worker of ours in call order, so the
// caller never waits for the sound server and a restore never overtakes its mute.
class OutputMuteAdapter final : public core::OutputMutePort {
 public:
  OutputMuteAdapter() : order_(1, "audio-mute") {}
  void mute() override;
  void restore() override;
  void wait_idle() { order_.wait_idle(); }  // tests

 private:
  core::Executor order_;
};

class KeyMonitorAdapter final : public core::KeyMonitorPort {
 public:
  std::expected<core::KeyEventChannel::Receiver, std::string> start(std::string_view activation_key) override;
  void set_menu_gesture_guard(std::string_view activation_key) override;
  void warn_if_guard_thread_gone() override;
};

}  // namespace voxlane::app
