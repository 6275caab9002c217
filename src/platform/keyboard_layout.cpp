#include "platform/keyboard_layout.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

#include "common/log.h"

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

AltGrAnswer keymap_has_altgr(xkb_keymap* keymap) {
  if (!keymap) return AltGrAnswer::Unreadable;
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
  const xkb_keycode_t ralt = xkb_keymap_key_by_name(keymap, "RALT");
  if (layouts == 0 || ralt == XKB_KEYCODE_INVALID) return AltGrAnswer::Unreadable;
  for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, ralt, layout);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap, ralt, layout, level, &syms);
      for (int i = 0; i < n; ++i)
        if (syms[i] == XKB_KEY_ISO_Level3_Shift || syms[i] == XKB_KEY_Mode_switch) return AltGrAnswer::Yes;
    }
  }
  return AltGrAnswer::No;
}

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
