#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace voxlane::server::detail {

bool is_valid_utf8(std::string_view s);
// Unicode White_Space trimming of UTF-8 text (ICU's u_isUWhiteSpace).
std::string trim_white_space(std::string_view s);
std::string trim_white_space_end(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// Standard Base64 with padding (libsodium's original variant).
std::string to_base64(std::string_view bin);
std::optional<std::string> from_base64(std::string_view text);

}  // namespace voxlane::server::detail
