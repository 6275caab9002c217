/*
 * Connects the core's desktop and audio ports to the platform and audio libraries. Most methods
 * forward their arguments and hand back the result or error string unchanged; the microphone check
 * converts its result into the core's type. SystemDesktop has no data members, so any key capture
 * state lives behind the platform functions and is not tied to one instance. BackendAudioDevices
 * passes its shared capture backend to each device and stream call.
 */
#include "app/command_ports.h"

#include "platform/key_monitor.h"
#include "platform/keyboard_layout.h"
#include "platform/menu_gesture.h"
#include "platform/permissions.h"

namespace voxlane::app {

bool SystemDesktop::has_altgr() { return platform::has_altgr_layout(); }

std::expected<void, std::string> SystemDesktop::update_activation_key(std::string_view key) {
  return platform::update_activation_key(key);
}

void SystemDesktop::set_menu_gesture_guard(std::string_view key) { platform::set_menu_gesture_guard(key); }

std::expected<core::CapturedKeys::Receiver, std::string> SystemDesktop::start_key_capture() {
  return platform::start_key_capture();
}

void SystemDesktop::stop_key_capture() { platform::stop_key_capture(); }

bool SystemDesktop::key_capture_active() { return platform::key_capture_active(); }

core::MicCheck SystemDesktop::check_microphone_status() {
  const auto s = platform::check_microphone_status();
  core::MicCheck out{s.name(), std::nullopt};
  // Detail is copied for ConfigError alone; for every other kind the caller gets the status name
  // and an empty detail.
  if (s.kind == platform::MicPermissionStatus::Kind::ConfigError) out.detail = s.detail;
  return out;
}

std::expected<void, std::string> SystemDesktop::request_microphone_access() {
  return platform::request_microphone_access();
}

std::expected<void, std::string> SystemDesktop::open_system_settings(std::string_view pane) {
  return platform::open_system_settings(pane);
}

// backend_ is dereferenced without a check here and in both stream methods, so the constructor
// must be given a non-null pointer.
std::vector<std::string> BackendAudioDevices::list_input_devices() { return audio::list_input_devices(*backend_); }

std::expected<std::unique_ptr<audio::CaptureStream>, std::string> BackendAudioDevices::open_mic_test_stream(
    const std::optional<std::string>& device, audio::SharedLevel level) {
  return audio::open_mic_test_stream(*backend_, device, std::move(level));
}

std::expected<std::unique_ptr<audio::CaptureStream>, std::string> BackendAudioDevices::open_mic_capture_stream(
    const std::optional<std::string>& device, audio::SharedLevel level, audio::SharedSamples samples,
    audio::SharedRate sample_rate) {
  return audio::open_mic_capture_stream(*backend_, device, std::move(level), std::move(samples),
                                        std::move(sample_rate));
}

// Works on the given samples alone and does not touch the backend.
std::expected<std::string, std::string> BackendAudioDevices::encode_wav(std::span<const float> samples,
                                                                        std::uint32_t rate) {
  return audio::encode_wav(samples, rate);
}

}  // namespace voxlane::app
