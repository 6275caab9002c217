#pragma once
// Where the pill goes: pure functions over the monitors, the cursor and the stored point, so the
// placement is tested without a display.
//
// The stored point is the bottom-centre of the pill's visible content box, in logical pixels. The
// compact window is its own content box (52 x 22); the expanded window (310 x 120) holds a 230 x 40
// box with a margin of 40 on every side. Both share the point, so switching keeps the pill in place.
#include <optional>
#include <span>

#include "shell/shell.h"

namespace voxlane::core::pill {

inline constexpr shell::Size kCompact{52, 22};
inline constexpr shell::Size kExpanded{310, 120};
inline constexpr shell::Size kExpandedContent{230, 40};
inline constexpr double kMargin = 40;
// A recorded window counts as expanded when it is wider or taller than these.
inline constexpr double kCompactLimitWidth = 53, kCompactLimitHeight = 23;
inline constexpr double kGapAboveWorkArea = 10;
inline constexpr double kDefaultTaskbarInset = 48;  // physical pixels, when it cannot be read
inline constexpr shell::Point kNoMonitorTopLeft{400, 700};

// Top-left of a `box` (logical) placed by default: centred on the monitor under the cursor (else
// the primary, else the first), its bottom 10 logical pixels above the bottom of the work area.
// Monitors and cursor are in physical pixels. No monitor at all: (400, 700).
shell::Point default_top_left(std::span<const shell::Monitor> monitors, std::optional<shell::Point> cursor,
                              shell::Size box);

// Whether a stored point (logical) lies on one of the monitors. With no monitor known it cannot be
// judged and counts as on screen.
bool on_a_monitor(std::span<const shell::Monitor> monitors, shell::Point point);

// The top-left of a `box` whose bottom-centre is `point`.
inline shell::Point top_left_for(shell::Point point, shell::Size box) {
  return {point.x - box.width / 2, point.y - box.height};
}
inline shell::Point bottom_centre_of(shell::Point top_left, shell::Size box) {
  return {top_left.x + box.width / 2, top_left.y + box.height};
}

// The capsule inside a pill window of `window` size (logical): the compact window is its own
// capsule, an expanded one keeps its margin around it.
shell::Rect content_box(shell::Size window);

// The point to store for the pill window's outer position and size (physical) at `scale`
// (0 or less counts as 1): the expanded window loses its margin first.
shell::Point point_from_window(shell::Point outer_position, shell::Size outer_size, double scale);

}  // namespace voxlane::core::pill
