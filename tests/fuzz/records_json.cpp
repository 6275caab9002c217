// The session record of the server's session endpoint and the setup wizard's choices: any JSON
// text is read or refused with an error, and a session record the pages get reads back the same.
#include "fuzz_util.h"
#include "store/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxlane;
  const std::string_view text = fuzz::as_text(data, size);
  if (auto info = SessionInfo::from_json_text(text)) {
    const std::string shown = json::dump(info->to_json());
    auto again = SessionInfo::from_json_text(shown);
    FUZZ_REQUIRE(again.has_value(), "the session record the pages get reads back");
    FUZZ_REQUIRE(*again == *info, "every field of the session record survives");
    (void)json::dump(SessionStatus::authenticated(*info).to_json());
  }
  if (auto value = json::parse(text)) {
    if (auto cfg = OnboardingConfig::from_json(*value)) (void)cfg->language.size();
    (void)json::dump(*value);
  }
  if (auto ordered = json::parse_ordered(text)) (void)json::dump(*ordered);
  return 0;
}
