/*
 * Checks how a language code and a text key become a displayed text, from the built-in tables down
 * to single keys. The Translate tests ask the real tables through translate() and compare some of
 * them with the JSON files in VOXLANE_LOCALES_DIR. The TranslateFrom tests pass small in-memory
 * tables through a LocaleSource, so that missing keys, wrong types and broken JSON can be tried
 * one at a time. The last test ties both sides together by comparing each compiled table with its
 * file.
 */
#include "core/locale.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json.h"

namespace voxlane {
namespace {

TEST(Translate, GermanQuitItem) { EXPECT_EQ(translate("de", "tray.quit"), "voxlane beenden"); }

// Codes match exactly: "DE" is not folded to "de", and "de-AT" is not shortened to it, so both get
// English.
TEST(Translate, CodesWithoutTheirOwnTableGiveEnglish) {
  for (const char* lang : {"en", "DE", "de-AT", "de_AT", "", "xx", "zh", "en-US", "d"}) {
    EXPECT_EQ(translate(lang, "tray.quit"), "Quit voxlane") << lang;
  }
}

TEST(Translate, UnknownKeyGivesTheKey) {
  EXPECT_EQ(translate("de", "tray.no_such_item"), "tray.no_such_item");
  EXPECT_EQ(translate("ja", "no.such.key"), "no.such.key");
  EXPECT_EQ(translate("en", "no.such.key"), "no.such.key");
}

// Each language with a table of its own gets its own text, not English.
TEST(Translate, EveryLanguageUsesItsOwnTable) {
  const auto english = json::parse(*files::read_file(std::filesystem::path(VOXLANE_LOCALES_DIR) / "en.json"));
  ASSERT_TRUE(english.has_value());
  int languages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VOXLANE_LOCALES_DIR)) {
    const auto code = entry.path().stem().string();
    // English is skipped because the inequality check below would compare it with itself.
    if (entry.path().extension() != ".json" || code == "en") continue;
    ++languages;
    const auto table = json::parse(*files::read_file(entry.path()));
    ASSERT_TRUE(table.has_value()) << code;
    for (const char* key : {"tray.quit", "tray.dashboard", "tray.tooltip", "window.setup_title"}) {
      EXPECT_EQ(translate(code, key), (*table)[key].get<std::string>()) << code << " " << key;
    }
    // The equality checks alone would still pass for a file that holds copied English text; this
    // one catches it for the quit item.
    EXPECT_NE(translate(code, "tray.quit"), (*english)["tray.quit"].get<std::string>()) << code;
  }
  // Counts the tables other than English, so adding or removing a locale file means changing this
  // number.
  EXPECT_EQ(languages, 35);
}

TEST(Translate, NativeKeysInEnglish) {
  EXPECT_EQ(translate("en", "tray.dashboard"), "Dashboard…");
  EXPECT_EQ(translate("en", "tray.tooltip"), "voxlane - Voice to Text");
  EXPECT_EQ(translate("en", "window.setup_title"), "voxlane Setup");
}

// Fixture tables: German lacks one key, holds a number for another; Japanese does not parse.
struct Fixture {
  // std::less<> lets find() take the string_view directly, without building a std::string for each
  // lookup.
  std::map<std::string, std::string, std::less<>> tables;
  LocaleSource source() const {
    // The function keeps a pointer to this fixture and returns views into its strings, so the
    // fixture must outlive each use of the source.
    return [this](std::string_view code) -> std::optional<std::string_view> {
      const auto it = tables.find(code);
      if (it == tables.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(TranslateFrom, FallsBackPerKeyToEnglishThenToTheKey) {
  Fixture f{{
      {"en", R"({"a.one": "One", "a.two": "Two", "a.three": "Three"})"},
      {"de", R"({"a.one": "Eins", "a.two": 2})"},
      {"ja", R"({"a.one": "一",)"},
      {"zz", R"({"a.one": "not an interface language"})"},
  }};
  const struct {
    const char* lang;
    const char* key;
    const char* want;
  } cases[] = {
      {"de", "a.one", "Eins"},    {"de", "a.two", "Two"},  // not a text in German
      {"de", "a.three", "Three"},                          // missing in German
      {"ja", "a.one", "One"},                              // its table does not parse
      {"fr", "a.one", "One"},                              // an interface language without a table here
      {"zz", "a.one", "One"},                              // a table, but not an interface language
      {"de", "a.four", "a.four"},                          // nowhere
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate_from(f.source(), c.lang, c.key), c.want) << c.lang << " " << c.key;
  }
}

TEST(TranslateFrom, BrokenEnglishGivesTheKey) {
  // The English table here is valid JSON but an array, so it holds no keys. German still answers
  // for its own key, and a key it lacks goes past English to the key itself.
  Fixture f{{{"en", "[\"not\", \"a table\"]"}, {"de", R"({"a.one": "Eins"})"}}};
  EXPECT_EQ(translate_from(f.source(), "de", "a.one"), "Eins");
  EXPECT_EQ(translate_from(f.source(), "de", "a.two"), "a.two");
  EXPECT_EQ(translate_from(f.source(), "en", "a.one"), "a.one");
}

TEST(CompiledLocaleTables, SameBytesAsTheFrontEndFiles) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VOXLANE_LOCALES_DIR)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    const auto code = entry.path().stem().string();
    const auto want = files::read_file(entry.path());
    ASSERT_TRUE(want.has_value()) << code;
    const auto got = compiled_locale_table(code);
    ASSERT_TRUE(got.has_value()) << code;
    // Compares raw bytes, so a difference in white space or line endings fails too, even where the
    // parsed JSON would be equal.
    EXPECT_EQ(*got, *want) << code;
  }
  // Without this, an empty or wrong directory would let the loop pass with nothing compared.
  EXPECT_GE(files, 2);
  EXPECT_FALSE(compiled_locale_table("zz").has_value());
}

}  // namespace
}  // namespace voxlane
