#include "platform/permissions.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/process.h"

namespace voxlane::platform {
namespace {

// The first directory of $PATH holding an executable `name`.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string MicPermissionStatus::name() const {
  switch (kind) {
    case Kind::Ok: return "ok";
    case Kind::NoDevice: return "no_device";
    case Kind::ConfigError: return "config_error";
    case Kind::Denied: return "denied";
    case Kind::NotGranted: return "not_granted";
  }
  return "ok";
}

MicPermissionStatus check_microphone_status() {
  const char* force = std::getenv("VOXLANE_FORCE_NO_PERMISSIONS");
  if (force && std::strcmp(force, "1") == 0) return {MicPermissionStatus::Kind::NotGranted, {}};
  return check_microphone_access();
}

std::expected<void, std::string> open_system_settings(std::string_view pane) {
  if (pane != "microphone") return std::unexpected("Unknown pane: " + std::string(pane) + " (Linux has no equivalent)");
  std::vector<std::string> argv;
  if (on_path("pavucontrol")) argv = {"pavucontrol", "--tab=4"};  // the input devices
  else if (on_path("gnome-control-center")) argv = {"gnome-control-center", "sound"};
  else
    return std::unexpected(std::string(
        "Failed to open sound settings: no sound settings program is installed (pavucontrol or gnome-control-center)"));
  // Watched for a moment: a settings program that cannot start (no display, a broken install) says
  // so instead of showing nothing; one still running then has opened its window.
  auto ended = process::start_watched(argv, std::chrono::seconds(3));
  if (!ended) return std::unexpected("Failed to open sound settings: " + argv[0] + " could not be started: " + ended.error());
  if (*ended && **ended != 0)
    return std::unexpected("Failed to open sound settings: " + argv[0] + " " + process::exit_status_text(**ended));
  return {};
}

}  // namespace voxlane::platform
