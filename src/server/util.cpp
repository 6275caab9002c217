/*
 * Converts between bytes and Base64 text through libsodium.
 */
#include "server/util.h"

#include <cstring>

#include <sodium.h>

namespace voxlane::server::detail {

std::string to_base64(std::string_view bin) {
  // The length includes the final NUL that libsodium writes, which the resize below cuts off: 3
  // bytes need a buffer of 5 for 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Decoding never yields more bytes than there are characters, so this is room enough.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace voxlane::server::detail
