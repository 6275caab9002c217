#pragma once
#include <filesystem>
#include <optional>

namespace voxlane::paths {

// $XDG_CONFIG_HOME/voxlane (else ~/.config/voxlane): settings, dictionary, session, transcripts.
std::filesystem::path roaming_dir();
// $XDG_STATE_HOME/voxlane (else ~/.local/state/voxlane): crash.log.
std::filesystem::path local_dir();
// $XDG_STATE_HOME/com.tarnwell.voxlane/logs: the log file voxlane.log.
std::filesystem::path log_dir();

// Creates `dir` and its missing parents with mode 0700. Returns false when it cannot.
bool ensure_private_dir(const std::filesystem::path& dir);

// Tests point every data folder below `base` (roaming = base/config/voxlane, local =
// base/state/voxlane); std::nullopt goes back to the environment.
void set_base_for_tests(std::optional<std::filesystem::path> base);

}  // namespace voxlane::paths
