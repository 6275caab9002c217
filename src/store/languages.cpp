#include "store/languages.h"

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
    {"uk", "Українська"},       {"kn", "ಕನ್ನಡ"},         {"ml", "മലയാളം"},     {"ja", "日本語"},
}};

namespace {

std::string_view cut_at(std::string_view s, char c) { return s.substr(0, s.find(c)); }

// The first preferred interface language of the user's environment, as a locale name such as
// "pt_BR.UTF-8": $LANGUAGE (a ":"-separated list; its first entry), else LC_ALL, LC_MESSAGES, LANG.
std::optional<std::string> preferred_ui_language() {
  if (const char* v = std::getenv("LANGUAGE"); v && *v) {
    std::string_view first = cut_at(v, ':');
    if (!first.empty()) return std::string(first);
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) return std::string(v);
  }
  return std::nullopt;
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
