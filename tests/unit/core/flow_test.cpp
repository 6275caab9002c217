// The normal flow over a shell in memory: what each variant builds and in which order, the tray
// menu and its re-translation, quit, and the dictionary pull schedule.
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "../store/store_fixture.h"
#include "core/flow/normal_flow.h"
#include "core/locale.h"
#include "fake_shell.h"
#include "fakes.h"

namespace voxlane::core {
namespace {

using fakes::FakeKeys;
using fakes::Trace;
using testing::FakeShell;

// Linux keeps at most 15 characters of a thread name plus the terminator, so 16 bytes are enough.
// A longer name shows up cut, which is why a test below expects "key-monitor-ini", exactly 15
// characters.
std::string current_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Runs a NormalFlow whose callbacks do nothing but write a line into calls, so a test can compare
// what was called, in which order and on which thread. Some callbacks arrive on the flow's own
// threads, hence the lock around the list.
class FlowTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    shell.monitor_list = {{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 1.0, true}};
    NormalFlowDeps d;
    d.shell = &shell;
    d.windows = &windows;
    d.keys = keys;
    d.key_monitor_init_thread = [this](const std::string& key) {
      record("init " + key + " on " + current_thread_name());
    };
    d.key_handler_thread = [this](KeyEventChannel::Receiver rx) {
      record("handler on " + current_thread_name());
      // Drains the queue until recv() yields nothing, which happens once the sender is gone. The
      // line "handler ended" therefore shows that the queue was closed and not just left idle.
      while (rx.recv()) {
      }
      record("handler ended");
    };
    d.register_fallback_shortcut = [this] { record("fallback shortcut"); };
    d.quit = [this] { record("quit"); };
    flow = std::make_unique<NormalFlow>(std::move(d));
  }
  void TearDown() override {
    {
      std::lock_guard lk(keys->mu_);
      keys->sender.reset();  // closes the key queue: the key threads end
    }
    // Destroying the flow joins its key threads, so the sender has to be dropped first or a
    // handler still waiting in recv() would block here. The shell and the windows outlive the
    // flow.
    flow.reset();
    shell.run_posted();
    StoreTest::TearDown();
  }
  void record(const std::string& s) {
    std::lock_guard lk(mu);
    calls.push_back(s);
  }
  std::vector<std::string> recorded() {
    // Returns a copy, so the caller can compare it without holding the lock.
    std::lock_guard lk(mu);
    return calls;
  }
  // Changes a loaded copy and saves nothing. Code that reads the key from the store again does not
  // see the key given here.
  static Config settings(const std::string& lang, const std::string& key) {
    Config c = Config::load();
    c.behavior.language = lang;
    c.behavior.activation_key = key;
    return c;
  }

  // Declaration order matters down to keys: the shell takes the clock, the windows take both, and
  // the fake keys take the trace.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeShell shell{clock};
  Windows windows{shell, clock, {}};
  Trace trace;
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>(trace);
  std::unique_ptr<NormalFlow> flow;
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(FlowTest, AtLaunchTrayPillDashboardThenTheKeyMonitorThreadAndOnlyOnce) {
  ASSERT_TRUE(flow->start_on_launch(settings("de", "right-ctrl")));
  const auto menu = shell.tray_menu();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->size(), 3u);
  EXPECT_EQ((*menu)[0].id, "dashboard");
  EXPECT_EQ((*menu)[0].text, translate("de", "tray.dashboard"));
  EXPECT_TRUE((*menu)[1].id.empty());
  EXPECT_EQ((*menu)[2].id, "quit");
  EXPECT_EQ((*menu)[2].text, translate("de", "tray.quit"));
  EXPECT_EQ(shell.tray_tooltip(), translate("de", "tray.tooltip"));
  EXPECT_EQ(shell.created(), (std::vector<std::string>{"pill", "dashboard"}));
  EXPECT_EQ(shell.windows().at("pill").icons, 1);

  // The later variant (a second finish of the wizard) changes nothing.
  ASSERT_TRUE(flow->start(settings("de", "right-ctrl")));
  flow.reset();  // joins the key thread
  // The list is complete only after the join, as the init callback runs on another thread. One
  // entry means the second start() brought neither another init nor a handler.
  EXPECT_EQ(recorded(), std::vector<std::string>{"init right-ctrl on key-monitor-ini"});
  EXPECT_TRUE(trace.lines().empty()) << "no key monitor of the later variant";
  const auto logs = log::captured();
  // Counted instead of searched for, so that a second start logging the line again would fail.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "info|voxlane_lib|voxlane started."), 1);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "info|voxlane_lib|Normal flow already started; request ignored"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "info|voxlane_lib|Topmost enforcer started (2s interval)"), logs.end());
}

TEST_F(FlowTest, LaterVariantStartsTheMonitorHereAndHandsItsEventsToTheKeyHandler) {
  // The stored key differs from the one passed to start(). Seeing "right-alt" in the trace proves
  // that the store decides.
  save_activation_key("right-alt");
  ASSERT_TRUE(flow->start(settings("en", "ignored: read afresh")));
  EXPECT_EQ(trace.lines(), (std::vector<std::string>{"monitor start right-alt", "guard right-alt"}));
  EXPECT_EQ(shell.created(), (std::vector<std::string>{"pill", "dashboard"}));
  {
    std::lock_guard lk(keys->mu_);
    keys->sender.reset();
  }
  flow.reset();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"handler on key-handler", "handler ended"}));
}

TEST_F(FlowTest, LaterVariantWithoutAKeyMonitorRegistersTheFallbackAndStillOpensTheDashboard) {
  keys->start_error = "no X server";
  ASSERT_TRUE(flow->start(settings("en", "right-ctrl")));
  // The whole list is compared, so this also shows that no handler thread ran after the failed
  // start.
  EXPECT_EQ(recorded(), std::vector<std::string>{"fallback shortcut"});
  EXPECT_EQ(shell.created(), (std::vector<std::string>{"pill", "dashboard"}));
  const auto logs = log::captured();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "warning|voxlane_lib|Key monitor failed: no X server. Using fallback shortcut."),
            logs.end());
}

TEST_F(FlowTest, ATrayOrPillFailureIsReturnedAndNothingAfterItStarts) {
  shell.tray_fails = true;
  EXPECT_FALSE(flow->start_on_launch(settings("en", "right-ctrl")));
  // No window exists after the tray fails, so the tray has to come before the pill and the
  // dashboard.
  EXPECT_TRUE(shell.created().empty());

  FakeShell other{clock};
  other.failing_windows = {"pill"};
  Windows w{other, clock, {}};
  // The callbacks stay unset, since a flow that stops at the pill reaches none of them.
  NormalFlowDeps d;
  d.shell = &other;
  d.windows = &w;
  d.keys = keys;
  NormalFlow f{d};
  EXPECT_FALSE(f.start(settings("en", "right-ctrl")));
  EXPECT_TRUE(other.created().empty());
  EXPECT_TRUE(trace.lines().empty()) << "no key monitor of the later variant";
}

TEST_F(FlowTest, TrayMenuItems) {
  ASSERT_TRUE(flow->start_on_launch(settings("en", "right-ctrl")));
  // Closed first, so that the window seen after choosing "dashboard" must have been opened by the
  // tray item and not left from the launch.
  shell.user_closes("dashboard");
  shell.choose_tray_item("something else");
  EXPECT_FALSE(shell.has_window("dashboard"));
  shell.choose_tray_item("dashboard");
  EXPECT_TRUE(shell.has_window("dashboard"));
  shell.choose_tray_item("quit");
  flow.reset();
  const auto r = recorded();
  // Only "quit" is counted, because the init line comes from another thread and its place in the
  // list is not fixed.
  EXPECT_EQ(std::count(r.begin(), r.end(), "quit"), 1);
}

TEST_F(FlowTest, RelocalizingTheTray) {
  // No tray (signed out): nothing to do.
  flow->retranslate_tray("fr");
  EXPECT_FALSE(shell.has_tray());

  ASSERT_TRUE(flow->start_on_launch(settings("en", "right-ctrl")));
  flow->retranslate_tray("de");
  EXPECT_EQ((*shell.tray_menu())[2].text, translate("de", "tray.quit"));
  EXPECT_EQ(shell.tray_tooltip(), translate("de", "tray.tooltip"));

  shell.tray_menu_fails = true;
  flow->retranslate_tray("es");
  // The refused update leaves the German menu from the previous call in place.
  EXPECT_EQ((*shell.tray_menu())[2].text, translate("de", "tray.quit"));
  const auto logs = log::captured();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "error|voxlane_lib|Tray menu relocalization failed: menu refused"),
            logs.end());
}

TEST(DictionaryPullLoopTest, FirstPullAfterThreeSecondsThenHourly) {
  auto clock = std::make_shared<FakeClock>();
  const auto start = clock->now();
  std::mutex mu;
  std::vector<std::int64_t> pulls;
  auto count = [&] {
    std::lock_guard lk(mu);
    return pulls.size();
  };
  DictionaryPullLoop loop(clock, [&] {
    std::lock_guard lk(mu);
    pulls.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
  });
  ASSERT_FALSE(loop.start());
  std::int64_t now = 0;
  std::size_t n = 0;
  for (const std::int64_t at : {3'000, 3'603'000, 7'203'000}) {
    // Time may move only once the loop is asleep. A sleep begun after the advance would be
    // measured from the later time and the pull would come too late.
    clock->wait_for_sleepers(1);
    // Stops one millisecond short, at 2999 for the first pull, so that a pull that comes too early
    // can show up with a smaller time than expected.
    clock->advance(std::chrono::milliseconds(at - 1 - now));
    clock->advance(std::chrono::milliseconds(1));
    now = at;
    ++n;
    // The pull runs on the loop's thread and reads the clock itself, so time must stand still
    // until it is recorded. The wait is bounded, so a missing pull ends it and fails the
    // comparison below.
    for (int i = 0; i < 5000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Declared after the loop, so the lock is released before the loop is destroyed.
  std::lock_guard lk(mu);
  EXPECT_EQ(pulls, (std::vector<std::int64_t>{3'000, 3'603'000, 7'203'000}));
}

}  // namespace
}  // namespace voxlane::core
