#pragma once
// The small TOML writer behind the settings and dictionary files, whose layout is fixed byte for
// byte, and the debug form of texts that several log lines use.
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace voxlane::toml_text {

// A TOML basic string: quotes, backslash, control characters and DEL escaped, so no value can
// end the string or add lines (keys) of its own. Ill-formed UTF-8 becomes U+FFFD (also in the
// debug form), so the file stays readable.
std::string quote(std::string_view s);
// The debug form of a text in log lines: quoted, with \", \\, \n, \r, \t, \0 and \u{..} escapes.
std::string debug_quote(std::string_view s);
// A TOML float that reads back to the same double: always with a fraction or exponent.
std::string float_value(double v);
// "string \"x\"", "integer `5`", "boolean `true`", "table", ... for reader error texts.
std::string describe(const toml::node& node);

}  // namespace voxlane::toml_text
