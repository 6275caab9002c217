#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/channel.h"

namespace voxlane::platform {

// True when every "+"-separated, trimmed part of the key is a left or right Alt, Meta, Option or
// Command name (and there is at least one part, none of them empty).
bool is_menu_gesture_key(std::string_view activation_key);

// Defuses the system's menu gesture of an Alt- or Super-only activation key: each activation is
// handed to the thread "menu-gesture", which types one key that has no key symbol.
class MenuGestureGuard {
 public:
  using Defuse = std::function<void()>;
  MenuGestureGuard(std::shared_ptr<Clock> clock, Defuse defuse);
  ~MenuGestureGuard();  // closes the press queue and waits for the thread
  MenuGestureGuard(const MenuGestureGuard&) = delete;
  MenuGestureGuard& operator=(const MenuGestureGuard&) = delete;

  // Arms the guard for a menu-gesture key, disarms it otherwise; logs only when that changes.
  void set(std::string_view activation_key);
  bool armed() const { return armed_.load(); }
  // Called by the key monitor just before it reports the combination down.
  void hand_off();
  bool thread_gone() const { return thread_gone_.load(); }
  // Waits until the thread has handled every activation handed off so far (tests).
  void wait_idle();
  // The error that the thread is gone, at most once per guard.
  void warn_thread_gone();

 private:
  using Instant = Clock::TimePoint;
  void ensure_thread();
  void run(Channel<Instant>::Receiver presses);
  void defuse_one(Instant pressed);

  std::shared_ptr<Clock> clock_;
  Defuse defuse_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> thread_gone_{false};
  std::once_flag started_;
  std::mutex sender_mu_;
  Channel<Instant>::Sender sender_;
  std::thread thread_;
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::uint64_t handed_ = 0;   // with idle_mu_
  std::uint64_t handled_ = 0;  // with idle_mu_
  std::atomic<bool> warned_gone_{false};
  std::atomic<bool> warned_panic_{false};
  std::atomic<bool> warned_late_{false};
};

// The process's guard, bound to XTest typing by the backend (x11/bindings.cpp).
MenuGestureGuard& process_menu_gesture_guard();
void set_menu_gesture_guard(std::string_view activation_key);
bool menu_gesture_thread_gone();  // the process-wide "thread gone" flag
void warn_menu_gesture_thread_gone();
// One XTest press and release of a key code without key symbols.
void defuse_menu_gesture();

}  // namespace voxlane::platform
