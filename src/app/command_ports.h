#pragma once
// The real desktop and audio behind the page commands' ports: the X11 keyboard and key capture,
// the PulseAudio microphone check and probe, the sound settings, and the audio library's
// microphone streams and WAV writer.
#include <memory>

#include "audio/capture_backend.h"
#include "core/commands/ports.h"

namespace voxlane::app {

class SystemDesktop final : public core::DesktopPort {
 public:
  bool has_altgr() override;
  std::expected<void, std::string> update_activation_key(std::string_view key) override;
  void set_menu_gesture_guard(std::string_view key) override;
  std::expected<core::CapturedKeys::Receiver, std::string> start_key_capture() override;
  void stop_key_capture() override;
  bool key_capture_active() override;
  core::MicCheck check_microphone_status() override;
  std::expected<void, std::string> request_microphone_access() override;
  std::expected<void, std::string> open_system_settings(std::string_view pane) override;
};

// Over a capture backend: the process's PulseAudio backend in the program, fakes in tests.
class BackendAudioDevices final : public core::AudioDevicesPort {
 public:
  explicit BackendAudioDevices(std::shared_ptr<audio::CaptureBackend> backend) : backend_(std::move(backend)) {}
  std::vector<std::string> list_input_devices() override;
  std::expected<std::unique_ptr<audio::CaptureStream>, std::string> open_mic_test_stream(
      const std::optional<std::string>& device, audio::SharedLevel level) override;
  std::expected<std::unique_ptr<audio::CaptureStream>, std::string> open_mic_capture_stream(
      const std::optional<std::string>& device, audio::SharedLevel level, audio::SharedSamples samples,
      audio::SharedRate sample_rate) override;
  std::expected<std::string, std::string> encode_wav(std::span<const float> samples, std::uint32_t rate) override;

 private:
  std::shared_ptr<audio::CaptureBackend> backend_;
};

}  // namespace voxlane::app
