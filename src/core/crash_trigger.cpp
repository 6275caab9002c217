// The test builds' crash trigger (see crash_trigger.h): crashes the process on request from the
// states its crash path must get through without help: the heap lock held by the failing thread,
// the logging's lock, an exhausted stack, the dynamic loader's lock held by a thread that never
// lets go, a jump to a bad address, or a fault on the sound server's thread.
#include "core/crash_trigger.h"

#include "common/test_hooks.h"

#ifdef VOXLANE_TEST_HOOKS

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "common/crash_gate.h"
#include "common/log.h"
#include "common/thread.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VOXLANE_SANITIZED_HEAP 1
#else
#include <malloc.h>
#endif

#ifdef VOXLANE_SANITIZED_HEAP
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace voxlane::core::crash {
namespace {

#ifdef VOXLANE_SANITIZED_HEAP
// The sanitizers' allocators cannot be stopped holding their lock: the failing thread's allocations
// and releases block for ever instead, as they would on glibc's held heap lock.
thread_local bool t_heap_locked = false;
void block_if_locked() {
  while (t_heap_locked) ::pause();
}

[[noreturn]] void crash_holding_heap_lock() {
  __sanitizer_install_malloc_and_free_hooks([](const volatile void*, std::size_t) { block_if_locked(); },
                                            [](const volatile void*) { block_if_locked(); });
  t_heap_locked = true;
  ::raise(SIGABRT);
  std::abort();
}
#else
// glibc's malloc_stats prints each arena's figures to stderr while it holds that arena's lock: with
// stderr a stream of ours, its first write is the moment to fail. Every thread shares the main
// arena (set up below), so the failing thread's own allocations would need that lock too.
ssize_t fail_in_write(void*, const char*, std::size_t) {
  ::raise(SIGABRT);
  return -1;
}

[[noreturn]] void crash_holding_heap_lock() {
  cookie_io_functions_t io{};
  io.write = fail_in_write;
  FILE* failing = ::fopencookie(nullptr, "w", io);
  if (failing) {
    std::setvbuf(failing, nullptr, _IONBF, 0);
    stderr = failing;
    ::malloc_stats();
  }
  std::abort();
}
#endif

// A sink that fails while the logging's lock is held (sinks are called under it).
class FailingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    if (std::string_view(m.payload.data(), m.payload.size()).find("crash trigger") != std::string_view::npos)
      ::raise(SIGILL);
  }
  void flush_() override {}
};

[[noreturn]] void crash_in_log_write() {
  auto logger = log::get("voxlane_lib");
  if (!logger->sinks().empty())
    if (auto all = std::dynamic_pointer_cast<spdlog::sinks::dist_sink<std::mutex>>(logger->sinks().front()))
      all->add_sink(std::make_shared<FailingSink>());
  logger->info("crash trigger: failing inside this log write");
  std::abort();
}

// Recursion without end: each level keeps a frame the compiler cannot fold away.
volatile bool g_bottom = false;
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_bottom) return frame[0];
  return recurse(depth + 1) + frame[0];
}

// Makes the thread named `name` ("main": the main thread) run out of its own stack: it is
// interrupted where it is, and recurses in the signal handler on its own stack.
void overflow_stack_of(const std::string& name) {
  pid_t target = 0;
  if (name == "main") {
    target = ::getpid();
  } else if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) target = static_cast<pid_t>(std::atoi(e->d_name));
    }
    ::closedir(dir);
  }
  if (target == 0) {
    log::get("voxlane_lib")->error("Crash trigger: no thread named {}", name);
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { recurse(0); };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGURG, &sa, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), target, SIGURG);
}

// A thread that loads `library`, whose constructor never returns: the loader's lock stays held.
void hold_loader_lock(const std::string& library) {
  threads::start("loader-hold", [library] { ::dlopen(library.c_str(), RTLD_NOW); }).detach();
}

// Code at an address where there is none: a call through a function pointer holding 0x10, or a
// return to 0x10 as through a return address overwritten on the stack. Either way the unwinder
// finds no frame information there and reads the "code" at that address to look for a signal frame.
constexpr std::uintptr_t kBadAddress = 0x10;

[[gnu::noinline]] void call_bad_address() {
  void (*volatile call)() = reinterpret_cast<void (*)()>(kBadAddress);
  call();
}

[[gnu::noinline]] void return_to_bad_address() {
#if defined(__x86_64__)
  asm volatile("pushq %0\n\tret" : : "i"(kBadAddress) : "memory");
#endif
  call_bad_address();
}

}  // namespace

void start_test_trigger_if_asked() {
  const char* fifo = std::getenv("VOXLANE_TEST_CRASH_TRIGGER");
  if (fifo == nullptr || *fifo == '\0') return;
  // Only a FIFO arms it: a plain file (or anything else) of that name is ignored.
  struct stat st{};
  if (::stat(fifo, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
#ifndef VOXLANE_SANITIZED_HEAP
  // Before any other thread allocates: one arena for all, so a held heap lock is every thread's.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  threads::start("crash-trigger", [path = std::string(fifo)] {
    try {
      for (;;) {
        std::ifstream in(path);  // waits for the test to open it for writing
        // The whole of what was written: a library's path after "loader:" may hold a blank.
        std::string word;
        std::getline(in, word);
        if (word == "allocator") crash_holding_heap_lock();
        if (word == "log") crash_in_log_write();
        if (word.starts_with("overflow:")) overflow_stack_of(word.substr(9));
        if (word.starts_with("loader:")) hold_loader_lock(word.substr(7));
        if (word == "bad-call") call_bad_address();
        if (word == "bad-return") return_to_bad_address();
        if (word == "capture-fault") test_hooks::arm(test_hooks::Fault::capture_callback);
        if (word == "late-recording") test_hooks::arm(test_hooks::Hold::recording_file);
        if (word == "bad-call-then-term") {
          // The quit's own way (a main-loop event) starts while the crash path runs.
          threads::start("term-sender", [] {
            const timespec step{0, 1'000'000};
            while (!crash_gate::crash_begun()) ::nanosleep(&step, nullptr);
            ::kill(::getpid(), SIGTERM);
          }).detach();
          call_bad_address();
        }
      }
    } catch (const std::exception& e) {
      log::get("voxlane_lib")->error("Crash trigger failed: {}", e.what());
    }
  }).detach();
}

}  // namespace voxlane::core::crash

#else

namespace voxlane::core::crash {
void start_test_trigger_if_asked() {}
}  // namespace voxlane::core::crash

#endif
