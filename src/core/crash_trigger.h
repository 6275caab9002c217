#pragma once
// The crash trigger of the test builds (VOXLANE_TEST_HOOKS; not the release tree that scripts/run
// builds): with VOXLANE_TEST_CRASH_TRIGGER naming a FIFO (anything else is ignored), a thread
// "crash-trigger" waits for a word written to it and crashes the process from a state the crash
// path must survive:
//   "allocator"      raises SIGABRT while the heap lock is held (as glibc does on a corrupted heap)
//   "log"            raises SIGILL inside a log write
//   "overflow:NAME"  makes the thread NAME ("main": the main thread) recurse until its stack is
//                    exhausted
//   "loader:PATH"    has a thread load the library PATH (whose constructor is expected never to
//                    return, holding the loader's lock)
//   "bad-call"       calls through a function pointer holding 0x10
//   "bad-return"     returns to 0x10, as through an overwritten return address
//   "capture-fault"  makes our capture callback on the sound server's thread call through a null
//                    function pointer with the next captured block
//   "late-recording" makes the next recording's file wait until the crash path has begun (a key
//                    press at the moment of a crash)
//   "bad-call-then-term"  calls through 0x10 and, once the crash path has begun, has the process
//                         sent SIGTERM (a clean quit while the crash path runs)
// Does nothing in other builds or without the variable.
namespace voxlane::core::crash {

void start_test_trigger_if_asked();

}  // namespace voxlane::core::crash
