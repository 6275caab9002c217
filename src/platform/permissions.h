#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace voxlane::platform {

struct MicPermissionStatus {
  enum class Kind { Ok, NoDevice, ConfigError, Denied, NotGranted } kind;
  std::string detail;  // the error text of ConfigError

  // "ok", "no_device", "config_error", "denied", "not_granted"
  std::string name() const;
  friend bool operator==(const MicPermissionStatus&, const MicPermissionStatus&) = default;
};

// The default input device (a PulseAudio source that is no sink's monitor) exists and its sample
// format can be read. Opens nothing.
MicPermissionStatus check_microphone_access();
// NotGranted when VOXLANE_FORCE_NO_PERMISSIONS is exactly "1", else check_microphone_access().
MicPermissionStatus check_microphone_status();
// Records 500 ms from the default input device in 32-bit float samples, then lets it go.
std::expected<void, std::string> request_microphone_access();
// "microphone" starts the desktop's sound settings (pavucontrol, else gnome-control-center); one
// that ends with a failure within a few seconds (no display, a broken install) is an error.
std::expected<void, std::string> open_system_settings(std::string_view pane);

}  // namespace voxlane::platform
