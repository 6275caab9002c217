// The pill's real X window as the core's windows place it: size, place and size hints after every
// change between the compact and the expanded pill, and its shape with and without a compositing
// manager.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "core/windows/pill.h"
#include "core/windows/windows.h"
#include "harness.h"
#include "support/data_folder.h"
// X11 last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#undef Status

namespace voxlane::shell::testing {
namespace {

// What the X server and the window manager hold for a window: its place on the screen, its size
// and the minimum and maximum sizes of its WM_NORMAL_HINTS.
struct XState {
  int x = 0, y = 0, width = 0, height = 0;
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  bool operator==(const XState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const XState& s) {
  return os << s.width << "x" << s.height << " at (" << s.x << ", " << s.y << "), hints min " << s.min_w << "x"
            << s.min_h << " max " << s.max_w << "x" << s.max_h;
}

class XReader {
 public:
  XReader() : dpy_(XOpenDisplay(nullptr)) {}
  ~XReader() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  std::optional<XState> read(unsigned long xid) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, xid, &a)) return std::nullopt;
    XState s;
    s.width = a.width;
    s.height = a.height;
    ::Window child;
    if (!XTranslateCoordinates(dpy_, xid, DefaultRootWindow(dpy_), 0, 0, &s.x, &s.y, &child)) return std::nullopt;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(dpy_, xid, &hints, &supplied)) {
      if (hints.flags & PMinSize) s.min_w = hints.min_width, s.min_h = hints.min_height;
      if (hints.flags & PMaxSize) s.max_w = hints.max_width, s.max_h = hints.max_height;
    }
    return s;
  }

  // Whether the window's bounding shape holds the point (window coordinates); nullopt when the
  // window has no shape of its own (all of it shows).
  std::optional<bool> shows(unsigned long xid, int x, int y) {
    int bounding = 0, clip = 0, bx, by, cx, cy;
    unsigned bw, bh, cw, ch;
    if (!XShapeQueryExtents(dpy_, xid, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) || !bounding)
      return std::nullopt;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy_, xid, ShapeBounding, &count, &ordering);
    bool in = false;
    for (int i = 0; i < count; ++i)
      in = in || (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y &&
                  y < rects[i].y + rects[i].height);
    if (rects) XFree(rects);
    return in;
  }

  bool composited() {
    const Atom cm = XInternAtom(dpy_, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy_))).c_str(), False);
    return XGetSelectionOwner(dpy_, cm) != 0;
  }

 private:
  Display* dpy_;
};

XState wanted(Point at, Size size) {
  const int w = static_cast<int>(std::lround(size.width)), h = static_cast<int>(std::lround(size.height));
  return {static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)), w, h, w, h, w, h};
}

class PillWindow : public voxlane::testing::DataFolderTest {};

// A hover or a recording expands the pill and its end brings it back: twenty times over, with the
// return asked at once, shortly after or long after the expansion, the window must end up at its
// compact size and place every time, and its hints must allow no other size.
TEST_F(PillWindow, ComesBackToItsCompactSizeAndPlaceAfterEveryExpansion) {
  auto& h = Harness::get();
  XReader x;
  ASSERT_TRUE(x.ok());
  core::Windows windows(h.shell(), system_clock(), {});
  ASSERT_TRUE(windows.create_pill_window());
  ASSERT_TRUE(h.pump_until([&] { return h.shell().x11_window(core::kPillLabel) != 0; }));
  const unsigned long xid = h.shell().x11_window(core::kPillLabel);

  const XState compact = wanted(windows.pill_position(core::pill::kCompact), core::pill::kCompact);
  const Point content = windows.pill_position(core::pill::kExpandedContent);
  const XState expanded =
      wanted({content.x - core::pill::kMargin, content.y - core::pill::kMargin}, core::pill::kExpanded);
  std::optional<XState> seen;
  auto settles_at = [&](const XState& target) {
    return h.pump_until(
        [&] {
          seen = x.read(xid);
          return seen == target;
        },
        5000);
  };

  windows.show_pill_now(core::AppState::Idle);  // the page's first show
  ASSERT_TRUE(settles_at(compact)) << "first show: " << *seen << ", wanted " << compact;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    windows.show_pill_now(i % 2 ? core::AppState::Processing : core::AppState::PushToTalk);
    // The return comes at once, before the expansion reached the screen, or after it did.
    if (i % 3 == 1) h.pump_for(i);
    if (i % 3 == 2) {
      EXPECT_TRUE(settles_at(expanded)) << *seen << ", wanted " << expanded;
    }
    windows.show_pill_now(core::AppState::Idle);
    EXPECT_TRUE(settles_at(compact)) << *seen << ", wanted " << compact;
    // And it stays there.
    h.pump_for(50);
    EXPECT_EQ(x.read(xid), compact);
  }
  ASSERT_TRUE(h.shell().close_window(core::kPillLabel));
  ASSERT_TRUE(h.pump_until([&] { return !h.shell().has_window(core::kPillLabel); }));
}

// The test desktop has no compositing manager: there the pill's transparent margin would show
// black, so the window is cut to its capsule, compact or expanded. Once a compositing manager
// runs the whole window shows again, and when it ends the cut comes back.
TEST_F(PillWindow, WithoutACompositingManagerTheWindowIsCutToItsCapsule) {
  auto& h = Harness::get();
  XReader x;
  ASSERT_TRUE(x.ok());
  ASSERT_FALSE(x.composited()) << "the test desktop runs without a compositing manager";
  core::Windows windows(h.shell(), system_clock(), {});
  ASSERT_TRUE(windows.create_pill_window());
  ASSERT_TRUE(h.pump_until([&] { return h.shell().x11_window(core::kPillLabel) != 0; }));
  const unsigned long xid = h.shell().x11_window(core::kPillLabel);
  windows.show_pill_now(core::AppState::Idle);

  struct Probe {
    int x, y;
    bool shows;
  };
  // Compact 52x22: the capsule is the window, its ends rounded with a radius of 11.
  const std::vector<Probe> compact = {{26, 11, true}, {1, 11, true}, {11, 0, true}, {0, 0, false}, {51, 21, false}};
  // Expanded 310x120: the 230x40 capsule at (40, 40), ends rounded with a radius of 20.
  const std::vector<Probe> expanded = {{155, 60, true}, {41, 60, true},  {60, 40, true},  {269, 60, true},
                                       {5, 5, false},   {155, 20, false}, {41, 41, false}, {268, 79, false},
                                       {155, 80, false}};
  auto cut_as = [&](const std::vector<Probe>& probes) {
    return h.pump_until(
        [&] {
          for (const auto& p : probes)
            if (x.shows(xid, p.x, p.y) != std::optional<bool>(p.shows)) return false;
          return true;
        },
        5000);
  };
  EXPECT_TRUE(cut_as(compact));
  windows.show_pill_now(core::AppState::PushToTalk);
  EXPECT_TRUE(cut_as(expanded));

  pid_t manager = ::fork();
  if (manager == 0) {
    ::execlp("xcompmgr", "xcompmgr", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(manager, 0);
  EXPECT_TRUE(h.pump_until([&] { return x.composited() && !x.shows(xid, 5, 5).has_value(); }, 5000))
      << "with a compositing manager the whole window shows";
  ::kill(manager, SIGTERM);
  ::waitpid(manager, nullptr, 0);
  EXPECT_TRUE(h.pump_until([&] { return !x.composited(); }, 5000));
  EXPECT_TRUE(cut_as(expanded)) << "the cut comes back when the compositing manager ends";
  windows.show_pill_now(core::AppState::Idle);
  EXPECT_TRUE(cut_as(compact));
  ASSERT_TRUE(h.shell().close_window(core::kPillLabel));
  ASSERT_TRUE(h.pump_until([&] { return !h.shell().has_window(core::kPillLabel); }));
}

}  // namespace
}  // namespace voxlane::shell::testing
