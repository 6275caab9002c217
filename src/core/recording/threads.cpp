/*
 * Runs each task on its own thread and keeps a list entry for it until the thread is joined. A
 * body's exceptions end in the log, and the thread then marks its entry done. Each new start first
 * joins the entries already marked, so the list does not grow with finished threads, while
 * draining joins the rest.
 */
#include "core/recording/threads.h"

#include <exception>
#include <system_error>

#include "common/log.h"
#include "common/thread.h"

namespace voxlane::core {

namespace {
std::mutex g_fail_mu;
std::function<bool(const std::string&)> g_fail;
}  // namespace

void set_thread_start_failure_for_tests(std::function<bool(const std::string& what)> fails) {
  std::lock_guard lk(g_fail_mu);
  g_fail = std::move(fails);
}

TaskThreads::~TaskThreads() { wait_idle(); }

std::optional<std::string> TaskThreads::start(std::string what, std::function<void()> body) {
  // A copy, because `what` is moved away in the same call that receives the name as a view.
  const std::string name = what;
  return start_named(name, std::move(what), std::move(body));
}

std::optional<std::string> TaskThreads::start_unnamed(std::string what, std::function<void()> body) {
  return start_named(threads::kUnnamed, std::move(what), std::move(body));
}

std::optional<std::string> TaskThreads::start_named(std::string_view name, std::string what,
                                                    std::function<void()> body) {
  {
    std::lock_guard lk(g_fail_mu);
    if (g_fail && g_fail(what)) return std::string("Resource temporarily unavailable");
  }
  // Has to come before the lock below: it takes mu_ itself, and the mutex is not recursive.
  reap_done();
  std::lock_guard lk(mu_);
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  try {
    // mu_ is held while the thread is created, so even a body that ends at once cannot mark its
    // entry done before the handle is stored in it.
    it->thread = threads::start(name, [this, it, what, body = std::move(body)]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        log::get("voxlane_lib")->error("Thread {} failed: {}", what, e.what());
      } catch (...) {
        log::get("voxlane_lib")->error("Thread {} failed with an unknown exception", what);
      }
      body = nullptr;  // what it captured goes before the thread counts as ended
      std::lock_guard lk(mu_);
      it->done = true;
    });
  } catch (const std::system_error& e) {
    threads_.erase(it);
    return std::string(e.what());
  }
  return std::nullopt;
}

void TaskThreads::reap_done() {
  std::list<Entry> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      // Splicing moves the node into the other list, hence `next` is fetched first. The joins then
      // happen without the lock.
      if (it->done) ended.splice(ended.end(), threads_, it);
      it = next;
    }
  }
  for (auto& e : ended) e.thread.join();
}

void TaskThreads::wait_idle() {
  // Bodies may start further threads while these are joined, so it loops until the list is found
  // empty.
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) return;
      all.splice(all.end(), threads_);
    }
    // An entry's `done` is written by its thread under mu_, so the list nodes must stay alive
    // until the join: they do, in `all`.
    for (auto& e : all) {
      if (e.thread.get_id() == std::this_thread::get_id()) {
        e.thread.detach();
        continue;
      }
      e.thread.join();
    }
  }
}

}  // namespace voxlane::core
