#pragma once
#include <string>
#include <string_view>

namespace voxlane::server::detail {

bool is_valid_utf8(std::string_view s);
// Unicode White_Space trimming of UTF-8 text (ICU's u_isUWhiteSpace).
std::string trim_white_space(std::string_view s);
std::string trim_white_space_end(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace voxlane::server::detail
