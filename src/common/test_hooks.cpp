/*
 * Keeps one atomic flag per fault or hold point, which a test sets with arm and the next pass
 * through that point clears before it crashes or waits.
 */
#include "common/test_hooks.h"

#ifdef VOXLANE_TEST_HOOKS

#include <time.h>

#include <atomic>
#include <cstddef>

#include "common/crash_gate.h"
#include "common/log.h"

namespace voxlane::test_hooks {
namespace {
// Sized by the last enumerator, so one added after it must take its place here.
std::atomic<bool> g_faults[static_cast<std::size_t>(Fault::capture_callback) + 1];
std::atomic<bool> g_holds[static_cast<std::size_t>(Hold::recording_file) + 1];
}  // namespace

void arm(Fault where) { g_faults[static_cast<std::size_t>(where)].store(true); }
void arm(Hold where) { g_holds[static_cast<std::size_t>(where)].store(true); }

void fault_if_armed(Fault where) {
  // The exchange lets just one pass take the flag, even when several threads arrive together.
  if (!g_faults[static_cast<std::size_t>(where)].exchange(false)) return;
  void (*volatile call)() = nullptr;  // read at run time: the compiler cannot fold the call away
  call();
}

void hold_if_armed(Hold where) {
  if (!g_holds[static_cast<std::size_t>(where)].exchange(false)) return;
  log::get("voxlane_lib")->info("Test hook: holding here until the crash path begins");
  const timespec step{0, 1'000'000};
  while (!crash_gate::crash_begun()) ::nanosleep(&step, nullptr);
}

}  // namespace voxlane::test_hooks

#else

namespace voxlane::test_hooks {
// arm has no definition in this branch, so a call to it fails to link.
void fault_if_armed(Fault) {}
void hold_if_armed(Hold) {}
}  // namespace voxlane::test_hooks

#endif
