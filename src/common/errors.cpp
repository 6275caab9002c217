/*
 * Joins a key and its arguments with "|": "k" with "a|b" gives "err:k|a/b".
 */
#include "common/errors.h"

namespace voxlane {

std::string coded_error(std::string_view key, const std::vector<std::string>& args) {
  std::string out = "err:";
  out += key;
  for (const auto& a : args) {
    out += '|';
    for (char c : a) out += (c == '|') ? '/' : c;
  }
  return out;
}

}  // namespace voxlane
