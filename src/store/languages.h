#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace voxlane {

struct Language {
  std::string_view code;         // two lower-case letters
  std::string_view native_name;  // the language's own name for itself
};

// The 36 supported languages in display order.
extern const std::array<Language, 36> SUPPORTED_LANGUAGES;

// The user's preferred interface language when it is one of SUPPORTED_LANGUAGES. On Linux the
// first of $LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG that is set and not empty.
std::optional<std::string> system_language();
// system_language(), else "en".
std::string default_language();

// The matching step alone: cuts `name` at its first "-", then at its first "_" (and drops a
// ".codeset" and "@modifier"), and compares the rest exactly with the table's codes.
std::optional<std::string> match_language(std::string_view name);

// The reply of cmd_get_languages: [[code, native name], ...] in table order, compact.
std::string languages_json();

}  // namespace voxlane
