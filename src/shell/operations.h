#pragma once
// Names of the shell's built-in page operations, as the page bridge sends them. Every one is
// checked against the window permissions like a page command.
#include <array>
#include <string_view>

namespace voxlane::shell::op {

inline constexpr std::string_view kAppVersion = "app.version";
inline constexpr std::string_view kEventListen = "event.listen";
inline constexpr std::string_view kEventUnlisten = "event.unlisten";
inline constexpr std::string_view kStartDragging = "window.start_dragging";
inline constexpr std::string_view kToggleMaximize = "window.toggle_maximize";
inline constexpr std::string_view kSetSize = "window.set_size";
inline constexpr std::string_view kCenter = "window.center";
inline constexpr std::string_view kSetFocus = "window.set_focus";

inline constexpr std::array kAll = {kAppVersion,     kEventListen, kEventUnlisten, kStartDragging,
                                    kToggleMaximize, kSetSize,     kCenter,        kSetFocus};

}  // namespace voxlane::shell::op
