#include "store/languages.h"

#include <algorithm>
#include <cstdlib>

#include "common/json.h"

namespace voxlane {

const std::array<Language, 36> SUPPORTED_LANGUAGES = {{
    {"id", "Bahasa Indonesia"}, {"ms", "Bahasa Melayu"}, {"bs", "Bosanski"},   {"ca", "Català"},
    {"cs", "Čeština"},          {"da", "Dansk"},         {"de", "Deutsch"},    {"et", "Eesti"},
    {"en", "English"},          {"es", "Español"},       {"fr", "Français"},   {"gl", "Galego"},
    {"hr", "Hrvatski"},         {"is", "Íslenska"},      {"it", "Italiano"},   {"lv", "Latviešu"},
    {"hu", "Magyar"},           {"nl", "Nederlands"},    {"no", "Norsk"},      {"pl", "Polski"},
    {"pt", "Português"},        {"ro", "Română"},        {"sk", "Slovenčina"}, {"fi", "Suomi"},
    {"sv", "Svenska"},          {"vi", "Tiếng Việt"},    {"tr", "Türkçe"},     {"el", "Ελληνικά"},
    {"be", "Беларуская"},       {"bg", "Български"},     {"mk", "Македонски"}, {"ru", "Русский"},
    {"uk", "Українська"},       {"kn", "ಕನ್ನಡ"},          {"ml", "മലയാളം"},     {"ja", "日本語"},
}};

namespace {

std::string_view cut_at(std::string_view s, char c) { return s.substr(0, s.find(c)); }

// The "C" and "POSIX" locales (with or without a codeset) name no language.
bool is_c_locale(std::string_view name) {
  name = cut_at(cut_at(name, '@'), '.');
  return name == "C" || name == "POSIX";
}

// The first preferred interface language of the user's environment, as a locale name such as
// "pt_BR.UTF-8", read as gettext reads it: the locale is the first of LC_ALL, LC_MESSAGES, LANG that
// is set ("C" when none is); $LANGUAGE (a ":"-separated list, empty entries passed over) comes
// first, except when that locale is "C" or "POSIX".
std::optional<std::string> preferred_ui_language() {
  std::string_view locale = "C";
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) {
      locale = v;
      break;
    }
  }
  if (is_c_locale(locale)) return std::nullopt;
  if (const char* v = std::getenv("LANGUAGE"); v && *v) {
    std::string_view list = v;
    while (!list.empty()) {
      const std::string_view entry = cut_at(list, ':');
      if (!entry.empty()) return std::string(entry);
      list.remove_prefix(std::min(list.size(), entry.size() + 1));
    }
  }
  return std::string(locale);
}

}  // namespace

std::optional<std::string> match_language(std::string_view name) {
  // Locale names carry a codeset and a modifier ("de_DE.UTF-8@euro"); "C" and "POSIX" name no
  // language and match no code below.
  name = cut_at(cut_at(name, '@'), '.');
  name = cut_at(cut_at(name, '-'), '_');
  for (const auto& l : SUPPORTED_LANGUAGES) {
    if (l.code == name) return std::string(l.code);
  }
  return std::nullopt;
}

std::optional<std::string> system_language() {
  auto name = preferred_ui_language();
  if (!name) return std::nullopt;
  return match_language(*name);
}

std::string default_language() { return system_language().value_or("en"); }

std::string languages_json() {
  json::OrderedJson rows = json::OrderedJson::array();
  for (const auto& l : SUPPORTED_LANGUAGES) rows.push_back({std::string(l.code), std::string(l.native_name)});
  return json::dump(rows);
}

}  // namespace voxlane
