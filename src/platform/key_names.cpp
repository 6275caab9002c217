/*
 * Translates between key names, key identities and X key codes, with one table as the source for
 * each direction. Activation texts such as "left-alt+space" are split and looked up by name, key
 * events are looked up by code, and captured keys are turned back into names. Lookups scan the
 * rows in order and take the first match; they share no mutable state, so the order of calls does
 * not matter.
 */
#include "platform/key_names.h"

#include <array>
#include <vector>

#include "common/text.h"
#include "platform/text_util.h"

namespace voxlane::platform {
namespace {

// One row of the name table: the key, its names (the first is the one captured keys get) and the
// X key code that carries it (0: no key event carries it). X key codes are evdev codes plus 8.
struct Row {
  Key key;
  // Must not contain '+', which separates the keys in an activation text; hence "kp-plus" for the
  // keypad key.
  const char* name;
  // Null when there is none. It is accepted when parsing but never given out: "return" parses to
  // Enter, which is named "enter" again.
  const char* alias;
  std::uint32_t xcode;
};

// Example of a code: the A key is 30 in evdev, so its row holds 38. Take care with the delete
// keys: "delete" is an alias of Backspace, while Key::Delete answers to "forward-delete".
constexpr Row kRows[] = {
    {Key::LeftAlt, "left-alt", "left-option", 64},
    {Key::RightAlt, "right-alt", "right-option", 108},
    {Key::LeftControl, "left-control", nullptr, 37},
    {Key::RightControl, "right-control", nullptr, 105},
    {Key::LeftShift, "left-shift", nullptr, 50},
    {Key::RightShift, "right-shift", nullptr, 62},
    {Key::LeftMeta, "left-meta", "left-command", 133},
    {Key::RightMeta, "right-meta", "right-command", 134},
    {Key::CapsLock, "capslock", nullptr, 66},
    {Key::Fn, "fn", nullptr, 0},
    {Key::A, "a", nullptr, 38},
    {Key::B, "b", nullptr, 56},
    {Key::C, "c", nullptr, 54},
    {Key::D, "d", nullptr, 40},
    {Key::E, "e", nullptr, 26},
    {Key::F, "f", nullptr, 41},
    {Key::G, "g", nullptr, 42},
    {Key::H, "h", nullptr, 43},
    {Key::I, "i", nullptr, 31},
    {Key::J, "j", nullptr, 44},
    {Key::K, "k", nullptr, 45},
    {Key::L, "l", nullptr, 46},
    {Key::M, "m", nullptr, 58},
    {Key::N, "n", nullptr, 57},
    {Key::O, "o", nullptr, 32},
    {Key::P, "p", nullptr, 33},
    {Key::Q, "q", nullptr, 24},
    {Key::R, "r", nullptr, 27},
    {Key::S, "s", nullptr, 39},
    {Key::T, "t", nullptr, 28},
    {Key::U, "u", nullptr, 30},
    {Key::V, "v", nullptr, 55},
    {Key::W, "w", nullptr, 25},
    {Key::X, "x", nullptr, 53},
    {Key::Y, "y", nullptr, 29},
    {Key::Z, "z", nullptr, 52},
    {Key::Num0, "0", nullptr, 19},
    {Key::Num1, "1", nullptr, 10},
    {Key::Num2, "2", nullptr, 11},
    {Key::Num3, "3", nullptr, 12},
    {Key::Num4, "4", nullptr, 13},
    {Key::Num5, "5", nullptr, 14},
    {Key::Num6, "6", nullptr, 15},
    {Key::Num7, "7", nullptr, 16},
    {Key::Num8, "8", nullptr, 17},
    {Key::Num9, "9", nullptr, 18},
    {Key::Minus, "minus", nullptr, 20},
    {Key::Equal, "equal", nullptr, 21},
    {Key::LeftBracket, "leftbracket", nullptr, 34},
    {Key::RightBracket, "rightbracket", nullptr, 35},
    {Key::Backslash, "backslash", nullptr, 51},
    {Key::Semicolon, "semicolon", nullptr, 47},
    {Key::Quote, "quote", nullptr, 48},
    {Key::Comma, "comma", nullptr, 59},
    {Key::Period, "period", nullptr, 60},
    {Key::Slash, "slash", nullptr, 61},
    {Key::Grave, "grave", nullptr, 49},
    {Key::Space, "space", nullptr, 65},
    {Key::Tab, "tab", nullptr, 23},
    {Key::Enter, "enter", "return", 36},
    {Key::Escape, "escape", nullptr, 9},
    {Key::Backspace, "backspace", "delete", 22},
    {Key::Delete, "forward-delete", nullptr, 119},
    {Key::Up, "up", nullptr, 111},
    {Key::Down, "down", nullptr, 116},
    {Key::Left, "left", nullptr, 113},
    {Key::Right, "right", nullptr, 114},
    {Key::Home, "home", nullptr, 110},
    {Key::End, "end", nullptr, 115},
    {Key::PageUp, "pageup", nullptr, 112},
    {Key::PageDown, "pagedown", nullptr, 117},
    {Key::Insert, "help", nullptr, 118},
    {Key::F1, "f1", nullptr, 67},
    {Key::F2, "f2", nullptr, 68},
    {Key::F3, "f3", nullptr, 69},
    {Key::F4, "f4", nullptr, 70},
    {Key::F5, "f5", nullptr, 71},
    {Key::F6, "f6", nullptr, 72},
    {Key::F7, "f7", nullptr, 73},
    {Key::F8, "f8", nullptr, 74},
    {Key::F9, "f9", nullptr, 75},
    {Key::F10, "f10", nullptr, 76},
    {Key::F11, "f11", nullptr, 95},
    {Key::F12, "f12", nullptr, 96},
    {Key::F13, "f13", nullptr, 191},
    {Key::F14, "f14", nullptr, 192},
    {Key::F15, "f15", nullptr, 193},
    {Key::F16, "f16", nullptr, 194},
    {Key::F17, "f17", nullptr, 195},
    {Key::F18, "f18", nullptr, 196},
    {Key::F19, "f19", nullptr, 197},
    {Key::F20, "f20", nullptr, 198},
    {Key::Kp0, "kp0", nullptr, 90},
    {Key::Kp1, "kp1", nullptr, 87},
    {Key::Kp2, "kp2", nullptr, 88},
    {Key::Kp3, "kp3", nullptr, 89},
    {Key::Kp4, "kp4", nullptr, 83},
    {Key::Kp5, "kp5", nullptr, 84},
    {Key::Kp6, "kp6", nullptr, 85},
    {Key::Kp7, "kp7", nullptr, 79},
    {Key::Kp8, "kp8", nullptr, 80},
    {Key::Kp9, "kp9", nullptr, 81},
    {Key::KpDecimal, "kp-decimal", nullptr, 91},
    {Key::KpMultiply, "kp-multiply", nullptr, 63},
    {Key::KpPlus, "kp-plus", nullptr, 86},
    {Key::KpDivide, "kp-divide", nullptr, 106},
    {Key::KpEnter, "kp-enter", nullptr, 0},
    {Key::KpMinus, "kp-minus", nullptr, 82},
    {Key::PrintScreen, "printscreen", nullptr, 107},
    {Key::ScrollLock, "scrolllock", nullptr, 78},
    {Key::Pause, "pause", nullptr, 127},
    {Key::NumLock, "numlock", nullptr, 77},
    // The extra key between left Shift and "z" on 102-key keyboards: a key of its own, captured
    // as "backslash", with no name that parses to it.
    {Key::IntlBackslash, "backslash", nullptr, 94},
};

// The keypad's Enter arrives as a key event of the Enter key, as on the main block.
constexpr std::uint32_t kKeypadEnterXcode = 104;

// The pointer refers to the constant table, so it stays valid; it is null for a key without a row,
// such as Key::Other.
const Row* row_of(Key k) {
  for (const auto& r : kRows)
    if (r.key == k) return &r;
  return nullptr;
}

}  // namespace

// Compares exactly, with regard to case: "a" is found, "A" is not. Surrounding spaces are not
// removed here; parse_activation_key trims each piece first.
std::optional<KeyId> parse_key_name(std::string_view name) {
  for (const auto& r : kRows) {
    // Two rows carry the name "backslash". Skipping this one makes the name mean Key::Backslash
    // wherever the two rows stand in the table.
    if (r.key == Key::IntlBackslash) continue;
    if (name == r.name || (r.alias && name == r.alias)) return KeyId::named(r.key);
  }
  return std::nullopt;
}

// Gives the row's first name, never the alias. Without a name the result is empty, and key capture
// then leaves the key out of the combination it reports.
std::optional<std::string> key_to_name(const KeyId& key) {
  if (key.key == Key::Other) return std::nullopt;
  const Row* r = row_of(key.key);
  if (!r) return std::nullopt;
  return std::string(r->name);
}

// "left-control + space" splits into "left-control " and " space", which are trimmed and give a
// set of two keys. Order and repetition do not count: "enter+return" names the same key twice and
// gives a set of one.
std::optional<KeySet> parse_activation_key(std::string_view text) {
  KeySet keys;
  for (std::string_view piece : split_keep_empty(text, '+')) {
    auto k = parse_key_name(trim_unicode_space(piece));
    // One unknown piece rejects the whole text. Keeping the rest would yield a combination that
    // fires on fewer keys than were asked for. An empty piece matches no row, so it is rejected
    // too.
    if (!k) return std::nullopt;
    keys.insert(*k);
  }
  return keys;
}

// Yields a key for every code, known or not, so the caller has no failure to handle.
KeyId key_from_x_keycode(std::uint32_t keycode) {
  // Both Enter keys become one key identity, so a combination with "enter" is met by either of
  // them. The code has to be handled here because the KpEnter row holds 0 and the loop below would
  // not find it.
  if (keycode == kKeypadEnterXcode) return KeyId::named(Key::Enter);
  // Rows with code 0 are passed over; otherwise a key code of 0 would be reported as Fn, the first
  // such row.
  for (const auto& r : kRows)
    if (r.xcode != 0 && r.xcode == keycode) return KeyId::named(r.key);
  // The raw code is handed on, but key_to_name has no name for such a key.
  return KeyId::other(keycode);
}

// The reverse of key_from_x_keycode for keys that have a code of their own. Enter gives 36, the
// main block's key, not the keypad's 104; Fn and KpEnter give none, as does a key without a row.
std::optional<std::uint32_t> x_keycode_of(Key key) {
  const Row* r = row_of(key);
  if (!r || r->xcode == 0) return std::nullopt;
  return r->xcode;
}

// Quotes the text as it was entered and does not say which piece failed. KeyMonitor returns this
// message both when starting and when changing the activation key.
std::string invalid_activation_key_error(std::string_view text) {
  return "Invalid activation key '" + std::string(text) + "': not every part is a key this platform can monitor";
}

}  // namespace voxlane::platform
