/*
 * Converts between monitor geometry in physical pixels and pill placement in logical pixels, using
 * nothing but the arguments. The default placement picks a monitor and yields a top-left, while
 * point_from_window goes the other way and turns window bounds into the point to store. Both
 * divide physical values by a scale before mixing them with logical sizes.
 */
#include "core/windows/pill.h"

#include <cmath>
#include <limits>

namespace voxlane::core::pill {
namespace {

// The right and bottom edges are excluded, so x = 1920 belongs to the monitor that starts there,
// not to the one that ends there.
bool contains(const shell::Rect& r, shell::Point p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// Zero inside the rectangle. For a rectangle from 0 to 1920, x = 1930 gives dx = 10. The square
// root is left out because distances are only compared.
double distance_sq(const shell::Rect& r, shell::Point p) {
  const double dx = std::max({r.x - p.x, 0.0, p.x - (r.x + r.width)});
  const double dy = std::max({r.y - p.y, 0.0, p.y - (r.y + r.height)});
  return dx * dx + dy * dy;
}

double scale_of(const shell::Monitor& m) { return m.scale > 0 ? m.scale : 1.0; }

}  // namespace

shell::Point default_top_left(std::span<const shell::Monitor> monitors, std::optional<shell::Point> cursor,
                              shell::Size box) {
  const shell::Monitor* chosen = nullptr;
  if (cursor)
    for (const auto& m : monitors)
      if (contains(m.geometry, *cursor)) {
        chosen = &m;
        break;
      }
  if (!chosen)
    for (const auto& m : monitors)
      if (m.primary) {
        chosen = &m;
        break;
      }
  if (!chosen && !monitors.empty()) chosen = &monitors.front();
  if (!chosen) return kNoMonitorTopLeft;

  // The taskbar inset comes from the monitor nearest to the cursor; without a cursor it is assumed.
  double inset = kDefaultTaskbarInset;
  // Nearest rather than containing, so a cursor in a gap between monitors still yields an inset.
  if (cursor) {
    const shell::Monitor* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& m : monitors)
      if (const double d = distance_sq(m.geometry, *cursor); d < best) {
        best = d;
        nearest = &m;
      }
    if (nearest) {
      const double bottom = nearest->geometry.y + nearest->geometry.height;
      const double work_bottom = nearest->work_area.y + nearest->work_area.height;
      // A bottom of 1080 and a work area ending at 1040 give 40; a taskbar on another edge gives
      // 0.
      inset = std::max(0.0, bottom - work_bottom);
    }
  }

  const double s = scale_of(*chosen);
  const auto& g = chosen->geometry;
  // For a 1920 x 1080 monitor at the origin, scale 1.5, inset 60 and a 52 x 22 box: x = (1280 -
  // 52) / 2 = 614 and y = 720 - 22 - 40 - 10 = 648.
  return {g.x / s + (g.width / s - box.width) / 2, g.y / s + g.height / s - box.height - inset / s - kGapAboveWorkArea};
}

bool on_a_monitor(std::span<const shell::Monitor> monitors, shell::Point point) {
  if (monitors.empty()) return true;
  for (const auto& m : monitors) {
    const double s = scale_of(m);
    const auto& g = m.geometry;
    // The bottom edge belongs to the monitor: a pill flush with it still sits on it.
    if (point.x >= g.x / s && point.x < (g.x + g.width) / s && point.y >= g.y / s && point.y <= (g.y + g.height) / s)
      return true;
  }
  return false;
}

shell::Rect content_box(shell::Size window) {
  if (window.width > kCompactLimitWidth || window.height > kCompactLimitHeight)
    return {kMargin, kMargin, window.width - 2 * kMargin, window.height - 2 * kMargin};
  return {0, 0, window.width, window.height};
}

shell::Point point_from_window(shell::Point outer_position, shell::Size outer_size, double scale) {
  const double s = scale > 0 ? scale : 1.0;
  const shell::Rect box = content_box({outer_size.width / s, outer_size.height / s});
  // An expanded window at (1000, 800) with scale 1 has its box at (40, 40), 230 x 40, so the point
  // is (1000 + 40 + 115, 800 + 40 + 40) = (1155, 880).
  return {outer_position.x / s + box.x + box.width / 2, outer_position.y / s + box.y + box.height};
}

}  // namespace voxlane::core::pill
