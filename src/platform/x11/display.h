#pragma once
#include <X11/Xlib.h>

#include <expected>
#include <memory>
#include <string>

namespace voxlane::platform::x11 {

struct DisplayCloser {
  void operator()(Display* dpy) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection of our own to $DISPLAY. Protocol errors on it are recorded instead of ending the
// process, and a lost connection marks it lost instead of exiting.
std::expected<DisplayPtr, std::string> open_display();

// The first X protocol error recorded on `dpy` since the last call, as text; empty when none.
// Call XSync first to collect the errors of the requests sent so far.
std::string take_error(Display* dpy);

// True once the connection to the X server is lost.
bool connection_lost(Display* dpy);

}  // namespace voxlane::platform::x11
