/*
 * Turns strings, floats and parsed nodes into text for TOML files, log lines and error messages.
 * Both quoting functions share one escaper and differ only in how some control characters are
 * spelled. describe builds on quote and float_value, so values in error texts look as they would
 * in a file.
 */
#include "store/toml_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace voxlane::toml_text {
namespace {

std::string escaped(std::string_view text, bool debug_form) {
  // A TOML file must be UTF-8 as a whole: ill-formed bytes (a device name, say) would make every
  // later load of the file fail.
  const std::string s = replace_invalid_utf8(text);
  std::string out = "\"";
  for (char ch : s) {
    // Bytes of multi-byte characters must compare as 128 and up; as a signed char they would be
    // negative and pass the control character test.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += debug_form ? "\\u{8}" : "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += debug_form ? "\\u{c}" : "\\f"; break;
      case '\0': out += debug_form ? "\\0" : "\\u0000"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, debug_form ? "\\u{%x}" : "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote(std::string_view s) { return escaped(s, false); }
std::string debug_quote(std::string_view s) { return escaped(s, true); }

std::string float_value(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, end);
  // 5.0 comes out as "5", which TOML would read as an integer, so it becomes "5.0"; "1e+30" stays
  // unchanged.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

// Each dereference relies on its case having matched the node's type. Tables and arrays are named
// without their contents.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + quote(*node.value<std::string>());
    case toml::node_type::integer: return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point: return "floating point `" + float_value(*node.value<double>()) + "`";
    case toml::node_type::boolean: return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    default: return "datetime";
  }
}

}  // namespace voxlane::toml_text
