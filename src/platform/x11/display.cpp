/*
 * Opens X connections whose protocol errors and loss are recorded per Display instead of ending
 * the process. open_display enters the connection in a process-wide registry and sets the two
 * handlers; Xlib calls those while it processes replies, and take_error and connection_lost read
 * back what they stored. One mutex guards the registry.
 */
#include "platform/x11/display.h"

#include <cstdlib>
#include <map>
#include <utility>
#include <mutex>

namespace voxlane::platform::x11 {
namespace {

struct Record {
  std::string first_error;
  bool lost = false;
};

struct Registry {
  std::mutex mu;
  std::map<Display*, Record> displays;
  XErrorHandler previous = nullptr;
  bool installed = false;
};

// Never deleted, so a DisplayPtr destroyed at process exit, such as the static one in
// type_unmapped_key, still finds it.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

int on_error(Display* dpy, XErrorEvent* ev) {
  auto& r = registry();
  XErrorHandler previous;
  {
    std::lock_guard lk(r.mu);
    auto it = r.displays.find(dpy);
    if (it != r.displays.end()) {
      if (it->second.first_error.empty()) {
        char text[256] = {};
        XGetErrorText(dpy, ev->error_code, text, sizeof text);
        it->second.first_error = std::string(text) + " (request " + std::to_string(ev->request_code) + "." +
                                 std::to_string(ev->minor_code) + ")";
      }
      return 0;
    }
    // Copied so that the call below runs without the lock, which is not recursive.
    previous = r.previous;
  }
  // Not one of ours: the handler that was there before (a toolkit's) decides.
  return previous ? previous(dpy, ev) : 0;
}

void on_connection_lost(Display* dpy, void*) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (auto it = r.displays.find(dpy); it != r.displays.end()) it->second.lost = true;
  // Returning here keeps the process alive; the connection stays unusable.
}

}  // namespace

void DisplayCloser::operator()(Display* dpy) const {
  if (!dpy) return;
  // The entry outlives the close: XCloseDisplay syncs, and an error arriving then must still be
  // matched by on_error.
  XCloseDisplay(dpy);
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.displays.erase(dpy);
}

std::expected<DisplayPtr, std::string> open_display() {
  const char* name = std::getenv("DISPLAY");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::unexpected("Cannot open the X display '" + std::string(name ? name : "") + "'");
  auto& r = registry();
  {
    std::lock_guard lk(r.mu);
    r.displays[dpy] = Record{};
    // The error handler is global to the process: setting it twice would make on_error its own
    // previous and recurse without end for a foreign Display.
    if (!r.installed) {
      r.previous = XSetErrorHandler(on_error);
      r.installed = true;
    }
  }
  XSetIOErrorExitHandler(dpy, on_connection_lost, nullptr);
  return DisplayPtr(dpy);
}

std::string take_error(Display* dpy) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.displays.find(dpy);
  if (it == r.displays.end()) return {};
  return std::exchange(it->second.first_error, std::string());
}

bool connection_lost(Display* dpy) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.displays.find(dpy);
  return it != r.displays.end() && it->second.lost;
}

}  // namespace voxlane::platform::x11
