/*
 * Pins the table of supported languages and the functions that choose from it. The table is
 * checked directly and through its JSON form, match_language is run on locale names, and
 * system_language and default_language are run against environment variables. Those variables are
 * shared by the whole process, so each row sets or unsets all four before it asks for the
 * language.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "store/languages.h"

namespace voxlane {
namespace {

TEST(Languages, TableOrderAndCodes) {
  EXPECT_EQ(SUPPORTED_LANGUAGES.front().code, "id");
  EXPECT_EQ(SUPPORTED_LANGUAGES.front().native_name, "Bahasa Indonesia");
  EXPECT_EQ(SUPPORTED_LANGUAGES[8].code, "en");
  EXPECT_EQ(SUPPORTED_LANGUAGES[18].code, "no");
  EXPECT_EQ(SUPPORTED_LANGUAGES[27].native_name, "Ελληνικά");
  EXPECT_EQ(SUPPORTED_LANGUAGES.back().code, "ja");
  EXPECT_EQ(SUPPORTED_LANGUAGES.back().native_name, "日本語");
  // The set drops repeats, so the size check below counts distinct codes, not rows.
  std::set<std::string_view> codes;
  for (const auto& l : SUPPORTED_LANGUAGES) {
    EXPECT_EQ(l.code.size(), 2u);
    EXPECT_TRUE(std::islower(l.code[0]) && std::islower(l.code[1])) << l.code;
    codes.insert(l.code);
  }
  EXPECT_EQ(codes.size(), 36u);
  const std::string rows = languages_json();
  // rfind from position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(rows.rfind("[[\"id\",\"Bahasa Indonesia\"],[\"ms\",\"Bahasa Melayu\"],", 0), 0u);
  EXPECT_NE(rows.find("[\"ja\",\"日本語\"]]"), std::string::npos);
}

TEST(Languages, MatchLanguage) {
  // Region, encoding and "@" modifier are cut off: "de_DE.ISO-8859-15@euro" gives "de". Matching
  // is case-sensitive ("EN" fails), a longer word is not shortened ("eng" is not "en"), and "nb"
  // is not mapped to "no".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"en-US", "en"},
      {"pt-BR", "pt"},
      {"de", "de"},
      {"sr-Latn-RS", std::nullopt},
      {"pt_BR", "pt"},
      {"nb-NO", std::nullopt},
      {"no_NO", "no"},
      {"zh-Hans-CN", std::nullopt},
      {"EN", std::nullopt},
      {"", std::nullopt},
      {"C", std::nullopt},
      {"POSIX", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"fr_FR.UTF-8", "fr"},
      {"ca_ES@valencia", "ca"},
      {"de_DE.ISO-8859-15@euro", "de"},
      {"eng", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(match_language(name), want) << name;
}

// The preferred language comes from $LANGUAGE (first non-empty entry), else LC_ALL, LC_MESSAGES,
// LANG; as with gettext, $LANGUAGE counts only when the locale is not "C" or "POSIX".
TEST(Languages, SystemLanguageFromTheEnvironment) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> want;
  };
  // With LC_ALL "POSIX" and LANG "en_US.UTF-8", LC_ALL hides LANG, so the locale is "POSIX" and
  // $LANGUAGE "de" is ignored.
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, nullptr, std::nullopt},
      {nullptr, nullptr, nullptr, "pt_BR.UTF-8", "pt"},
      {nullptr, nullptr, "it_IT.UTF-8", "pt_BR.UTF-8", "it"},
      {nullptr, "ru_RU.UTF-8", "it_IT.UTF-8", "pt_BR.UTF-8", "ru"},
      {"sv:en", "ru_RU.UTF-8", nullptr, nullptr, "sv"},
      {"nb:no", nullptr, nullptr, "en_US.UTF-8", std::nullopt},  // only the first entry counts
      {"", nullptr, nullptr, "fi_FI.UTF-8", "fi"},               // empty means unset
      {nullptr, "", nullptr, "fi_FI.UTF-8", "fi"},
      {nullptr, nullptr, nullptr, "C.UTF-8", std::nullopt},
      {nullptr, "POSIX", nullptr, "de_DE.UTF-8", std::nullopt},
      {":de", nullptr, nullptr, "en_US.UTF-8", "de"},
      {"::fr:de", nullptr, nullptr, "en_US.UTF-8", "fr"},
      {"de", nullptr, nullptr, "C", std::nullopt},
      {"de", "POSIX", nullptr, "en_US.UTF-8", std::nullopt},
      {"de", nullptr, nullptr, "C.UTF-8", std::nullopt},
      {"de", nullptr, nullptr, nullptr, std::nullopt},  // no locale set is the "C" locale
      {"de", nullptr, "C", "en_US.UTF-8", std::nullopt},
      {":", nullptr, nullptr, "it_IT.UTF-8", "it"},
  };
  for (const auto& c : cases) {
    // A null pointer must unset the variable, or the value from the previous row would leak into
    // this one.
    auto set = [](const char* var, const char* v) { v ? ::setenv(var, v, 1) : ::unsetenv(var); };
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(system_language(), c.want) << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
    EXPECT_EQ(default_language(), c.want.value_or("en"));
  }
}

}  // namespace
}  // namespace voxlane
