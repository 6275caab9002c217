/*
 * Sends fake key events through the XTEST extension, for paste chords and for a key without
 * symbols. start_key_synth resolves the key codes once and moves them with the connection into an
 * XTestSynth, whose methods the caller runs as separate steps. type_unmapped_key keeps a second,
 * static connection instead. Both paths send through fake_key, which turns the errors recorded by
 * display.cpp into return values.
 */
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/x11/display.h"
#include "platform/x11/x11.h"

namespace voxlane::platform::x11 {
namespace {

// Sends one fake key event and waits until the server has handled it.
std::expected<void, std::string> fake_key(Display* dpy, KeyCode code, bool press) {
  if (!XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime))
    return std::unexpected(std::string("the X server refused the XTest key event"));
  // The round trip brings any error of this event to on_error before take_error looks; without it
  // the failure would be blamed on a later event.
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

// The key codes of the modifier map (Shift, Lock, Control, Mod1 to Mod5) that are down now.
std::vector<KeyCode> held_modifier_keys(Display* dpy) {
  std::vector<KeyCode> held;
  char keys[32];
  XQueryKeymap(dpy, keys);
  XModifierKeymap* mods = XGetModifierMapping(dpy);
  if (!mods) return held;
  // The map is 8 rows of max_keypermod codes, padded with 0. XQueryKeymap gives one bit per key
  // code: code 37 is byte 4, bit 5.
  for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
    const KeyCode code = mods->modifiermap[i];
    const bool down = code != 0 && (keys[code / 8] & (1 << (code % 8)));
    // A key may sit in several modifier rows; it is listed once, so it gets one release.
    if (down && std::find(held.begin(), held.end(), code) == held.end()) held.push_back(code);
  }
  XFreeModifiermap(mods);
  return held;
}

// WM_CLASS of `w` or of its nearest ancestor below the root that has one.
std::optional<WindowClass> class_of(Display* dpy, Window w) {
  const Window root = DefaultRootWindow(dpy);
  // None and PointerRoot are special focus values, not windows to query. The depth limit bounds
  // the number of round trips.
  for (int depth = 0; w != None && w != PointerRoot && w != root && depth < 32; ++depth) {
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
      WindowClass c{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return c;
    }
    Window parent = None, root_return = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root_return, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  return std::nullopt;
}

class XTestSynth final : public KeySynth {
 public:
  XTestSynth(DisplayPtr dpy, KeyCode control, KeyCode v, KeyCode shift, KeyCode insert)
      : dpy_(std::move(dpy)), control_(control), v_(v), shift_(shift), insert_(insert) {}

  std::optional<WindowClass> focused_window_class() override {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_.get(), &focus, &revert);
    auto c = class_of(dpy_.get(), focus);
    // Left in the record, the error would be returned by the next fake_key as its own.
    take_error(dpy_.get());  // a window that went away meanwhile has no class
    return c;
  }
  // Stops at the first failure; the keys released before it stay released, and nothing here
  // presses them again.
  std::expected<void, std::string> release_held_modifiers() override {
    for (KeyCode code : held_modifier_keys(dpy_.get()))
      if (auto up = fake_key(dpy_.get(), code, false); !up) return up;
    return {};
  }
  std::expected<void, std::string> modifier_down(PasteChord chord) override {
    return fake_key(dpy_.get(), modifier(chord), true);
  }
  // Sends only the V or Insert key, so the chord takes effect only between modifier_down and
  // modifier_up with the same chord.
  std::expected<void, std::string> key_click(PasteChord chord) override {
    const KeyCode key = chord == PasteChord::CtrlV ? v_ : insert_;
    if (!key) return std::unexpected(std::string("no key of the keyboard layout is Insert"));
    if (auto down = fake_key(dpy_.get(), key, true); !down) return down;
    return fake_key(dpy_.get(), key, false);
  }
  std::expected<void, std::string> modifier_up(PasteChord chord) override {
    return fake_key(dpy_.get(), modifier(chord), false);
  }

 private:
  KeyCode modifier(PasteChord chord) const { return chord == PasteChord::CtrlV ? control_ : shift_; }

  DisplayPtr dpy_;
  // start_key_synth guarantees that all but insert_ are nonzero; insert_ is 0 when the layout has
  // no Insert key.
  KeyCode control_, v_, shift_, insert_;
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
  // A modifier key can lack symbols and still change the modifier state when pressed, so an empty
  // row alone is not enough.
  auto is_modifier = [&](int code) {
    if (!mods) return false;
    for (int i = 0; i < 8 * mods->max_keypermod; ++i)
      if (mods->modifiermap[i] == code) return true;
    return false;
  };
  KeyCode found = 0;
  for (int code = max_code; code >= min_code && !found; --code) {
    bool empty = true;
    // Each code has `per` consecutive entries: with min_code 8 and per 7, code 10 at l = 2 is
    // entry (10 - 8) * 7 + 2 = 16.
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
  KeyCode shift = XKeysymToKeycode(dpy->get(), XK_Shift_L);
  if (!shift) return std::unexpected(std::string("no key of the keyboard layout is Shift"));
  // May be 0 without failing the start: Ctrl+V needs no Insert, and key_click reports the lack
  // when the other chord is asked for.
  KeyCode insert = XKeysymToKeycode(dpy->get(), XK_Insert);
  return std::make_unique<XTestSynth>(std::move(*dpy), control, v, shift, insert);
}

TypeResult type_unmapped_key() {
  // One connection for the process, opened at the first defuse; kept while it works.
  static std::mutex mu;
  static DisplayPtr dpy;
  static KeyCode code = 0;
  // Held for the whole call, so it guards dpy and code and keeps one caller's press and release
  // together.
  std::lock_guard lk(mu);
  if (dpy && connection_lost(dpy.get())) dpy.reset();
  if (!dpy) {
    auto opened = open_with_xtest();
    if (!opened) return {0, opened.error()};
    dpy = std::move(*opened);
    // Searched again for each new connection, as the server behind it may have another keymap.
    code = find_unmapped_keycode(dpy.get());
  }
  if (!code) return {0, "every key code of the keyboard has a key symbol"};
  if (auto down = fake_key(dpy.get(), code, true); !down) return {0, down.error()};
  // 1 means the press was accepted but its release was not confirmed.
  if (auto up = fake_key(dpy.get(), code, false); !up) return {1, up.error()};
  return {2, {}};
}

}  // namespace voxlane::platform::x11
