/*
 * Decides whether an xkb keymap gives the right Alt key an AltGr role, by scanning the symbols on
 * each level of each layout and stopping at the first match.
 */
#include "platform/keyboard_layout.h"

#include <xkbcommon/xkbcommon.h>

namespace voxlane::platform {

AltGrAnswer keymap_has_altgr(xkb_keymap* keymap) {
  if (!keymap) return AltGrAnswer::Unreadable;
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
  // Looked up by name, since a key's code can differ between keymaps.
  const xkb_keycode_t ralt = xkb_keymap_key_by_name(keymap, "RALT");
  if (layouts == 0 || ralt == XKB_KEYCODE_INVALID) return AltGrAnswer::Unreadable;
  for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, ralt, layout);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      // The symbols stay owned by the keymap, so nothing is freed here; a level without symbols
      // gives n = 0.
      const int n = xkb_keymap_key_get_syms_by_level(keymap, ralt, layout, level, &syms);
      for (int i = 0; i < n; ++i)
        if (syms[i] == XKB_KEY_ISO_Level3_Shift || syms[i] == XKB_KEY_Mode_switch) return AltGrAnswer::Yes;
    }
  }
  return AltGrAnswer::No;
}

}  // namespace voxlane::platform
