#include "common/crash_gate.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace voxlane::crash_gate {
namespace {

enum Owner : int { kOpen = 0, kCrash = 1, kCleanEnd = 2 };
std::atomic<int> g_owner{kOpen};
std::atomic<int> g_passes{0};   // held now, every thread
thread_local int t_passes = 0;  // held now by this thread

void pause_briefly() {
  const timespec step{0, 1'000'000};
  ::nanosleep(&step, nullptr);
}

}  // namespace

// Counted before the gate is looked at: either this thread sees it closed, or the crash path,
// which closes it before it counts, sees this pass.
Pass::Pass() noexcept {
  g_passes.fetch_add(1);
  ++t_passes;
  granted_ = g_owner.load() != kCrash;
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

void end_cleanly_or_wait_for_crash() noexcept {
  int expected = kOpen;
  if (g_owner.compare_exchange_strong(expected, kCleanEnd) || expected == kCleanEnd) return;
  for (;;) ::pause();
}

void begin_crash(std::chrono::milliseconds limit) noexcept {
  g_owner.store(kCrash);
  for (auto waited = std::chrono::milliseconds(0); g_passes.load() > t_passes && waited < limit;
       waited += std::chrono::milliseconds(1))
    pause_briefly();
}

}  // namespace voxlane::crash_gate
