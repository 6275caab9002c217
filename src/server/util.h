#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace voxlane::server::detail {

// Standard Base64 with padding (libsodium's original variant).
std::string to_base64(std::string_view bin);
std::optional<std::string> from_base64(std::string_view text);

}  // namespace voxlane::server::detail
