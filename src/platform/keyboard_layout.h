#pragma once

struct xkb_keymap;

namespace voxlane::platform {

// True when, in any layout (group) of the keymap, the right Alt key gives ISO_Level3_Shift or
// Mode_switch; Unreadable when there is no keymap, no layout or no right Alt key.
enum class AltGrAnswer { Yes, No, Unreadable };
AltGrAnswer keymap_has_altgr(xkb_keymap* keymap);

// Asks the X server's current keymap afresh at every call (the X11 backend,
// x11/keyboard_layout.cpp). An unreadable keymap is logged and counts as having AltGr.
bool has_altgr_layout();

}  // namespace voxlane::platform
