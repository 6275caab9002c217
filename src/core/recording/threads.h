#pragma once
// The short-lived threads of the dictation (watchdogs, processing runs): started on demand, each
// body catching what it throws, and all of them joinable by wait_idle so that tests and shutdown
// can drain them.
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace voxlane::core {

class TaskThreads {
 public:
  ~TaskThreads();  // joins what is left
  // Starts `body` on a new thread named `what`; the error text when the thread cannot be started.
  std::optional<std::string> start(std::string what, std::function<void()> body);
  // The same for a thread without a name of its own ("<unnamed>"); `what` only names it in the log.
  std::optional<std::string> start_unnamed(std::string what, std::function<void()> body);
  // Waits until every thread started here has ended, those started meanwhile included.
  void wait_idle();

 private:
  struct Entry {
    std::thread thread;
    bool done = false;  // under mu_
  };
  std::optional<std::string> start_named(std::string_view name, std::string what, std::function<void()> body);
  void reap_done();  // joins the ended ones (never the caller's own)

  std::mutex mu_;
  std::list<Entry> threads_;
};

// Tests: make the next starts fail ("what" names the thread: "watchdog", "processing").
void set_thread_start_failure_for_tests(std::function<bool(const std::string& what)> fails);

}  // namespace voxlane::core
