// The executor: named workers, waiting for idle, draining at shutdown, failing tasks logged.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/log.h"
#include "core/executor.h"
#include "support/log_lines.h"

namespace voxlane::core {
namespace {

class ExecutorTest : public ::testing::Test {
 protected:
  // A fresh capture for each test, since the fixture is rebuilt per test. The log checks below
  // read its lines through log::captured().
  voxlane::testing::LogCapture log_;
};

TEST_F(ExecutorTest, WaitIdleCoversTasksPostedByTasksAndAThrowingTaskIsLoggedAndSkipped) {
  // The name is 15 characters long, which with its terminator fills the 16 bytes Linux allows for
  // a thread name. A longer one could not be read back whole.
  Executor ex(3, "background-work");
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    ex.post([&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lk(mu);
        names.insert(name);
      }
      // Posted from inside a running task, so wait_idle must not return when just the first 20 are
      // finished. Each of them adds one here, which gives the 20 expected below.
      ex.post([&] { ++done; });  // a follow-up task counts for wait_idle too
    });
  }
  ex.post([] { throw std::runtime_error("disk full"); });
  // An int carries no what(), so this one has to end in the "unknown exception" line.
  ex.post([] { throw 42; });
  ex.wait_idle();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(names, std::set<std::string>{"background-work"});
  auto lines = log::captured();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error|voxlane_lib|Task on background-work failed: disk full"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "error|voxlane_lib|Task on background-work failed with an unknown exception"),
            lines.end());
  ex.post([&] { ++done; });  // the workers survived the failures
  ex.wait_idle();
  EXPECT_EQ(done.load(), 21);
}

TEST_F(ExecutorTest, ShutdownRunsWhatIsQueuedThenRefusesNewTasks) {
  auto ex = std::make_unique<Executor>(1, "drain");
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  // Holds the single worker until release is set, so the five tasks below are still queued behind
  // it. Shutdown then has 1 + 5 = 6 increments to finish.
  ex->post([&] {
    while (!release.load()) std::this_thread::yield();
    ++done;
  });
  for (int i = 0; i < 5; ++i) ex->post([&] { ++done; });
  release = true;
  ex->shutdown();
  EXPECT_EQ(done.load(), 6);
  // The count staying at 6 after the reset shows that the refused task was dropped, not run late.
  EXPECT_FALSE(ex->post([&] { ++done; }));
  ex->shutdown();  // again: nothing happens
  ex.reset();
  EXPECT_EQ(done.load(), 6);
}

}  // namespace
}  // namespace voxlane::core
