#pragma once
#include <cstddef>
#include <optional>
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

// The character at text[i]: a well-formed UTF-8 sequence gives its scalar value and length; an
// ill-formed one gives no value and the length of its maximal ill-formed subpart (at least 1),
// the unit that replace_invalid_utf8 turns into one U+FFFD.
struct Utf8Char {
  std::optional<char32_t> value;
  std::size_t length;
};
Utf8Char decode_utf8(std::string_view text, std::size_t i);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string replace_invalid_utf8(std::string_view text);

// A control character that text from outside (a server's answer, a file) must not carry into a
// terminal, the clipboard or a log line: C0 (U+0000 to U+001F) other than line feed and tab, DEL
// and C1 (U+0080 to U+009F).
bool is_dropped_control(char32_t c);
// Whether `text` holds such a control character or an ill-formed sequence.
bool has_control_chars(std::string_view text);
// `text` without those control characters; every ill-formed sequence becomes U+FFFD, so that no
// stray byte can act as an 8-bit control. Well-formed text otherwise stays exactly as it is.
std::string strip_control_chars(std::string_view text);
// `text` without those control characters and cut to its first `max_chars` characters, with "…"
// after a cut: a server's error text as a person reads it in a message and a log line.
std::string readable_excerpt(std::string_view text, std::size_t max_chars);

// ISO 8859-1 of UTF-8 text: characters beyond U+00FF and ill-formed sequences become '?'.
std::string utf8_to_latin1(std::string_view text);

// `text` with leading and trailing Unicode white space (the White_Space property) removed;
// ill-formed bytes count as no white space.
std::string_view trim_unicode_space(std::string_view text);
// The same, trailing white space only.
std::string_view trim_unicode_space_end(std::string_view text);

// Length in bytes of the UTF-8 sequence starting at text[i], checking only that the continuation
// bytes are there (1 for a malformed byte): the counting unit of truncate_chars.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace voxlane
