// Activation-key texts as the settings file and the pages give them: a key the settings accept is
// one the key monitor can parse and watch, and named keys keep their names.
#include "fuzz_util.h"
#include "platform/key_names.h"
#include "store/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxlane;
  const std::string_view text = fuzz::as_text(data, size);
  const auto keys = platform::parse_activation_key(text);
  if (keys) {
    for (const auto& k : *keys) {
      const auto name = platform::key_to_name(k);
      FUZZ_REQUIRE(name.has_value(), "a parsed key is a named key");
      const auto back = platform::parse_key_name(*name);
      FUZZ_REQUIRE(back && *back == k, "a key's name parses to the same key");
    }
  }
  if (valid_activation_key(text)) {
    FUZZ_REQUIRE(keys.has_value(), "a key the settings accept is one the monitor parses");
    for (const auto& k : *keys) FUZZ_REQUIRE(platform::x_keycode_of(k.key).has_value(), "an accepted key is watchable");
  }
  (void)platform::invalid_activation_key_error(text);
  return 0;
}
