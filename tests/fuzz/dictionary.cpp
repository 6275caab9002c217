// The dictionary file: any text gives the whole list or an error, and a list read from it is
// written back to a file that reads as the same list.
#include "fuzz_util.h"
#include "store/dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxlane;
  auto dict = Dictionary::deserialize(fuzz::as_text(data, size));
  if (!dict) return 0;
  (void)dict->to_json();
  (void)dict->to_server_json().dump();
  auto text = dict->serialize();
  if (!text) return 0;
  auto again = Dictionary::deserialize(*text);
  FUZZ_REQUIRE(again.has_value(), "the written dictionary file reads back");
  FUZZ_REQUIRE(*again == *dict, "every entry survives a write");
  return 0;
}
