#include "common/thread.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace voxlane::threads {
namespace {

// Room for the crash handler's report (fixed buffers on the stack), the web engine's fault
// handler that runs before it, and a sanitizer's own report.
constexpr unsigned long kStackBytes = 256 * 1024;

// Plain data only, so that the crash handler reads them without running any initialiser.
thread_local bool t_own = false;       // started by this file
thread_local bool t_prepared = false;  // fault signals let through, alternate stack given
thread_local char t_name[64] = {};     // the whole name a thread of ours was started with

// The main thread's kernel name: a library's thread that still carries it has no name of its own.
char g_main_name[16] = {};
const bool g_main_name_taken = [] {
  pthread_getname_np(pthread_self(), g_main_name, sizeof g_main_name);
  return true;
}();

void let_fault_signals_through() {
  sigset_t faults;
  sigemptyset(&faults);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) sigaddset(&faults, sig);
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

struct RunArgs {
  std::string_view name;
  const std::function<void()>* body;
};

void* run_body(void* arg) {
  const auto* a = static_cast<const RunArgs*>(arg);
  detail::begin_own_thread(a->name);
  const SignalStack stack;
  (*a->body)();
  return nullptr;
}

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

namespace detail {

void begin_own_thread(std::string_view name) {
  t_own = true;
  t_prepared = true;
  std::memset(t_name, 0, sizeof t_name);
  std::memcpy(t_name, name.data(), std::min(name.size(), sizeof t_name - 1));
  char kernel[16] = {};  // what the kernel keeps
  if (name.empty()) std::strncpy(kernel, program_invocation_short_name, sizeof kernel - 1);
  else std::memcpy(kernel, name.data(), std::min(name.size(), sizeof kernel - 1));
  pthread_setname_np(pthread_self(), kernel);
  let_fault_signals_through();
}

}  // namespace detail

bool run_with_stack_size(std::string_view name, std::size_t stack_bytes, const std::function<void()>& body) {
  RunArgs args{name, &body};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, run_body, &args) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

void prepare_library_thread() noexcept {
  if (t_prepared) return;
  t_prepared = true;
  let_fault_signals_through();
  // Given back when the library ends the thread.
  static thread_local const SignalStack stack;
}

std::string_view current_name(char* buf, std::size_t cap) noexcept {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  if (t_own) return t_name[0] != '\0' ? std::string_view(t_name) : std::string_view("<unnamed>");
  if (cap < 16 || pthread_getname_np(pthread_self(), buf, cap) != 0 || buf[0] == '\0') return "<unnamed>";
  if (std::strcmp(buf, g_main_name) == 0) return "<unnamed>";
  return buf;
}

std::string current_name() {
  char buf[16] = {};
  return std::string(current_name(buf, sizeof buf));
}

}  // namespace voxlane::threads
