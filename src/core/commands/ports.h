#pragma once
// What the page commands need of the desktop (X11 keyboard, key capture, PulseAudio microphone,
// the settings application) and of the audio library, as ports: the adapters live in src/app,
// tests hand fakes. Every method may be called from any thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture_backend.h"
#include "audio/mic_test.h"
#include "common/channel.h"

namespace voxlane::core {

// The outcome of the silent microphone check: "ok", "no_device", "config_error" (with its
// detail), "denied" or "not_granted".
struct MicCheck {
  std::string status;
  std::optional<std::string> detail;
  bool operator==(const MicCheck&) const = default;
};

using CapturedKeys = Channel<std::string>;

class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  // Whether an installed keyboard layout has AltGr (asked afresh each time).
  virtual bool has_altgr() = 0;
  // Makes `key` the combination the running key monitor watches; fails while none runs.
  virtual std::expected<void, std::string> update_activation_key(std::string_view key) = 0;
  // Arms (or disarms, for keys without Alt or Super) the menu-gesture guard for `key`.
  virtual void set_menu_gesture_guard(std::string_view key) = 0;
  // Key capture mode: a new queue of captured combinations in place of any earlier one.
  virtual std::expected<CapturedKeys::Receiver, std::string> start_key_capture() = 0;
  virtual void stop_key_capture() = 0;
  virtual bool key_capture_active() = 0;
  virtual MicCheck check_microphone_status() = 0;
  // Opens the default input device for a moment; the error is the probe's text.
  virtual std::expected<void, std::string> request_microphone_access() = 0;
  virtual std::expected<void, std::string> open_system_settings(std::string_view pane) = 0;
};

class AudioDevicesPort {
 public:
  virtual ~AudioDevicesPort() = default;
  virtual std::vector<std::string> list_input_devices() = 0;
  // A playing stream that keeps `level` up to date.
  virtual std::expected<std::unique_ptr<audio::CaptureStream>, std::string> open_mic_test_stream(
      const std::optional<std::string>& device, audio::SharedLevel level) = 0;
  // As the test stream, and appends up to 5 s of mono samples, storing the device's rate.
  virtual std::expected<std::unique_ptr<audio::CaptureStream>, std::string> open_mic_capture_stream(
      const std::optional<std::string>& device, audio::SharedLevel level, audio::SharedSamples samples,
      audio::SharedRate sample_rate) = 0;
  virtual std::expected<std::string, std::string> encode_wav(std::span<const float> samples, std::uint32_t rate) = 0;
};

}  // namespace voxlane::core
