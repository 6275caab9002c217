/*
 * Turns an accelerator text into key grabs on the X root window and runs a callback when those
 * keys are pressed. grab() resolves the key to a keycode, asks the server for it and records the
 * shortcut only once the grabs have held; key_filter() then matches incoming presses against the
 * recorded list.
 */
#include "shell/shortcut_grab.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
// Xlib names its status type with a macro that collides with ours.
#undef Status

namespace voxlane::shell {

namespace {
// A grab matches the exact modifier state, so a press with Caps Lock or Num Lock on needs a grab
// of its own: four per shortcut.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
}  // namespace

ShortcutGrabs::~ShortcutGrabs() {
  if (filter_installed_) gdk_window_remove_filter(gdk_get_default_root_window(), key_filter, this);
}

GdkFilterReturn ShortcutGrabs::key_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<ShortcutGrabs*>(data);
  auto* xe = static_cast<XEvent*>(xevent);
  if (xe->type != KeyPress) return GDK_FILTER_CONTINUE;
  // Lock and pointer-button bits are dropped, so a state of ControlMask | LockMask still equals a
  // shortcut stored with ControlMask.
  const unsigned mods = xe->xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
  for (const auto& s : self->shortcuts_) {
    if (static_cast<int>(xe->xkey.keycode) == s.keycode && mods == s.acc.modifiers) {
      if (s.on_press) s.on_press();
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

Status ShortcutGrabs::grab(const std::string& accelerator, std::function<void()> on_press) {
  auto acc = parse_accelerator(accelerator);
  if (!acc) return std::unexpected(acc.error());
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return std::unexpected(std::string("global shortcuts need an X11 display"));
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  const ::Window root = gdk_x11_get_default_root_xwindow();
  const int keycode = XKeysymToKeycode(dpy, acc->keysym);
  if (keycode == 0) return std::unexpected("no key for " + accelerator + " on this keyboard");
  // The server lets one client grab the same key twice, so a duplicate has to be caught here.
  for (const auto& s : shortcuts_)
    if (s.keycode == keycode && s.acc.modifiers == acc->modifiers)
      return std::unexpected("shortcut " + accelerator + " is already registered");
  gdk_x11_display_error_trap_push(display);
  for (unsigned v : kLockVariants) XGrabKey(dpy, keycode, acc->modifiers | v, root, False, GrabModeAsync, GrabModeAsync);
  // Grab errors arrive asynchronously; this round trip brings them in before the trap is popped.
  XSync(dpy, False);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    gdk_x11_display_error_trap_push(display);
    // Some variants may have been granted before another failed, so all four are released.
    for (unsigned v : kLockVariants) XUngrabKey(dpy, keycode, acc->modifiers | v, root);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    return std::unexpected("shortcut " + accelerator + " is taken by another program");
  }
  if (!filter_installed_) {
    gdk_window_add_filter(gdk_get_default_root_window(), key_filter, this);
    filter_installed_ = true;
  }
  shortcuts_.push_back({*acc, keycode, std::move(on_press)});
  return {};
}

}  // namespace voxlane::shell
