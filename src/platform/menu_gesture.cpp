/*
 * Defuses activation presses on a thread of its own, so the caller of hand_off() does not wait for
 * the injection. set() judges by the key names whether to arm the guard, and starts the thread
 * when it does. hand_off() then stamps each press with the clock and sends it through a channel to
 * run(), which injects through defuse_one(). The counters handed_ and handled_, both under
 * idle_mu_, tell wait_idle() when the thread has caught up.
 */
#include "platform/menu_gesture.h"

#include <exception>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "common/thread.h"
#include "platform/text_util.h"

namespace voxlane::platform {
namespace {

const char* const kTarget = "voxlane_lib::platform::menu_gesture";

constexpr std::string_view kMenuGestureNames[] = {
    "left-alt", "right-alt", "left-meta", "right-meta", "left-option", "right-option", "left-command", "right-command",
};

}  // namespace

bool is_menu_gesture_key(std::string_view activation_key) {
  std::string_view text = trim_unicode_space(activation_key);
  if (text.empty()) return false;
  // One foreign or empty piece rejects the whole key: "left-alt + right-meta" passes, while
  // "left-alt+space" and "left-alt+" (whose last piece is empty) do not.
  for (std::string_view piece : split_keep_empty(text, '+')) {
    piece = trim_unicode_space(piece);
    bool found = false;
    for (auto name : kMenuGestureNames) found = found || piece == name;
    if (!found) return false;
  }
  return true;
}

MenuGestureGuard::MenuGestureGuard(std::shared_ptr<Clock> clock, Defuse defuse)
    : clock_(std::move(clock)), defuse_(std::move(defuse)) {}

MenuGestureGuard::~MenuGestureGuard() {
  {
    // The sender must go before the join: closing the channel is what ends the recv() loop in
    // run(), and the join would otherwise wait forever.
    std::lock_guard lk(sender_mu_);
    sender_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

void MenuGestureGuard::ensure_thread() {
  // Runs once per guard, so a failed start is not retried. The sender is stored even then, which
  // lets hand_off() notice the failure through send().
  std::call_once(started_, [this] {
    auto [tx, rx] = Channel<Instant>::make();
    try {
      thread_ = threads::start("menu-gesture", [this, rx = std::move(rx)]() mutable {
        run(std::move(rx));
      });
    } catch (const std::exception& e) {
      // The receiving end went with the failed thread: every hand-off now fails.
      log::get(kTarget)->error("Menu-gesture guard: could not start its thread: {}", e.what());
    }
    std::lock_guard lk(sender_mu_);
    sender_ = std::move(tx);
  });
}

void MenuGestureGuard::set(std::string_view activation_key) {
  const bool arm = is_menu_gesture_key(activation_key);
  if (arm) ensure_thread();
  const bool was = armed_.exchange(arm);
  if (was != arm)
    log::get(kTarget)->info("Menu-gesture guard {} for activation key '{}'", arm ? "armed" : "disarmed",
                            activation_key);
}

void MenuGestureGuard::hand_off() {
  if (!armed_.load()) return;
  ensure_thread();
  {
    // Counted before the send, so that wait_idle() cannot return while a press is queued but not
    // yet counted.
    std::lock_guard lk(idle_mu_);
    ++handed_;
  }
  bool sent;
  {
    std::lock_guard lk(sender_mu_);
    sent = sender_.send(clock_->now());
  }
  if (!sent) {
    // No thread will handle this press, so its count is taken back and the waiters are woken to
    // look again.
    thread_gone_.store(true);
    std::lock_guard lk(idle_mu_);
    --handed_;
    idle_cv_.notify_all();
  }
}

void MenuGestureGuard::wait_idle() {
  std::unique_lock lk(idle_mu_);
  // Tested with >= because handled_ can end up ahead: if run() ends with handed_ at 3 and sets
  // handled_ to 3, and the third send then fails, handed_ drops to 2.
  idle_cv_.wait(lk, [&] { return handled_ >= handed_; });
}

void MenuGestureGuard::warn_thread_gone() {
  if (warned_gone_.exchange(true)) return;
  log::get(kTarget)->error(
      "Menu-gesture guard: its injector thread is gone, so the activation key is no longer being defused. "
      "Transcripts pasted into apps with a menu bar can be silently lost until voxlane is restarted.");
}

void MenuGestureGuard::run(Channel<Instant>::Receiver presses) {
  try {
    while (auto pressed = presses.recv()) {
      defuse_one(*pressed);
      // A press whose injection threw is counted too, since defuse_one() swallows the exception.
      std::lock_guard lk(idle_mu_);
      ++handled_;
      idle_cv_.notify_all();
    }
  } catch (const std::exception& e) {
    log::get(kTarget)->error("Menu-gesture guard thread failed: {}", e.what());
  }
  // Nothing more will be handled: no waiter may hang on a press that was queued too late.
  std::lock_guard lk(idle_mu_);
  handled_ = handed_;
  idle_cv_.notify_all();
}

void MenuGestureGuard::defuse_one(Instant pressed) {
  try {
    defuse_();
  } catch (...) {
    if (!warned_panic_.exchange(true))
      log::get(kTarget)->error(
          "Menu-gesture guard: the injection panicked. Carrying on — the guard is still armed — but this "
          "should not happen.");
    return;
  }
  // Cut down to whole milliseconds, so 30.9 ms counts as 30 and passes; the warning starts at 31.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - pressed);
  if (elapsed > std::chrono::milliseconds(30) && !warned_late_.exchange(true))
    log::get(kTarget)->warn(
        "Menu-gesture guard: defused {}ms after the press — long enough that a short press may already have "
        "been released, in which case the paste that follows can be swallowed. Reported once per run.",
        elapsed.count());
}

}  // namespace voxlane::platform
