#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace voxlane::platform {

// The named keys. `Other` stands for any key without a name and carries its X key code.
enum class Key : std::uint8_t {
  Other,
  LeftAlt,
  RightAlt,
  LeftControl,
  RightControl,
  LeftShift,
  RightShift,
  LeftMeta,
  RightMeta,
  CapsLock,
  Fn,
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  Num0,
  Num1,
  Num2,
  Num3,
  Num4,
  Num5,
  Num6,
  Num7,
  Num8,
  Num9,
  Minus,
  Equal,
  LeftBracket,
  RightBracket,
  Backslash,
  IntlBackslash,
  Semicolon,
  Quote,
  Comma,
  Period,
  Slash,
  Grave,
  Space,
  Tab,
  Enter,
  Escape,
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
  Kp0,
  Kp1,
  Kp2,
  Kp3,
  Kp4,
  Kp5,
  Kp6,
  Kp7,
  Kp8,
  Kp9,
  KpDecimal,
  KpMultiply,
  KpPlus,
  KpDivide,
  KpEnter,
  KpMinus,
  PrintScreen,
  ScrollLock,
  Pause,
  NumLock,
};

// One physical key as the key listener reports it. Two `Other` keys are equal only when their
// codes are equal; for a named key the code plays no part.
struct KeyId {
  Key key = Key::Other;
  std::uint32_t code = 0;

  static constexpr KeyId named(Key k) { return {k, 0}; }
  static constexpr KeyId other(std::uint32_t code) { return {Key::Other, code}; }
  friend bool operator==(const KeyId& a, const KeyId& b) {
    return a.key == b.key && (a.key != Key::Other || a.code == b.code);
  }
};

struct KeyIdHash {
  std::size_t operator()(const KeyId& k) const {
    return std::hash<std::uint64_t>()((std::uint64_t(k.key) << 32) | (k.key == Key::Other ? k.code : 0));
  }
};

using KeySet = std::unordered_set<KeyId, KeyIdHash>;

// Exact, case-sensitive lookup of one key name; none for anything else, the empty text included.
std::optional<KeyId> parse_key_name(std::string_view name);

// The one name of a named key (its first name); none for `Other`.
std::optional<std::string> key_to_name(const KeyId& key);

// "+"-joined names, each trimmed of white space, to the set of keys that must be held at once.
// None when any piece (an empty one included) is not a key name.
std::optional<KeySet> parse_activation_key(std::string_view text);

// The key behind an X key code (evdev key codes, as the X server reports them).
KeyId key_from_x_keycode(std::uint32_t keycode);

// The X key code of a named key; none for keys no key event carries ("fn", "kp-enter").
std::optional<std::uint32_t> x_keycode_of(Key key);

// "Invalid activation key '{}': not every part is a key this platform can monitor"
std::string invalid_activation_key_error(std::string_view text);

}  // namespace voxlane::platform
