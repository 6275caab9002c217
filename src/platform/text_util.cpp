/*
 * Splits text into views of the caller's buffer, which must outlive them.
 */
#include "platform/text_util.h"

namespace voxlane::platform {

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
    // After a trailing separator this equals text.size(), where substr still gives an empty piece.
    from = at + 1;
  }
}

}  // namespace voxlane::platform
