#pragma once
#include <string_view>
#include <vector>

namespace voxlane::platform {

// `text` with leading and trailing Unicode white space (UTF-8) removed.
std::string_view trim_unicode_space(std::string_view text);

// Splits at every `sep`, keeping empty pieces: "" gives one empty piece, "a+" gives "a" and "".
std::vector<std::string_view> split_keep_empty(std::string_view text, char sep);

}  // namespace voxlane::platform
