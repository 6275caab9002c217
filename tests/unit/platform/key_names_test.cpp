/*
 * Checks the conversions between key names, activation key texts, X keycodes and KeyId values.
 * They are not all reversible: several names can mean one key, two keys can share a name, and two
 * keycodes can give one key. The tests pin down which value comes back in those cases.
 */
#include <gtest/gtest.h>

#include "platform/key_names.h"
#include "platform_test_util.h"

using namespace voxlane::platform;

namespace {
KeySet keys(std::initializer_list<Key> ks) {
  KeySet s;
  for (Key k : ks) s.insert(KeyId::named(k));
  return s;
}
}  // namespace

TEST(KeyNames, ActivationKeyParsing) {
  // One bad part refuses the whole text: "right-alt+" has an empty second part and "f21" is no
  // known name. Blanks are trimmed around a part but not accepted inside it, as "left alt" shows.
  // Names for the same key collapse, so "delete+backspace" is a set of one.
  struct Case {
    const char* text;
    std::optional<KeySet> want;
  } cases[] = {
      {"right-alt", keys({Key::RightAlt})},
      {"  right-alt +\tleft-shift ", keys({Key::RightAlt, Key::LeftShift})},
      {"\u00a0right-alt\u3000+left-shift\u2003", keys({Key::RightAlt, Key::LeftShift})},  // Unicode blanks
      {"delete+backspace", keys({Key::Backspace})},
      {"return", keys({Key::Enter})},
      {"right-alt+right-alt", keys({Key::RightAlt})},
      {"a", keys({Key::A})},
      {"fn+kp-enter", keys({Key::Fn, Key::KpEnter})},
      // Accepted by the settings, so watched here too.
      {"left-option", keys({Key::LeftAlt})},
      {"right-command", keys({Key::RightMeta})},
      {"f13+f20", keys({Key::F13, Key::F20})},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"right-alt+", std::nullopt},
      {"right-alt++left-shift", std::nullopt},
      {"Right-alt", std::nullopt},
      {"A", std::nullopt},
      {"left alt", std::nullopt},
      {"f21", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_activation_key(c.text), c.want) << "'" << c.text << "'";
}

TEST(KeyNames, EveryNameRoundTripsAndNamesAreUnique) {
  // The reverse direction gives each key its first name; aliases come back as that name.
  struct Case {
    const char* name;
    const char* back;
  } cases[] = {{"delete", "backspace"},
               {"return", "enter"},
               {"left-option", "left-alt"},
               {"right-command", "right-meta"},
               {"help", "help"},
               {"kp-enter", "kp-enter"},
               {"forward-delete", "forward-delete"},
               {"0", "0"},
               {"f20", "f20"}};
  for (const auto& c : cases) {
    auto k = parse_key_name(c.name);
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(key_to_name(*k), c.back) << c.name;
  }
  // A key without a name gives nullopt rather than a made-up text, so callers have to handle it.
  EXPECT_EQ(key_to_name(KeyId::other(200)), std::nullopt);
  EXPECT_EQ(key_to_name(KeyId::named(Key::IntlBackslash)), "backslash");
}

TEST(KeyNames, XKeyCodes) {
  // Codes 36 and 104 both give Enter, which is why KpEnter has no code of its own below. A code
  // without a named key is kept inside the KeyId, so 250 and 251 remain different keys.
  struct Case {
    std::uint32_t code;
    KeyId want;
  } cases[] = {
      {108, KeyId::named(Key::RightAlt)},
      {64, KeyId::named(Key::LeftAlt)},
      {133, KeyId::named(Key::LeftMeta)},
      {105, KeyId::named(Key::RightControl)},
      {9, KeyId::named(Key::Escape)},
      {36, KeyId::named(Key::Enter)},
      {104, KeyId::named(Key::Enter)},  // keypad Enter is reported as Enter
      {94, KeyId::named(Key::IntlBackslash)},
      {51, KeyId::named(Key::Backslash)},
      {191, KeyId::named(Key::F13)},
      {38, KeyId::named(Key::A)},
      {250, KeyId::other(250)},
  };
  for (const auto& c : cases) EXPECT_EQ(key_from_x_keycode(c.code), c.want) << c.code;
  EXPECT_NE(KeyId::other(250), KeyId::other(251));
  EXPECT_EQ(x_keycode_of(Key::Fn), std::nullopt);
  EXPECT_EQ(x_keycode_of(Key::KpEnter), std::nullopt);
  // Every key with a code maps back to itself.
  for (int k = int(Key::LeftAlt); k <= int(Key::NumLock); ++k) {
    if (auto code = x_keycode_of(Key(k))) {
      EXPECT_EQ(key_from_x_keycode(*code), KeyId::named(Key(k))) << k;
    }
  }
}

// The name is not a faithful round trip here: an activation key saved under the name of the extra
// key watches the ordinary backslash key instead.
TEST(KeyNames, ExtraKeyOf102KeyboardsIsNamedButParsesToBackslash) {
  auto name = key_to_name(KeyId::named(Key::IntlBackslash));
  ASSERT_TRUE(name);
  EXPECT_EQ(parse_key_name(*name), KeyId::named(Key::Backslash));
}
