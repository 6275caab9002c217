#pragma once
// Where the ends of the process meet the rest of the program. Two ways can end it: a clean end
// (the tray's quit, a termination signal, an update, the restart) and the crash path after a fatal
// error. Whichever passes the gate first owns the ending: from then on nothing may start what the
// ending cleans up (a recording's file, a mute of the output), and the other way waits for it.
// The starts the endings must not miss go through the gate as passes.
//
// What holds, exactly:
// - A pass is granted only while neither ending has begun; one granted before is waited for by
//   the ending (at most its limit), so that what it started is there to be cleaned up.
// - A clean end that finds the crash path begun waits for it to end the process (never returns).
// - A crash path that finds a clean end begun waits for it to end the process, on every thread
//   but the clean end's own: a fault there (or in what it calls) takes the crash path at once, as
//   nothing else would end the process. The crash path's watchdog bounds that wait: a clean end
//   that has not ended the process by then has its ending taken over by the watchdog.
#include <chrono>

namespace voxlane::crash_gate {

// Held while one start (a recording's file created, the output muted) is under way. False once an
// ending has begun: the start must not happen.
class Pass {
 public:
  Pass() noexcept;
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  explicit operator bool() const noexcept { return granted_; }

 private:
  bool granted_ = false;
};

// True once the crash path has begun.
bool crash_begun() noexcept;

// For the clean ways out, before they undo what passes started (restore the output, remove the
// recordings): returns once no pass can be granted any more and those held by other threads were
// given back (waiting `limit` at most); when the crash path has begun, waits for it to end the
// process and never returns. Called again (on any thread) it returns at once.
void end_cleanly_or_wait_for_crash(std::chrono::milliseconds limit = std::chrono::milliseconds(500)) noexcept;

// For the crash path, async-signal-safe. Closes the gate and waits at most `limit` for the passes
// held by other threads (a pass the calling thread holds is its own, cut short by the fault). When
// a clean end has begun on another thread, waits for it to end the process instead and does not
// return (see above). `limit` 0: closes the gate and returns at once, whatever stands (the
// watchdog's form).
void begin_crash(std::chrono::milliseconds limit) noexcept;

}  // namespace voxlane::crash_gate
