#pragma once
// Starting the program's own threads. Every thread gets an alternate signal stack of its own for
// the whole of its body, so that a fault on an exhausted stack (a runaway recursion) still reaches
// the crash handler, which runs on that stack, instead of ending the process without cleanup.
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace voxlane::threads {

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

// Starts a thread running `body` with its own alternate signal stack.
template <class F>
std::thread start(F&& body) {
  return std::thread([body = std::forward<F>(body)]() mutable {
    SignalStack stack;
    body();
  });
}

// The same for a thread that is asked to stop: `body` is given the stop token.
template <class F>
std::jthread start_stoppable(F&& body) {
  return std::jthread([body = std::forward<F>(body)](std::stop_token stop) mutable {
    SignalStack stack;
    body(std::move(stop));
  });
}

}  // namespace voxlane::threads
