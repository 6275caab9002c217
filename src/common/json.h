#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace voxlane::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses JSON that came from outside (server answers, files, pages). Refuses nesting deeper
// than `max_depth` before building anything; the error is the parser's text.
std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth = 64);
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text, std::size_t max_depth = 64);

// Compact text of a value; invalid UTF-8 in strings is replaced with U+FFFD instead of throwing.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

}  // namespace voxlane::json
