/*
 * Feeds hand-made key events into a HookCallback and checks the activation events, captured key
 * names and guard calls that come out, so no real keyboard hook is needed. The first tests call
 * on_event() on the test's own thread through a Harness, so the results are already queued when
 * they drain them. The later ones run a KeyMonitor over a FakeListener: the monitor runs the
 * listener on another thread, which installs the callback and waits, while the test thread
 * delivers events to it. There an event counts only once a callback is installed, so start() or
 * wait_installs() has to come before deliver().
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "common/log.h"
#include "platform/key_monitor.h"
#include "platform/menu_gesture.h"
#include "platform_test_util.h"
#include "support/log_lines.h"

using namespace voxlane::platform;
using namespace std::chrono_literals;
using E = KeyMonitorEvent;

namespace {

// A callback wired to a fresh queue and state, driven by hand.
struct Harness {
  // Declared before cb, so it is destroyed after the callback that is built on it.
  KeyCapture capture;
  std::shared_ptr<KeyMonitorState> state = std::make_shared<KeyMonitorState>();
  KeyEventReceiver rx;
  std::unique_ptr<HookCallback> cb;
  // Needs a key that parses, because the parsed result is dereferenced directly.
  explicit Harness(const char* key, MenuGestureGuard* guard = nullptr) {
    state->combo = *parse_activation_key(key);
    auto [tx, r] = KeyEventChannel::make();
    rx = std::move(r);
    cb = std::make_unique<HookCallback>(tx, state, capture, guard);
  }
  // Returns everything queued since the last drain, so events sent earlier through cb->on_event()
  // show up here too.
  std::vector<E> feed(std::initializer_list<InputEvent> evs) {
    for (const auto& e : evs) cb->on_event(e);
    return drain<E>(rx);
  }
};

}  // namespace

TEST(KeyMonitorCombination, Sequences) {
  struct Case {
    const char* name;
    const char* key;
    // In the first case A is already down when right Alt completes the combination, B comes and
    // goes in between, and only the release of right Alt sends ComboUp.
    std::vector<InputEvent> events;
    std::vector<E> want;
  } cases[] = {
      {"extra keys neither prevent nor end an activation",
       "right-alt",
       {P(Key::A), P(Key::RightAlt), P(Key::B), R(Key::B), R(Key::RightAlt), R(Key::A)},
       {E::ComboDown, E::ComboUp}},
      {"key repeat gives one ComboDown",
       "right-alt",
       {P(Key::RightAlt), P(Key::RightAlt), P(Key::RightAlt)},
       {E::ComboDown}},
      {"two-key combination",
       "left-control+left-shift",
       {P(Key::LeftControl), P(Key::LeftShift), R(Key::LeftControl), P(Key::LeftControl)},
       {E::ComboDown, E::ComboUp, E::ComboDown}},
      {"left Alt with right-alt gives WrongAlt on every press",
       "right-alt",
       {P(Key::LeftAlt), P(Key::LeftAlt), R(Key::LeftAlt)},
       {E::WrongAlt, E::WrongAlt}},
      {"left Alt with another combination gives nothing", "right-control", {P(Key::LeftAlt)}, {}},
      {"WrongAlt comes before the ComboDown it completes",
       "left-alt+right-alt",
       {P(Key::RightAlt), P(Key::LeftAlt)},
       {E::WrongAlt, E::ComboDown}},
      {"Escape on every press, also mid-activation",
       "right-alt",
       {P(Key::RightAlt), P(Key::Escape), P(Key::Escape), R(Key::Escape), R(Key::RightAlt)},
       {E::ComboDown, E::Escape, E::Escape, E::ComboUp}},
      {"Escape as the activation key never activates", "escape", {P(Key::Escape), R(Key::Escape)}, {E::Escape}},
      {"mouse events give nothing", "right-alt", {Mouse(), P(Key::RightAlt), Mouse()}, {E::ComboDown}},
      {"a key no event carries keeps the combination from being held", "fn+right-alt", {P(Key::RightAlt)}, {}},
      {"a release without a press gives nothing", "right-alt", {R(Key::RightAlt), R(Key::A)}, {}},
      {"unnamed keys count as held keys", "right-alt", {P(200u), P(Key::RightAlt), R(200u)}, {E::ComboDown}},
  };
  // A new Harness for each case keeps keys left held by one sequence, such as the lone left Alt
  // press, out of the next.
  for (const auto& c : cases) {
    Harness h(c.key);
    for (const auto& e : c.events) h.cb->on_event(e);
    // Compares the whole queue, so a surplus event fails the case just as a missing one does.
    EXPECT_EQ(drain<E>(h.rx), c.want) << c.name;
  }
}

// The first press and release happen before set() and must not reach the guard. The four events
// after it hold two activations, because the second press is a repeat. The count is therefore 2,
// although three ComboDown events were sent in all.
TEST(KeyMonitorCombination, ArmedGuardIsHandedEachActivation) {
  auto clock = std::make_shared<voxlane::FakeClock>();
  // The guard calls the lambda on its own thread, so the counter needs a lock. Both are declared
  // before the guard and so outlive it.
  std::mutex mu;
  int defused = 0;
  MenuGestureGuard guard(clock, [&] {
    std::lock_guard lk(mu);
    ++defused;
  });
  Harness h("left-alt", &guard);
  EXPECT_EQ(h.feed({P(Key::LeftAlt), R(Key::LeftAlt)}), (std::vector<E>{E::ComboDown, E::ComboUp}));
  guard.set("left-alt");
  EXPECT_EQ(h.feed({P(Key::LeftAlt), P(Key::LeftAlt), R(Key::LeftAlt), P(Key::LeftAlt)}),
            (std::vector<E>{E::ComboDown, E::ComboUp, E::ComboDown}));
  // The events return before the defuses have necessarily run; without this wait the count could
  // be read too early.
  guard.wait_idle();
  std::lock_guard lk(mu);
  EXPECT_EQ(defused, 2);  // only activations while armed, once each
}

TEST(KeyCapture, Sequences) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    // One string for each press that adds a name, holding all names so far rather than just the
    // new one. Releasing right Control alone does not shorten the list: right Shift is still down,
    // and F9 starts afresh only once both are up.
    std::vector<std::string> want;
  } cases[] = {
      {"names grow in pressing order and restart when all keys are up",
       {P(Key::RightControl), P(Key::RightShift), R(Key::RightControl), R(Key::RightShift), P(Key::F9)},
       {"right-control", "right-control+right-shift", "f9"}},
      {"key repeat sends nothing more", {P(Key::RightControl), P(Key::RightControl)}, {"right-control"}},
      {"the two backslash keys share one name", {P(Key::Backslash), P(Key::IntlBackslash)}, {"backslash"}},
      {"an unnamed key sends nothing but keeps the names while held",
       {P(200u), P(Key::RightControl), R(Key::RightControl), P(Key::RightShift)},
       {"right-control", "right-control+right-shift"}},
      {"escape and the activation key are captured, not acted on",
       {P(Key::RightAlt), P(Key::Escape)},
       {"right-alt", "right-alt+escape"}},
      {"a release of a key held since before capture clears nothing held",
       {R(Key::LeftShift), P(Key::RightControl)},
       {"right-control"}},
  };
  for (const auto& c : cases) {
    Harness h("right-alt");
    auto rx = h.capture.start();
    ASSERT_TRUE(rx);
    EXPECT_TRUE(h.capture.active());
    for (const auto& e : c.events) h.cb->on_event(e);
    EXPECT_EQ(drain<std::string>(*rx), c.want) << c.name;
    // While a capture is on, the activation queue must stay empty, even for right Alt, which is
    // this Harness's combination, and for Escape.
    EXPECT_TRUE(drain<E>(h.rx).empty()) << c.name;
  }
}

// Follows one callback through a capture that is restarted, stopped and started anew, to show
// which of these steps keep the names collected so far and which drop them.
TEST(KeyCapture, RestartKeepsTheSessionStopEndsTheWaitAndANewStartBeginsAfresh) {
  voxlane::testing::LogCapture log;
  Harness h("right-alt");
  auto first = h.capture.start();
  h.cb->on_event(P(Key::RightControl));
  auto second = h.capture.start();  // while on: same session, new queue
  // The name queued before the restart is still delivered; the closed queue gives nullopt only
  // after it is empty.
  EXPECT_EQ(first->recv(), "right-control");
  EXPECT_EQ(first->recv(), std::nullopt);  // closed
  h.cb->on_event(P(Key::RightShift));
  EXPECT_EQ(drain<std::string>(*second), (std::vector<std::string>{"right-control+right-shift"}));

  // The stop has to come from a second thread because recv_for() blocks this one. The 50 ms pause
  // gives that wait time to begin first.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    h.capture.stop();
  });
  EXPECT_EQ(second->recv_for(10s), std::nullopt);  // the wait ends with the queue closed
  stopper.join();
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(h.capture.active());

  // The activation combination works again at once; the keys held across the switch still count.
  EXPECT_EQ(h.feed({P(Key::RightAlt)}), (std::vector<E>{E::ComboDown}));
  h.feed({R(Key::RightAlt)});

  // Right Control and right Shift have been down since the first session, so the names cannot have
  // been cleared by all keys going up. A plain "f9" shows that start() itself cleared them.
  auto third = h.capture.start();  // a new session drops the names left over
  h.cb->on_event(P(Key::F9));
  EXPECT_EQ(drain<std::string>(*third), (std::vector<std::string>{"f9"}));

  // Three calls of start() give two lines, because the second call continued a running session.
  EXPECT_EQ(
      voxlane::testing::log_count("info|voxlane_lib::platform::key_monitor::x11|Key capture started (new session)"), 2);
  EXPECT_EQ(voxlane::testing::log_count("info|voxlane_lib::platform::key_monitor::x11|Key capture stopped"), 1);
}

namespace {

// A listener driven by the test: run() holds its callback until a newer one replaces it, or fails
// when told to.
class FakeListener final : public KeyListener {
 public:
  // Atomic, like the flag below, because the test sets it while run() reads it on another thread.
  std::atomic<bool> fail_at_install{false};

  std::atomic<bool> slow_install{false};  // connecting takes a while before listening

  // Blocks for as long as its callback is the current one. Being replaced, or refused by
  // install(), is a normal end and returns no error; only the two failures the test asks for
  // return one.
  std::expected<void, std::string> run(std::shared_ptr<HookCallback> callback,
                                       const std::function<void()>& listening) override {
    // Fails before install(), so this run adds nothing to installs_ and never calls listening().
    if (fail_at_install) return std::unexpected(std::string("no hook for you"));
    // Makes a start() that returned too early visible: deliver() would find no callback yet and
    // drop the event.
    if (slow_install) std::this_thread::sleep_for(200ms);
    if (!install(callback)) return {};
    std::unique_lock lk(mu_);
    current_ = callback;
    ++installs_;
    cv_.notify_all();
    // The lock is released for the call because mu_ is not recursive and listening() is the
    // caller's code, which must stay free to use this listener.
    lk.unlock();
    listening();
    // The short timeout below makes the loop look at is_current() again, as install() can change
    // that answer without holding mu_.
    lk.lock();
    while (is_current(*callback) && !break_) cv_.wait_for(lk, 5ms);
    // A callback that was already replaced ends normally even when the hook breaks at the same
    // moment, so one break is reported by the current run only.
    if (break_ && is_current(*callback)) {
      uninstall(*callback);
      current_.reset();
      return std::unexpected(std::string("the hook broke"));
    }
    return {};
  }
  // Waits until `n` callbacks have been installed in all.
  void wait_installs(int n) {
    // The count covers the listener's whole life, not the time since the last call. A failed
    // ASSERT leaves only this helper, not the test that called it.
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 5s, [&] { return installs_ >= n; }));
  }
  // Delivers to the installed callback, as the listener's thread would.
  void deliver(std::initializer_list<InputEvent> evs) {
    // Holding the lock keeps run() from swapping the callback halfway through the list. Events are
    // dropped silently when none is current.
    std::lock_guard lk(mu_);
    for (const auto& e : evs)
      if (current_ && is_current(*current_)) current_->on_event(e);
  }
  void break_hook() {
    std::lock_guard lk(mu_);
    // Stays set, so another run() on the same listener would fail soon after it began to listen.
    break_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<HookCallback> current_;
  int installs_ = 0;
  bool break_ = false;
};

}  // namespace

// Right Alt is pressed once and stays down until near the end. The ComboUp and ComboDown in
// between come from changing the combination alone.
TEST(KeyMonitor, HotReloadEvaluatesHeldKeysAgainstTheNewCombination) {
  auto listener = std::make_shared<FakeListener>();
  KeyCapture capture;
  KeyMonitor monitor(listener, capture, nullptr);
  EXPECT_EQ(monitor.update_activation_key("right-alt").error(), "Key monitor not started yet");

  EXPECT_EQ(monitor.start("right-alt+").error(),
            "Invalid activation key 'right-alt+': not every part is a key this platform can monitor");
  listener->slow_install = true;
  auto rx = monitor.start("right-alt");
  ASSERT_TRUE(rx);
  listener->deliver({P(Key::RightAlt)});  // at once: start() returned with the listener listening
  EXPECT_EQ(rx->recv_for(5s), E::ComboDown);

  ASSERT_TRUE(monitor.update_activation_key("right-control"));  // active, new key not held
  EXPECT_EQ(rx->recv_for(5s), E::ComboUp);
  ASSERT_TRUE(monitor.update_activation_key(" right-alt "));  // already fully held
  EXPECT_EQ(rx->recv_for(5s), E::ComboDown);

  EXPECT_EQ(monitor.update_activation_key("Right-Alt").error(),
            "Invalid activation key 'Right-Alt': not every part is a key this platform can monitor");
  listener->deliver({R(Key::RightAlt)});  // still watching right Alt
  EXPECT_EQ(rx->recv_for(5s), E::ComboUp);
  // Only the release sent something; the refused update left both the combination and the queue as
  // they were.
  EXPECT_EQ(rx->try_recv(), std::nullopt);
}

TEST(KeyMonitor, ANewerMonitorClosesTheEarlierQueue) {
  auto listener = std::make_shared<FakeListener>();
  KeyCapture capture;
  KeyMonitor monitor(listener, capture, nullptr);
  auto first = monitor.start("right-alt");
  ASSERT_TRUE(first);
  auto second = monitor.start("right-control");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->recv_for(5s),
            std::nullopt);  // however the two listener threads were scheduled  // the earlier consumer's wait ends
  // recv_for() also gives nullopt when its time runs out; closed() tells the two apart.
  EXPECT_TRUE(first->closed());

  listener->wait_installs(1);
  listener->deliver({P(Key::RightAlt), P(Key::RightControl)});
  EXPECT_EQ(second->recv_for(5s), E::ComboDown);
  // Right Alt is down as well, so the switch goes from one held combination to another. The
  // ComboUp on its release then proves that the new one is in force.
  ASSERT_TRUE(monitor.update_activation_key("right-alt"));  // the hot reload reaches the newest only
  EXPECT_EQ(second->try_recv(), std::nullopt);              // still fully held: nothing to send
  listener->deliver({R(Key::RightAlt)});
  EXPECT_EQ(second->recv_for(5s), E::ComboUp);
}

TEST(KeyMonitor, ListenerFailureClosesTheQueueAfterASuccessfulStart) {
  voxlane::testing::LogCapture log;
  auto listener = std::make_shared<FakeListener>();
  KeyCapture capture;
  KeyMonitor monitor(listener, capture, nullptr);

  listener->fail_at_install = true;
  auto rx = monitor.start("right-alt");
  ASSERT_TRUE(rx);  // the start has succeeded before the listener fails
  EXPECT_EQ(rx->recv_for(5s), std::nullopt);
  EXPECT_TRUE(rx->closed());
  EXPECT_TRUE(monitor.update_activation_key("right-control"));  // succeeds without effect

  listener->fail_at_install = false;
  auto later = monitor.start("right-alt");
  ASSERT_TRUE(later);
  // The failed run was never counted, so one install means the second start is listening.
  listener->wait_installs(1);
  listener->deliver({P(Key::RightAlt)});
  EXPECT_EQ(later->recv_for(5s), E::ComboDown);
  listener->break_hook();
  EXPECT_EQ(later->recv_for(5s), std::nullopt);
  EXPECT_TRUE(later->closed());

  // One line for the refused install and one for the broken hook: both ways of failing are logged
  // with the same opening words.
  EXPECT_EQ(
      voxlane::testing::count_lines_starting("error|voxlane_lib::platform::key_monitor::x11|Key listener failed: "), 2);
}
