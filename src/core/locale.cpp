#include "core/locale.h"

#include <algorithm>
#include <array>

#include "common/json.h"
#include "core/locale_tables.h"

namespace voxlane {
namespace {

// The interface languages that have a table of their own; English serves every other code.
constexpr std::array<std::string_view, 35> kOwnTables = {
    "be", "bg", "bs", "ca", "cs", "da", "de", "el", "es", "et", "fi", "fr", "gl", "hr", "hu", "id", "is", "it",
    "ja", "kn", "lv", "mk", "ml", "ms", "nl", "no", "pl", "pt", "ro", "ru", "sk", "sv", "tr", "uk", "vi",
};

// The text of `key` in one table's JSON, parsed afresh; nothing when the table does not parse,
// lacks the key or holds something other than a text there.
std::optional<std::string> lookup(const LocaleSource& tables, std::string_view code, std::string_view key) {
  const auto text = tables(code);
  if (!text) return std::nullopt;
  const auto table = json::parse(*text);
  if (!table || !table->is_object()) return std::nullopt;
  const auto it = table->find(key);
  if (it == table->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string translate_from(const LocaleSource& tables, std::string_view lang, std::string_view key) {
  const bool own = lang.size() == 2 && std::ranges::find(kOwnTables, lang) != kOwnTables.end();
  if (own) {
    if (auto text = lookup(tables, lang, key)) return std::move(*text);
  }
  if (auto text = lookup(tables, "en", key)) return std::move(*text);
  return std::string(key);
}

std::string translate(std::string_view lang, std::string_view key) {
  return translate_from(compiled_locale_table, lang, key);
}

std::optional<std::string_view> compiled_locale_table(std::string_view code) {
  for (const auto& entry : locale_tables::all()) {
    if (code == entry.code) return std::string_view(reinterpret_cast<const char*>(entry.data), entry.size);
  }
  return std::nullopt;
}

}  // namespace voxlane
