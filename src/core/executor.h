#pragma once
// The application's own executor for background work (dictionary pushes, plan refresh,
// asynchronous page commands, short jobs of the dictation): a fixed set of named worker threads
// over one queue, in place of detached threads. It is drained at shutdown and in tests.
#include <cstddef>
#include <functional>
#include <string>

namespace voxlane::core {

class Executor {
 public:
  // Starts `threads` workers named `name` (at least one).
  Executor(std::size_t threads, std::string name);
  // Runs what is queued, then joins the workers.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`; false when the executor is shut down (the task is not run). A task that
  // throws is logged and the worker goes on.
  bool post(std::function<void()> task);
  // Blocks until the queue is empty and no task runs (tasks posted meanwhile included).
  void wait_idle();
  // Refuses new tasks, runs what is queued and joins the workers. Idempotent.
  void shutdown();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace voxlane::core
