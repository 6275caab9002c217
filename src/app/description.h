#pragma once
// The built-in description of the application that the shell is started with: identity, the
// settings of the shell's services, the embedded assets, the icons and the window permissions.
// Everything in it is fixed when the program is built; nothing is read from disk at run time.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.h"
#include "app/permissions.h"

namespace voxlane::app {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  std::string text;
};

// "MAJOR.MINOR.PATCH", each a decimal number without a sign or leading zeros.
std::expected<Version, std::string> parse_version(std::string_view text);

struct GeneratedContext {
  std::string product_name;
  std::string package_name;
  std::string identifier;
  std::string description;
  Version version;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> update_endpoints;  // with "{{target}}" and "{{current_version}}"
  std::string update_public_key;              // minisign public key (base64 of the key file); empty: none
  bool global_bridge = true;
  const FrontendAssets* assets = nullptr;
  std::span<const unsigned char> default_window_icon_png;  // 256x256 RGBA
  std::span<const unsigned char> tray_icon_png;            // 44x44
  WindowPermissions permissions{{}};
};

// Assembles the description in one pass. Throws only if a built-in value is invalid.
GeneratedContext build_generated_context();

// Builds the description on a thread of its own ("generated-context-creation") with an 8 MiB
// stack and waits for it. Fails with "unable to create thread with 8MiB stack" when the thread
// cannot be started, or with the failure text of the assembly.
enum class BuildFailure { ThreadNotStarted, AssemblyFailed };
struct ContextError {
  BuildFailure kind;
  std::string message;
};
std::expected<GeneratedContext, ContextError> build_generated_context_on_own_thread(std::size_t stack_size = 8 * 1024 *
                                                                                                             1024);

}  // namespace voxlane::app
