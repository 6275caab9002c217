#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace voxlane {

// Text of `key` in the interface language `lang` from the locale tables compiled into the
// program, for what native code draws itself (tray menu and tooltip, setup window title).
// `lang` picks its own table only when it is exactly one of the 35 two-letter codes other than
// "en"; any other value means English. A key the chosen table lacks, or holds as something
// other than a text, comes from English; a key English lacks too gives the key itself.
std::string translate(std::string_view lang, std::string_view key);

// The JSON text of a language's table, or nothing when there is none.
using LocaleSource = std::function<std::optional<std::string_view>(std::string_view code)>;

// `translate` over other tables (tests give it small fixtures).
std::string translate_from(const LocaleSource& tables, std::string_view lang, std::string_view key);

// The compiled table of `code`, byte for byte as in frontend/locales, or nothing.
std::optional<std::string_view> compiled_locale_table(std::string_view code);

}  // namespace voxlane
