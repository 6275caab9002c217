#include "core/executor.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/thread.h"

namespace voxlane::core {

struct Executor::Impl {
  std::string name;
  std::mutex mu;
  std::condition_variable work_cv;  // a task was queued, or shutdown began
  std::condition_variable idle_cv;  // the queue ran empty with no task running
  std::deque<std::function<void()>> queue;
  std::size_t running = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
  std::mutex join_mu;  // one shutdown joins the workers

  void work() {
    std::unique_lock lk(mu);
    for (;;) {
      work_cv.wait(lk, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping and drained
      auto task = std::move(queue.front());
      queue.pop_front();
      ++running;
      lk.unlock();
      run(task);
      task = nullptr;  // captured state goes before the task counts as done
      lk.lock();
      --running;
      if (queue.empty() && running == 0) idle_cv.notify_all();
    }
  }

  void run(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      log::get("voxlane_lib")->error("Task on {} failed: {}", name, e.what());
    } catch (...) {
      log::get("voxlane_lib")->error("Task on {} failed with an unknown exception", name);
    }
  }
};

Executor::Executor(std::size_t threads, std::string name) : impl_(new Impl) {
  impl_->name = std::move(name);
  if (threads == 0) threads = 1;
  impl_->workers.reserve(threads);  // a started worker is never dropped for want of room
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      impl_->workers.push_back(threads::start(impl_->name, [impl = impl_] { impl->work(); }));
    } catch (const std::system_error& e) {
      // Fewer workers still run everything; none at all runs tasks on the poster's thread.
      log::get("voxlane_lib")->error("Executor {} could not start a worker: {}", impl_->name, e.what());
      break;
    }
  }
}

Executor::~Executor() {
  shutdown();
  delete impl_;
}

bool Executor::post(std::function<void()> task) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return false;
    if (!impl_->workers.empty()) {
      impl_->queue.push_back(std::move(task));
      impl_->work_cv.notify_one();
      return true;
    }
  }
  impl_->run(task);
  return true;
}

void Executor::wait_idle() {
  std::unique_lock lk(impl_->mu);
  impl_->idle_cv.wait(lk, [&] { return impl_->queue.empty() && impl_->running == 0; });
}

void Executor::shutdown() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->work_cv.notify_all();
  std::lock_guard join(impl_->join_mu);
  for (auto& t : impl_->workers) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task that shuts its own executor down: its worker ends after the task
      continue;
    }
    t.join();
  }
}

}  // namespace voxlane::core
