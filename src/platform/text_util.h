#pragma once
#include <string_view>
#include <vector>

namespace voxlane::platform {

// Splits at every `sep`, keeping empty pieces: "" gives one empty piece, "a+" gives "a" and "".
std::vector<std::string_view> split_keep_empty(std::string_view text, char sep);

}  // namespace voxlane::platform
