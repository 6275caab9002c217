#include "common/thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace voxlane::threads {
namespace {

// Room for the crash handler's report (fixed buffers on the stack), the web engine's fault
// handler that runs before it, and a sanitizer's own report.
constexpr unsigned long kStackBytes = 256 * 1024;

}  // namespace

SignalStack::SignalStack() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const unsigned long guard = page > 0 ? static_cast<unsigned long>(page) : 4096;
  size_ = std::max<unsigned long>(kStackBytes, static_cast<unsigned long>(::sysconf(_SC_SIGSTKSZ))) + guard;
  // A guard page below the stack: a handler that overruns it faults instead of writing elsewhere.
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  mapping_ = p;
  ::mprotect(p, guard, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(p) + guard;
  ss.ss_size = size_ - guard;
  stack_t old{};
  if (::sigaltstack(&ss, &old) != 0) return;
  installed_ = true;
  previous_sp_ = old.ss_sp;
  previous_size_ = old.ss_size;
  previous_flags_ = old.ss_flags & SS_DISABLE;
}

SignalStack::~SignalStack() {
  if (installed_) {
    stack_t old{};
    old.ss_sp = previous_sp_;
    old.ss_size = previous_size_;
    old.ss_flags = previous_flags_;
    if (::sigaltstack(&old, nullptr) != 0) {
      old = stack_t{};
      old.ss_flags = SS_DISABLE;
      ::sigaltstack(&old, nullptr);
    }
  }
  if (mapping_) ::munmap(mapping_, size_);
}

}  // namespace voxlane::threads
