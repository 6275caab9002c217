#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/channel.h"
#include "platform/key_event.h"
#include "platform/key_names.h"

namespace voxlane::platform {

class MenuGestureGuard;

using KeyEventChannel = Channel<KeyMonitorEvent>;
using KeyEventSender = KeyEventChannel::Sender;
using KeyEventReceiver = KeyEventChannel::Receiver;
using CaptureChannel = Channel<std::string>;

// What one started monitor watches, shared by its listener callback and the hot reload.
struct KeyMonitorState {
  std::mutex mu;
  KeySet combo;
  KeySet held;
  bool combo_active = false;
};

enum class Evaluation { Nothing, ComboDown, ComboUp };

// The combination is fully held when it is not empty and every key of it is held; turns
// `combo_active` on and off and says which event that calls for.
Evaluation evaluate(const KeySet& combo, const KeySet& held, bool& combo_active);

// Process-wide key capture mode: while it is on, the listener callback names the keys pressed
// instead of watching the activation combination.
class KeyCapture {
 public:
  // A new capture queue in place of any earlier one (which closes); switches capture mode on.
  std::expected<CaptureChannel::Receiver, std::string> start();
  // Switches capture mode off and closes the capture queue.
  void stop();
  bool active() const { return active_.load(); }
  // True once after each switch-on.
  bool take_new_session() { return new_session_.exchange(false); }
  void send(const std::string& text);

 private:
  std::atomic<bool> active_{false};
  std::atomic<bool> new_session_{false};
  std::mutex mu_;
  CaptureChannel::Sender sender_;
};

// One event as the key listener reports it.
struct InputEvent {
  enum class Kind { Press, Release, Mouse } kind;
  KeyId key;
};

// The listener callback of one key monitor: combination tracking, key capture and the hand-off
// to the menu-gesture guard. Runs on the listener's thread only.
class HookCallback {
 public:
  // `sequence` orders the monitors of a process: a higher one is newer.
  HookCallback(KeyEventSender events, std::shared_ptr<KeyMonitorState> state, KeyCapture& capture,
               MenuGestureGuard* guard, std::uint64_t sequence = 0);
  void on_event(const InputEvent& ev);
  std::uint64_t sequence() const { return sequence_; }
  // Drops this callback's sender of the event queue.
  void release_sender() { events_.reset(); }

 private:
  void on_capture_event(const InputEvent& ev);

  KeyEventSender events_;
  std::shared_ptr<KeyMonitorState> state_;
  KeyCapture& capture_;
  MenuGestureGuard* guard_;
  std::uint64_t sequence_;
  std::vector<std::string> captured_names_;
  KeySet capture_held_;
};

// The desktop's key listener: listens only, consumes nothing. It keeps one callback for the whole
// process; a newer run() replaces the callback of an earlier one.
class KeyListener {
 public:
  virtual ~KeyListener() = default;
  // Installs `callback` and delivers every key and mouse event to it on the calling thread for as
  // long as it stays the installed callback. Calls `listening` once, as soon as no event can be
  // missed any more (before it only waits). Returns when a newer callback has replaced it, or with
  // an error text when the listener cannot be installed or fails.
  virtual std::expected<void, std::string> run(std::shared_ptr<HookCallback> callback,
                                               const std::function<void()>& listening) = 0;

 protected:
  // The slot of the process's one callback. install() puts the callback in unless a newer one
  // (higher sequence) is already there, and says whether it did. `wake_fd` (an eventfd of the
  // installing run, or -1) is written once when a newer callback replaces this one, so a listener
  // can block on its events and that descriptor together.
  bool install(std::shared_ptr<HookCallback> callback, int wake_fd = -1);
  bool is_current(const HookCallback& callback) const;
  // Empties the slot when it still holds that callback.
  void uninstall(const HookCallback& callback);

 private:
  mutable std::mutex slot_mu_;
  std::shared_ptr<HookCallback> slot_;
  int slot_wake_fd_ = -1;     // the wake descriptor of the run that installed slot_
  std::uint64_t newest_ = 0;  // sequence of the newest callback ever installed
};

// The process's key monitors: each start replaces the watched state, the event sender used by the
// hot reload and the listener's callback.
class KeyMonitor {
 public:
  KeyMonitor(std::shared_ptr<KeyListener> listener, KeyCapture& capture, MenuGestureGuard* guard,
             std::chrono::milliseconds startup_timeout = std::chrono::seconds(3));
  std::expected<KeyEventReceiver, std::string> start(std::string_view activation_key);
  std::expected<void, std::string> update_activation_key(std::string_view activation_key);

 private:
  // The two process-wide slots, shared with the monitor threads (which are never joined).
  struct Slots {
    std::mutex state_mu;
    std::shared_ptr<KeyMonitorState> state;
    std::mutex sender_mu;
    KeyEventSender sender;
  };

  std::shared_ptr<KeyListener> listener_;
  KeyCapture& capture_;
  MenuGestureGuard* guard_;
  std::chrono::milliseconds startup_timeout_;
  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
  std::atomic<std::uint64_t> sequence_{0};
};

// The process-wide operations, bound to the X11 listener by the backend (x11/bindings.cpp).
std::expected<KeyEventReceiver, std::string> start_key_monitor(std::string_view activation_key);
std::expected<void, std::string> update_activation_key(std::string_view activation_key);
std::expected<CaptureChannel::Receiver, std::string> start_key_capture();
void stop_key_capture();
bool key_capture_active();
KeyCapture& process_key_capture();

}  // namespace voxlane::platform
