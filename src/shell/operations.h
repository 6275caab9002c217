#pragma once
// The shell's built-in page operations: their names, as the page bridge sends them, and each with
// its arguments as the router reads them (router.h). Every one is checked against the window
// permissions like a page command.
#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "shell/shell.h"

namespace voxlane::shell::op {

inline constexpr std::string_view kAppVersion = "app.version";
inline constexpr std::string_view kEventListen = "event.listen";
inline constexpr std::string_view kEventUnlisten = "event.unlisten";
inline constexpr std::string_view kStartDragging = "window.start_dragging";
inline constexpr std::string_view kToggleMaximize = "window.toggle_maximize";
inline constexpr std::string_view kSetSize = "window.set_size";
inline constexpr std::string_view kCenter = "window.center";
inline constexpr std::string_view kSetFocus = "window.set_focus";

struct AppVersion {
  static constexpr std::string_view name = kAppVersion;
};
struct Listen {
  static constexpr std::string_view name = kEventListen;
  std::string event;
};
struct Unlisten {
  static constexpr std::string_view name = kEventUnlisten;
  std::string event;
};
struct StartDragging {
  static constexpr std::string_view name = kStartDragging;
};
struct ToggleMaximize {
  static constexpr std::string_view name = kToggleMaximize;
};
struct SetSize {
  static constexpr std::string_view name = kSetSize;
  Size size;  // logical pixels, each at least 1
};
struct Center {
  static constexpr std::string_view name = kCenter;
};
struct SetFocus {
  static constexpr std::string_view name = kSetFocus;
};

// One operation called by a page, its arguments read.
using Operation = std::variant<AppVersion, Listen, Unlisten, StartDragging, ToggleMaximize, SetSize, Center, SetFocus>;

template <class... Ops>
constexpr std::array<std::string_view, sizeof...(Ops)> names_of(const std::variant<Ops...>*) {
  return {Ops::name...};
}
// Every operation's name.
inline constexpr auto kAll = names_of(static_cast<const Operation*>(nullptr));

inline std::string_view name_of(const Operation& operation) {
  return std::visit([](const auto& o) { return o.name; }, operation);
}

}  // namespace voxlane::shell::op
