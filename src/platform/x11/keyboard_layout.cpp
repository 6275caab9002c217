// The keyboard layout of the X server: its keymap read through xkbcommon-x11 and judged by the
// backend-free keymap_has_altgr.
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

#include "common/log.h"
#include "platform/keyboard_layout.h"

namespace voxlane::platform {
namespace {

const char* const kTarget = "voxlane_lib::platform::keyboard_layout";

// The X server's keymap of the core keyboard; null when it cannot be read.
xkb_keymap* read_x_keymap(xkb_context* ctx) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, nullptr), xcb_disconnect);
  if (!conn || xcb_connection_has_error(conn.get())) return nullptr;
  if (!xkb_x11_setup_xkb_extension(conn.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    return nullptr;
  const int32_t device = xkb_x11_get_core_keyboard_device_id(conn.get());
  if (device < 0) return nullptr;
  return xkb_x11_keymap_new_from_device(ctx, conn.get(), device, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

}  // namespace

bool has_altgr_layout() {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                 xkb_context_unref);
  AltGrAnswer answer = AltGrAnswer::Unreadable;
  if (ctx) {
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(read_x_keymap(ctx.get()), xkb_keymap_unref);
    answer = keymap_has_altgr(keymap.get());
  }
  if (answer == AltGrAnswer::Unreadable) {
    log::get(kTarget)->warn("Could not read the keyboard layout; assuming AltGr and defaulting to right-control");
    return true;
  }
  return answer == AltGrAnswer::Yes;
}

}  // namespace voxlane::platform
