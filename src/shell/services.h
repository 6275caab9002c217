#pragma once
// The shell's services that need no display: deep-link selection, launch at sign-in (XDG autostart),
// accelerator parsing for the global shortcut, and the private runtime folder.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxlane::shell {

// The arguments that are links of one of `schemes` ("voxlane" matches "voxlane://..."), in order.
std::vector<std::string> deep_links_in(std::span<const std::string> args, std::span<const std::string> schemes);

// Launch at sign-in through an XDG autostart entry $XDG_CONFIG_HOME/autostart/NAME.desktop that
// starts `executable` without arguments.
class Autostart {
 public:
  Autostart(std::string name, std::filesystem::path executable, std::filesystem::path config_home);
  // Config home from the environment ($XDG_CONFIG_HOME, else ~/.config).
  static std::filesystem::path default_config_home();
  // Enabled when the entry exists and is neither hidden nor switched off.
  std::expected<bool, std::string> enabled() const;
  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;
  std::filesystem::path file() const;
  // The entry's text.
  std::string entry() const;

 private:
  std::string name_;
  std::filesystem::path executable_;
  std::filesystem::path config_home_;
};

// The program launch at sign-in starts: $VOXLANE_AUTOSTART_EXEC when it is an absolute path
// (scripts/run's loopback set-up names a launcher that starts its test server first), else the
// running executable, else `started_as` (the path the program was started by).
std::filesystem::path autostart_executable(const std::filesystem::path& started_as);

// An argument of a desktop entry's Exec key, quoted and escaped as the Desktop Entry rules ask.
std::string desktop_exec_quote(std::string_view arg);

// "Ctrl+Shift+Space": modifier names (Ctrl/Control, Shift, Alt, Super/Meta; any case) and one
// key name (a single character, "Space", "F1".."F24" or an X keysym name).
struct Accelerator {
  unsigned modifiers = 0;  // X11 modifier mask: ControlMask, ShiftMask, Mod1Mask, Mod4Mask
  unsigned long keysym = 0;
};
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// A private folder for the program's runtime files (lock, socket, tray image): $XDG_RUNTIME_DIR/voxlane,
// else /tmp/voxlane-UID. Created 0700; refused unless it is a real folder owned by us that no one
// else may enter.
std::expected<std::filesystem::path, std::string> private_runtime_dir();
// The same check for a given folder, creating it when absent.
std::expected<void, std::string> ensure_owned_private_dir(const std::filesystem::path& dir);

}  // namespace voxlane::shell
