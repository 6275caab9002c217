#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxlane::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses JSON that came from outside (server answers, files, pages). Refuses nesting deeper
// than `max_depth` before building anything; the error is the parser's text.
std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth = 64);
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text, std::size_t max_depth = 64);

// Like parse, and also names the keys that the top-level object holds more than once (the value
// keeps the last of them), for readers that refuse a repeated key.
struct ParsedObject {
  Json value;
  std::vector<std::string> duplicate_keys;
};
std::expected<ParsedObject, std::string> parse_with_duplicates(std::string_view text, std::size_t max_depth = 64);

// Compact text of a value; invalid UTF-8 in strings is replaced with U+FFFD instead of throwing.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// How a reader's mismatch text names a value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
// "invalid type: {describe(value)}, expected {expected}".
std::string type_mismatch(const Json& value, std::string_view expected);

}  // namespace voxlane::json
