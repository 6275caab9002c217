#include "common/test_hooks.h"

#ifdef VOXLANE_TEST_HOOKS

#include <atomic>
#include <cstddef>

namespace voxlane::test_hooks {
namespace {
std::atomic<bool> g_armed[static_cast<std::size_t>(Fault::capture_callback) + 1];
}  // namespace

void arm(Fault where) { g_armed[static_cast<std::size_t>(where)].store(true); }

void fault_if_armed(Fault where) {
  if (!g_armed[static_cast<std::size_t>(where)].exchange(false)) return;
  void (*volatile call)() = nullptr;  // read at run time: the compiler cannot fold the call away
  call();
}

}  // namespace voxlane::test_hooks

#endif
