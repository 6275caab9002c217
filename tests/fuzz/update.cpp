// The update package's signature and the versions it offers: any signature text and public key
// text is verified or refused with a reason, and "newer" is a strict order.
// Input: package bytes, NUL, signature text, NUL, public key text, NUL, version, NUL, version.
#include "fuzz_util.h"
#include "server/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxlane;
  const auto f = fuzz::fields(fuzz::as_text(data, size), 5);
  auto verdict = server::verify_minisign(f[0], f[1], f[2]);
  FUZZ_REQUIRE(verdict || !verdict.error().empty(), "a refusal gives its reason");
  FUZZ_REQUIRE(!(server::version_newer(f[3], f[4]) && server::version_newer(f[4], f[3])), "newer is asymmetric");
  FUZZ_REQUIRE(!server::version_newer(f[3], f[3]), "no version is newer than itself");
  return 0;
}
