#include "common/crash_gate.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace voxlane::crash_gate {
namespace {

enum Owner : int { kOpen = 0, kCrash = 1, kCleanEnd = 2 };
std::atomic<int> g_owner{kOpen};
std::atomic<int> g_passes{0};              // held now, every thread
thread_local int t_passes = 0;             // held now by this thread
thread_local bool t_ends_cleanly = false;  // this thread has begun the clean end

void wait_for_other_passes(std::chrono::milliseconds limit) {
  const timespec step{0, 1'000'000};
  for (auto waited = std::chrono::milliseconds(0); g_passes.load() > t_passes && waited < limit;
       waited += std::chrono::milliseconds(1))
    ::nanosleep(&step, nullptr);
}

[[noreturn]] void wait_for_the_other_ending() {
  for (;;) ::pause();
}

}  // namespace

// Counted before the gate is looked at: either this thread sees it closed, or the ending, which
// closes it before it counts, sees this pass.
Pass::Pass() noexcept {
  g_passes.fetch_add(1);
  ++t_passes;
  granted_ = g_owner.load() == kOpen;
  if (!granted_) {
    --t_passes;
    g_passes.fetch_sub(1);
  }
}

Pass::~Pass() {
  if (!granted_) return;
  --t_passes;
  g_passes.fetch_sub(1);
}

bool crash_begun() noexcept { return g_owner.load() == kCrash; }

void end_cleanly_or_wait_for_crash(std::chrono::milliseconds limit) noexcept {
  int expected = kOpen;
  if (g_owner.compare_exchange_strong(expected, kCleanEnd)) {
    t_ends_cleanly = true;
    wait_for_other_passes(limit);
    return;
  }
  if (expected == kCleanEnd) {
    t_ends_cleanly = true;
    return;
  }
  wait_for_the_other_ending();
}

void begin_crash(std::chrono::milliseconds limit) noexcept {
  int expected = kOpen;
  if (!g_owner.compare_exchange_strong(expected, kCrash) && expected == kCleanEnd) {
    // The clean end ends the process; only its own thread, or the watchdog, takes over.
    if (limit.count() > 0 && !t_ends_cleanly) wait_for_the_other_ending();
    g_owner.store(kCrash);
  }
  wait_for_other_passes(limit);
}

}  // namespace voxlane::crash_gate
