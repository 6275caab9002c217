#pragma once
// The scripts injected into every page (src/shell/bridge.js and drag.js, compiled in).
#include <string_view>

namespace voxlane::shell {
// The page bridge; "__VOXLANE_LABEL__" stands for the window's label as a JSON string.
extern const std::string_view kBridgeScript;
extern const std::string_view kDragScript;
}  // namespace voxlane::shell
