#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>

#include "common/files.h"
#include "platform/x11/display.h"
#include "platform/x11/x11.h"

namespace voxlane::platform::x11 {
namespace {

class XiKeyListener final : public KeyListener {
 public:
  std::expected<void, std::string> run(std::shared_ptr<HookCallback> callback,
                                       const std::function<void()>& listening) override {
    auto opened = open_display();
    if (!opened) return std::unexpected(opened.error());
    Display* dpy = opened->get();
    int opcode = 0, first_event = 0, first_error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &first_event, &first_error))
      return std::unexpected(std::string("The X server has no XInput extension"));
    // 2.2 at least: under 2.0 the server withholds raw events while another client grabs the
    // keyboard (a menu, a window switcher), and the release of a held key never arrives.
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
      return std::unexpected("The X server offers XInput " + std::to_string(major) + "." + std::to_string(minor) +
                             ", not 2.2");
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    XSync(dpy, False);
    if (auto err = take_error(dpy); !err.empty()) return std::unexpected("Cannot listen to raw key events: " + err);

    // Written when a newer monitor takes over, so the wait below needs no timeout.
    files::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return std::unexpected("Cannot make the listener's wake descriptor: " + files::sys_error(errno));
    if (!install(callback, wake.get())) return {};  // a newer monitor is already listening
    // The server queues every raw key event from the XSync above on: none is missed from here.
    listening();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(dpy, cookie)) continue;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
          const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
          InputEvent input{cookie->evtype == XI_RawKeyPress ? InputEvent::Kind::Press : InputEvent::Kind::Release,
                           key_from_x_keycode(static_cast<std::uint32_t>(raw->detail))};
          if (is_current(*callback)) callback->on_event(input);
        }
        XFreeEventData(dpy, cookie);
      }
      if (!is_current(*callback)) return {};  // a newer monitor took over
      if (connection_lost(dpy)) {
        uninstall(*callback);
        return std::unexpected(std::string("The connection to the X server was lost"));
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        uninstall(*callback);
        return std::unexpected("Waiting for key events failed: " + files::sys_error(errno));
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        uninstall(*callback);
        return std::unexpected(std::string("The connection to the X server was lost"));
      }
    }
  }
};

}  // namespace

std::shared_ptr<KeyListener> make_key_listener() { return std::make_shared<XiKeyListener>(); }

}  // namespace voxlane::platform::x11
