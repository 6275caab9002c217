#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>

#include "platform/x11/display.h"
#include "platform/x11/x11.h"

namespace voxlane::platform::x11 {
namespace {

// Sends one fake key event and waits until the server has handled it.
std::expected<void, std::string> fake_key(Display* dpy, KeyCode code, bool press) {
  if (!XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime))
    return std::unexpected(std::string("the X server refused the XTest key event"));
  XSync(dpy, False);
  if (connection_lost(dpy)) return std::unexpected(std::string("the connection to the X server was lost"));
  if (auto err = take_error(dpy); !err.empty()) return std::unexpected(err);
  return {};
}

std::expected<DisplayPtr, std::string> open_with_xtest() {
  auto dpy = open_display();
  if (!dpy) return dpy;
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy->get(), &event_base, &error_base, &major, &minor))
    return std::unexpected(std::string("the X server has no XTEST extension"));
  return dpy;
}

class XTestSynth final : public KeySynth {
 public:
  XTestSynth(DisplayPtr dpy, KeyCode control, KeyCode v) : dpy_(std::move(dpy)), control_(control), v_(v) {}
  std::expected<void, std::string> control_down() override { return fake_key(dpy_.get(), control_, true); }
  std::expected<void, std::string> v_click() override {
    if (auto down = fake_key(dpy_.get(), v_, true); !down) return down;
    return fake_key(dpy_.get(), v_, false);
  }
  std::expected<void, std::string> control_up() override { return fake_key(dpy_.get(), control_, false); }

 private:
  DisplayPtr dpy_;
  KeyCode control_;
  KeyCode v_;
};

// A key code in the server's range that no key symbol is bound to in any group or level, and that
// is no modifier; 0 when there is none.
KeyCode find_unmapped_keycode(Display* dpy) {
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  if (!syms) return 0;
  XModifierKeymap* mods = XGetModifierMapping(dpy);
  auto is_modifier = [&](int code) {
    if (!mods) return false;
    for (int i = 0; i < 8 * mods->max_keypermod; ++i)
      if (mods->modifiermap[i] == code) return true;
    return false;
  };
  KeyCode found = 0;
  for (int code = max_code; code >= min_code && !found; --code) {
    bool empty = true;
    for (int l = 0; l < per; ++l) empty = empty && syms[(code - min_code) * per + l] == NoSymbol;
    if (empty && !is_modifier(code)) found = static_cast<KeyCode>(code);
  }
  if (mods) XFreeModifiermap(mods);
  XFree(syms);
  return found;
}

}  // namespace

std::expected<std::unique_ptr<KeySynth>, std::string> start_key_synth() {
  auto dpy = open_with_xtest();
  if (!dpy) return std::unexpected(dpy.error());
  KeyCode control = XKeysymToKeycode(dpy->get(), XK_Control_L);
  if (!control) return std::unexpected(std::string("no key of the keyboard layout is Control"));
  KeyCode v = XKeysymToKeycode(dpy->get(), XK_v);
  if (!v)
    return std::unexpected(
        std::string("no key types \"v\" in any group of the keyboard layouts (a Latin layout is needed to paste)"));
  return std::make_unique<XTestSynth>(std::move(*dpy), control, v);
}

TypeResult type_unmapped_key() {
  // One connection for the process, opened at the first defuse; kept while it works.
  static std::mutex mu;
  static DisplayPtr dpy;
  static KeyCode code = 0;
  std::lock_guard lk(mu);
  if (dpy && connection_lost(dpy.get())) dpy.reset();
  if (!dpy) {
    auto opened = open_with_xtest();
    if (!opened) return {0, opened.error()};
    dpy = std::move(*opened);
    code = find_unmapped_keycode(dpy.get());
  }
  if (!code) return {0, "every key code of the keyboard has a key symbol"};
  if (auto down = fake_key(dpy.get(), code, true); !down) return {0, down.error()};
  if (auto up = fake_key(dpy.get(), code, false); !up) return {1, up.error()};
  return {2, {}};
}

}  // namespace voxlane::platform::x11
