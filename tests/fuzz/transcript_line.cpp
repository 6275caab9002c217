// One line of the transcript log: any text is an entry or rejected, and an entry written as a
// line is one line (no line end inside) that reads as the same entry.
#include "fuzz_util.h"
#include "store/transcript_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxlane;
  auto entry = TranscriptEntry::from_line(fuzz::as_text(data, size));
  if (!entry) return 0;
  const std::string line = entry->to_line();
  FUZZ_REQUIRE(line.find('\n') == std::string::npos, "an entry is written on one line");
  auto again = TranscriptEntry::from_line(line);
  FUZZ_REQUIRE(again.has_value(), "the written line reads back");
  FUZZ_REQUIRE(*again == *entry, "every field survives a write");
  (void)transcript_log::to_json_array({*entry});
  return 0;
}
