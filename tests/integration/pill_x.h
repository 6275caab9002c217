#pragma once
// What the X server and the window manager hold for the pill's window, read from a connection of
// the test's own: its place on the screen, its size, the minimum and maximum sizes of its
// WM_NORMAL_HINTS, its shape, and whether anything changed it.
//
// Include it after gtest and the project's headers: Xlib's macros (None, Bool, Status) would break
// them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#undef Status

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace voxlane::testing {

struct XState {
  int x = 0, y = 0, width = 0, height = 0;
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  bool operator==(const XState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const XState& s) {
  return os << s.width << "x" << s.height << " at (" << s.x << ", " << s.y << "), hints min " << s.min_w << "x"
            << s.min_h << " max " << s.max_w << "x" << s.max_h;
}

// A window of `width` x `height` with its top-left at (`x`, `y`) whose hints allow that size only.
inline XState fixed_window_at(double x, double y, double width, double height) {
  const int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), w, h, w, h, w, h};
}

class XReader {
 public:
  XReader() : dpy_(XOpenDisplay(nullptr)) {}
  ~XReader() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XReader(const XReader&) = delete;
  XReader& operator=(const XReader&) = delete;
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

  // From now on every change of the window's geometry or properties (its hints among them) is
  // seen by `changed`.
  void watch(unsigned long xid) {
    XSelectInput(dpy_, xid, StructureNotifyMask | PropertyChangeMask);
    XFlush(dpy_);
  }
  // Whether a change came since the last call.
  bool changed() {
    bool any = false;
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      any = true;
    }
    return any;
  }

  // Waits until the watched window is `want` and nothing has changed it for `quiet_ms`, polling
  // through `wait` (which returns false when its own time is up); `seen` is the last state read.
  bool settles_at(unsigned long xid, const XState& want, int quiet_ms, std::optional<XState>& seen,
                  const std::function<bool(const std::function<bool()>&)>& wait) {
    auto last_change = std::chrono::steady_clock::now();
    return wait([&] {
      const auto now = std::chrono::steady_clock::now();
      if (changed()) last_change = now;
      seen = read(xid);
      return seen == want && now - last_change >= std::chrono::milliseconds(quiet_ms);
    });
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

  Display* display() const { return dpy_; }

 private:
  Display* dpy_;
};

}  // namespace voxlane::testing
