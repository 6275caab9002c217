/*
 * Turns JSON text into values and values back into text, with failures returned as strings instead
 * of thrown. Each parse entry point first scans the raw text for nesting depth and only then runs
 * the library parser, whose exceptions are caught here. The output side names a value's type for
 * mismatch messages and shares the dump that tolerates bad UTF-8.
 */
#include "common/json.h"

#include <algorithm>

namespace voxlane::json {
namespace {

// Counts open brackets without checking that they match; malformed text is left to the parser.
// With max_depth 2, "[[1]]" passes and "[[[" fails at its third bracket.
std::expected<void, std::string> check_depth(std::string_view text, std::size_t max_depth) {
  // Measure the nesting first, so hostile input never reaches the recursive builder.
  std::size_t level = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside a string are text, so they must not count. An escaped quote does not end the
    // string.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++level > max_depth) return std::unexpected("nesting deeper than " + std::to_string(max_depth) + " levels");
    } else if (c == '}' || c == ']') {
      // The level is unsigned, so a stray closer at zero must not wrap it round.
      if (level > 0) --level;
    }
  }
  return {};
}

template <class J>
std::expected<J, std::string> parse_limited(std::string_view text, std::size_t max_depth) {
  if (auto ok = check_depth(text, max_depth); !ok) return std::unexpected(ok.error());
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth) {
  return parse_limited<Json>(text, max_depth);
}
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text, std::size_t max_depth) {
  return parse_limited<OrderedJson>(text, max_depth);
}

std::expected<ParsedObject, std::string> parse_with_duplicates(std::string_view text, std::size_t max_depth) {
  if (auto ok = check_depth(text, max_depth); !ok) return std::unexpected(ok.error());
  ParsedObject out;
  std::vector<std::string> seen;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means keys of the top-level object; repeats in nested objects go unreported. A key
    // present three times is listed twice.
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) out.duplicate_keys.push_back(key);
      else seen.push_back(key);
    }
    // Returning false would drop the element from the result.
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // Goes through dump above, as a plain v.dump() throws on invalid UTF-8.
    case Json::value_t::string: return "string " + dump(v);
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string type_mismatch(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace voxlane::json
