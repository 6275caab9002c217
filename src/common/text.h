#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace voxlane {

// The first `n` characters (Unicode scalar values) of UTF-8 text. Never splits a character;
// malformed bytes count as one character each.
std::string truncate_chars(std::string_view text, std::size_t n);

// Turns an e-mail address into a file-name part: ASCII letters, digits, '-' and '.' stay,
// every other character (not byte) becomes '_'. A result longer than kMaxFileComponent bytes is
// cut and ends in '-' and 16 hex digits of a hash of the whole text, so that it still fits in a file
// name with a prefix and suffixes and each long address keeps a name of its own.
inline constexpr std::size_t kMaxFileComponent = 160;
std::string sanitize_file_component(std::string_view text);

// A link as log lines may show it: its query and fragment (tokens, nonces) masked as "?***", and
// every blank, control, quote, backslash or non-ASCII byte percent-escaped, so it stays one line.
std::string loggable_link(std::string_view link);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string replace_invalid_utf8(std::string_view text);

// `text` with leading and trailing Unicode white space (UTF-8) removed.
std::string_view trim_unicode_space(std::string_view text);

// Length in bytes of the UTF-8 sequence starting at text[i] (1 for a malformed byte).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace voxlane
