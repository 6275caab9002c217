// A library whose constructor never returns: the thread that loads it keeps the dynamic loader's
// lock for ever.
#include <unistd.h>

namespace {
[[gnu::constructor]] void hold_the_loader() {
  static const char kHeld[] = "test library: holding the loader\n";
  (void)::write(STDERR_FILENO, kHeld, sizeof kHeld - 1);
  for (;;) ::pause();
}
}  // namespace
