// The settings file: any text either reads as a record or gives an error, and a record read from
// it comes back unchanged through the writer that every setter uses.
#include <cmath>

#include "fuzz_util.h"
#include "store/config.h"

namespace {

bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
  return *a == *b && std::signbit(*a) == std::signbit(*b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxlane;
  auto parsed = Config::parse(fuzz::as_text(data, size));
  if (!parsed) return 0;
  Config want = *parsed;
  want.behavior.ui_language.clear();  // read for the migration only, never written

  const std::string text = want.serialize();
  auto again = Config::parse(text);
  if (!again) std::fprintf(stderr, "written:\n%s\nerror: %s\n", text.c_str(), again.error().c_str());
  FUZZ_REQUIRE(again.has_value(), "the written settings file reads back");
  FUZZ_REQUIRE(same_number(again->behavior.pill_position_x, want.behavior.pill_position_x) &&
                   same_number(again->behavior.pill_position_y, want.behavior.pill_position_y),
               "pill position survives a write");
  // Compared above (NaN equals NaN there); the rest compares field by field.
  for (Config* c : {&*again, &want}) c->behavior.pill_position_x = c->behavior.pill_position_y = std::nullopt;
  if (!(*again == want))
    std::fprintf(stderr, "written:\n%s\nread back as:\n%s\n", text.c_str(), again->serialize().c_str());
  FUZZ_REQUIRE(*again == want, "every field survives a write");
  return 0;
}
