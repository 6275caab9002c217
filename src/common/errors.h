#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace voxlane {

// A user-facing failure as the pages receive it: "err:" + locale key, then "|" + argument for each
// argument, with any "|" inside an argument turned into "/" so the text splits back unambiguously.
std::string coded_error(std::string_view key, const std::vector<std::string>& args = {});

}  // namespace voxlane
