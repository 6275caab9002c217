#include "common/json.h"

namespace voxlane::json {
namespace {

template <class J>
std::expected<J, std::string> parse_limited(std::string_view text, std::size_t max_depth) {
  // Measure the nesting first, so hostile input never reaches the recursive builder.
  std::size_t level = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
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
      if (level > 0) --level;
    }
  }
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

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace voxlane::json
