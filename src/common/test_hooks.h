#pragma once
// Places of the program where a test build (one whose target is compiled with VOXLANE_TEST_HOOKS;
// not the release tree that scripts/run builds) can be told to fault or to wait, so that the crash
// path's tests meet it exactly there. The declarations are the same in every build; in a build
// without the hooks the functions do nothing and nothing can arm them.
namespace voxlane::test_hooks {

enum class Fault {
  capture_callback,  // our callback on the sound server's thread, with the next captured block
};

enum class Hold {
  recording_file,  // the next recording's file, created only once the crash path has begun
};

// Test builds only: the next pass through `fault_if_armed(where)` calls through a null function
// pointer; the next pass through `hold_if_armed(where)` waits until the crash path has begun.
void arm(Fault where);
void arm(Hold where);

void fault_if_armed(Fault where);
void hold_if_armed(Hold where);

}  // namespace voxlane::test_hooks
