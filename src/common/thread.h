#pragma once
// Starting the program's own threads, and preparing the threads of libraries that run our
// callbacks. Every thread of ours is started here with its name, and gets an alternate signal
// stack of its own for the whole of its body, so that a fault on an exhausted stack (a runaway
// recursion) still reaches the crash handler, which runs on that stack, instead of ending the
// process without clean-up. The crash report takes the thread's name from here.
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace voxlane::threads {

// The name of a thread that has none of its own: its crash report says "<unnamed>", and tools
// show the process's name for it, not the name of the thread that started it.
inline constexpr std::string_view kUnnamed{};

// Gives the calling thread an alternate signal stack while it lives, and puts back the one it had
// (none, or one a sanitizer gave it) when it ends.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* mapping_ = nullptr;
  unsigned long size_ = 0;
  bool installed_ = false;
  void* previous_sp_ = nullptr;
  unsigned long previous_size_ = 0;
  int previous_flags_ = 0;
};

namespace detail {
// Run first on every thread of ours: the name (the whole of it for the crash report, the first 15
// bytes for the kernel) and the fault signals let through, whatever the starting thread blocked.
void begin_own_thread(std::string_view name);
}  // namespace detail

// Starts a thread named `name` (kUnnamed: none) running `body` with its own alternate signal stack.
template <class F>
std::thread start(std::string_view name, F&& body) {
  return std::thread([name = std::string(name), body = std::forward<F>(body)]() mutable {
    detail::begin_own_thread(name);
    SignalStack stack;
    body();
  });
}

// The same for a thread that is asked to stop: `body` is given the stop token.
template <class F>
std::jthread start_stoppable(std::string_view name, F&& body) {
  return std::jthread([name = std::string(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
    detail::begin_own_thread(name);
    SignalStack stack;
    body(std::move(stop));
  });
}

// Runs `body` on a thread named `name` whose stack has `stack_bytes`, and waits for it to end.
// False when the thread could not be started (then `body` did not run).
bool run_with_stack_size(std::string_view name, std::size_t stack_bytes, const std::function<void()>& body);

// Called on entry to our callbacks that a library runs on a thread of its own (the sound server's
// loop blocks every signal on its thread): the first call on such a thread lets the synchronous
// fault signals (SEGV, BUS, ILL, FPE, TRAP, ABRT) through and gives it an alternate signal stack
// for the rest of its life, so that a fault in our callback there takes the crash path. Later
// calls, and calls on threads of ours, only check a flag.
void prepare_library_thread() noexcept;

// The calling thread's name as a crash report shows it: "main" for the main thread; the name a
// thread of ours was started with, or "<unnamed>"; for a library's thread the name the library
// gave it ("<unnamed>" when it kept the main thread's). Async-signal-safe: `buf` holds a name read
// from the kernel.
std::string_view current_name(char* buf, std::size_t cap) noexcept;
std::string current_name();

}  // namespace voxlane::threads
