#include "platform/text_util.h"

#include <cstdint>

namespace voxlane::platform {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at `p`; U+FFFD for anything else.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  if (len == 1) return b(0) < 0x80 ? b(0) : 0xFFFD;
  char32_t c = b(0) & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b(k) & 0x3F);
  }
  return c;
}

std::size_t seq_len(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading characters.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = seq_len(static_cast<std::uint8_t>(text[start]));
    if (start + len > text.size() || !is_white_space(decode(text, start, len))) break;
    start += len;
  }
  // Trailing characters: walk back to each lead byte.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<std::uint8_t>(text[lead]) & 0xC0) == 0x80) --lead;
    std::size_t len = end - lead;
    if (seq_len(static_cast<std::uint8_t>(text[lead])) != len || !is_white_space(decode(text, lead, len))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_keep_empty(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

}  // namespace voxlane::platform
