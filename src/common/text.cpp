/*
 * Walks UTF-8 text one character at a time to check, clean, convert, shorten and trim it. The
 * checks, conversions and trims step with decode_utf8, which rejects ill-formed sequences;
 * truncate_chars and sanitize_file_component need only the looser utf8_sequence_length. Both give
 * a length of at least 1 even for bad bytes, so the loops advance on any input. Nothing is kept
 * between calls. The trim functions return views into the caller's text, which must outlive them.
 */
#include "common/text.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace voxlane {

// Needs i < s.size(). Looks only at the lead byte's range and the continuation bits, so E0 80 80
// counts as 3 here although decode_utf8 rejects it. A broken or cut sequence counts as 1.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b >= 0xE0 && b <= 0xEF) len = 3;
  else if (b >= 0xF0 && b <= 0xF4) len = 4;
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  // Bounds for the second byte only. The narrower ones after E0 and F0 exclude overlong forms,
  // after ED the surrogates, and after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 == 0xE0) len = 3, lo = 0xA0;
  else if (b0 == 0xED) len = 3, hi = 0x9F;
  else if (b0 >= 0xE1 && b0 <= 0xEF) len = 3;
  else if (b0 == 0xF0) len = 4, lo = 0x90;
  else if (b0 == 0xF4) len = 4, hi = 0x8F;
  else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
  else return {std::nullopt, 1};
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9 this gives 3, and the loop makes it 3 * 64 + 0x29 = 0xE9.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {std::nullopt, k};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not consumed, as it may start a character: E2 82 41 yields an error of
    // length 2, then 'A'.
    if (b < lo || b > hi) return {std::nullopt, k};
    lo = 0x80, hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.value) return false;
    i += ch.length;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8(text, i);
    if (ch.value) out.append(text.substr(i, ch.length));
    else out += "\xEF\xBF\xBD";
    i += ch.length;
  }
  return out;
}

bool is_dropped_control(char32_t c) { return (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F); }

// True exactly when strip_control_chars would change the text, ill-formed bytes included.
bool has_control_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (is_dropped_control(b)) return true;
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.value || is_dropped_control(*ch.value)) return true;
    i += ch.length;
  }
  return false;
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.value) out += "\xEF\xBF\xBD";
    else if (!is_dropped_control(*ch.value)) out.append(text.substr(i, ch.length));
    i += ch.length;
  }
  return out;
}

std::string readable_excerpt(std::string_view text, std::size_t max_chars) {
  const std::string clean = strip_control_chars(text);
  std::string out = truncate_chars(clean, max_chars);
  // The truncated text is a prefix of `clean`, so a smaller size means something was cut. The
  // ellipsis comes on top of max_chars.
  if (out.size() < clean.size()) out += "\u2026";
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8(text, i);
    out += ch.value && *ch.value < 0x100 ? static_cast<char>(*ch.value) : '?';
    i += ch.length;
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += utf8_sequence_length(text, i);
  return std::string(text.substr(0, i));
}

// A character outside the kept set gives one underscore however many bytes it has, so the result
// is plain ASCII and can be cut at any byte.
std::string sanitize_file_component(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    out += keep ? c : '_';
    i += utf8_sequence_length(text, i);
  }
  if (out.size() <= kMaxFileComponent) return out;
  // Too long for a file name with its prefix and suffixes: a head of it and a hash of the whole
  // original text (FNV-1a, 64 bits), so that different long addresses keep different names.
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char tail[18];
  std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(h));
  // The tail is a dash and 16 hex digits, 17 characters, so the result is exactly
  // kMaxFileComponent long.
  out.resize(kMaxFileComponent - 17);
  return out + tail;
}

// The query and fragment are hidden, and the rest is escaped to stay on one line: "/a b?k=1"
// becomes "/a%20b?***". An existing '%' is left as it is.
std::string loggable_link(std::string_view link) {
  const auto cut = link.find_first_of("?#");
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (const unsigned char c : link.substr(0, cut)) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut != std::string_view::npos) out += "?***";
  return out;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte offsets of the first character that is not white space and of the end of the last one
// ({size, 0} when there is none). Ill-formed bytes are no white space.
std::pair<std::size_t, std::size_t> non_space_span(std::string_view text) {
  // `first` equal to the size means none found yet; `last` moves on with each further non-space
  // character, so inner spaces stay within the span.
  std::size_t first = text.size(), last = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.value || !is_white_space(*ch.value)) {
      if (first == text.size()) first = i;
      last = i + ch.length;
    }
    i += ch.length;
  }
  return {first, last};
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  const auto [first, last] = non_space_span(text);
  return first >= last ? std::string_view() : text.substr(first, last - first);
}

// Leading white space is kept, but text made up of nothing else still gives an empty view.
std::string_view trim_unicode_space_end(std::string_view text) {
  const auto [first, last] = non_space_span(text);
  return first >= last ? std::string_view() : text.substr(0, last);
}

}  // namespace voxlane
