#pragma once
// Faults that a test build (VOXLANE_TEST_HOOKS; not the release tree that scripts/run builds) can be
// told to make at fixed places of the program, so that the crash path's tests fail exactly there.
// In other builds `fault_if_armed` is empty and nothing can arm it.
namespace voxlane::test_hooks {

enum class Fault {
  capture_callback,  // our callback on the sound server's thread, with the next captured block
};

#ifdef VOXLANE_TEST_HOOKS
// The next pass through `fault_if_armed(where)` calls through a null function pointer.
void arm(Fault where);
void fault_if_armed(Fault where);
#else
inline void fault_if_armed(Fault) {}
#endif

}  // namespace voxlane::test_hooks
