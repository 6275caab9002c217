#pragma once
// Where the crash path meets the rest of the program. Once a fatal error has begun the crash path,
// nothing may start what that path has already cleaned up (a recording's file, a mute of the
// output), and a clean quit may not end the process under it. The crash handler closes the gate;
// the starts it must not miss go through it, and the clean ways out wait for the crash path.
#include <chrono>

namespace voxlane::crash_gate {

// Held while one start (a recording's file created, the output muted) is under way. False when
// the crash path has begun: the start must not happen. The crash path waits a short while for
// the passes other threads hold, so that what they started is there to be cleaned up.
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

// For the clean ways out (quit, restart), just before the process ends or is replaced: returns
// when no crash path has begun (from then on none can start a new file or mute either); when one
// has, waits for it to end the process and never returns.
void end_cleanly_or_wait_for_crash() noexcept;

// For the crash handler, async-signal-safe: closes the gate and waits at most `limit` for the
// passes held by other threads (a pass the calling thread holds is its own, cut short by the fault).
void begin_crash(std::chrono::milliseconds limit) noexcept;

}  // namespace voxlane::crash_gate
