#include "platform/key_monitor.h"

#include <unistd.h>

#include <exception>
#include <thread>

#include "common/log.h"
#include "common/thread.h"
#include "platform/menu_gesture.h"

namespace voxlane::platform {
namespace {

const char* const kTarget = "voxlane_lib::platform::key_monitor::x11";

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '+';
    out += n;
  }
  return out;
}

}  // namespace

Evaluation evaluate(const KeySet& combo, const KeySet& held, bool& combo_active) {
  bool full = !combo.empty() && held.size() >= combo.size();
  for (const auto& k : combo) full = full && held.contains(k);
  if (full && !combo_active) {
    combo_active = true;
    return Evaluation::ComboDown;
  }
  if (!full && combo_active) {
    combo_active = false;
    return Evaluation::ComboUp;
  }
  return Evaluation::Nothing;
}

// ---- key capture --------------------------------------------------------------------------------

std::expected<CaptureChannel::Receiver, std::string> KeyCapture::start() {
  auto [tx, rx] = CaptureChannel::make();
  try {
    std::lock_guard lk(mu_);
    sender_ = std::move(tx);
  } catch (const std::system_error& e) {
    return std::unexpected("Lock error: " + std::string(e.what()));
  }
  if (!active_.exchange(true)) {
    new_session_.store(true);
    log::get(kTarget)->info("Key capture started (new session)");
  }
  return std::move(rx);
}

void KeyCapture::stop() {
  active_.store(false);
  {
    std::lock_guard lk(mu_);
    sender_.reset();
  }
  log::get(kTarget)->info("Key capture stopped");
}

void KeyCapture::send(const std::string& text) {
  std::lock_guard lk(mu_);
  sender_.send(text);
}

// ---- listener callback --------------------------------------------------------------------------

HookCallback::HookCallback(KeyEventSender events, std::shared_ptr<KeyMonitorState> state, KeyCapture& capture,
                           MenuGestureGuard* guard, std::uint64_t sequence)
    : events_(std::move(events)), state_(std::move(state)), capture_(capture), guard_(guard), sequence_(sequence) {}

void HookCallback::on_event(const InputEvent& ev) {
  if (capture_.active()) {
    on_capture_event(ev);
    return;
  }
  if (ev.kind == InputEvent::Kind::Mouse) return;
  if (ev.kind == InputEvent::Kind::Press && ev.key == KeyId::named(Key::Escape)) {
    events_.send(KeyMonitorEvent::Escape);
    return;
  }
  Evaluation result;
  {
    std::lock_guard lk(state_->mu);
    if (ev.kind == InputEvent::Kind::Press) {
      if (ev.key == KeyId::named(Key::LeftAlt) && state_->combo.contains(KeyId::named(Key::RightAlt)))
        events_.send(KeyMonitorEvent::WrongAlt);
      state_->held.insert(ev.key);
    } else {
      state_->held.erase(ev.key);
    }
    result = evaluate(state_->combo, state_->held, state_->combo_active);
  }
  if (result == Evaluation::ComboUp) {
    events_.send(KeyMonitorEvent::ComboUp);
  } else if (result == Evaluation::ComboDown) {
    if (guard_ && guard_->armed()) guard_->hand_off();
    events_.send(KeyMonitorEvent::ComboDown);
  }
}

void HookCallback::on_capture_event(const InputEvent& ev) {
  if (capture_.take_new_session()) {
    captured_names_.clear();
    capture_held_.clear();
  }
  if (ev.kind == InputEvent::Kind::Press) {
    if (!capture_held_.insert(ev.key).second) return;  // key repeat
    auto name = key_to_name(ev.key);
    if (!name) return;
    for (const auto& n : captured_names_)
      if (n == *name) return;
    captured_names_.push_back(*name);
    capture_.send(join_names(captured_names_));
  } else if (ev.kind == InputEvent::Kind::Release) {
    capture_held_.erase(ev.key);
    if (capture_held_.empty()) captured_names_.clear();
  }
}

// ---- the listener's callback slot ----------------------------------------------------------------

bool KeyListener::install(std::shared_ptr<HookCallback> callback, int wake_fd) {
  std::shared_ptr<HookCallback> old;
  {
    std::lock_guard lk(slot_mu_);
    // A monitor started later may have reached its listener first: the older one then stays out.
    if (callback->sequence() < newest_) return false;
    newest_ = callback->sequence();
    old = std::exchange(slot_, std::move(callback));
    // The replaced run's descriptor stays open while it is in the slot (its run empties the slot
    // before it closes it), so the write cannot reach a reused number.
    if (slot_wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(slot_wake_fd_, &one, sizeof one);
    }
    slot_wake_fd_ = wake_fd;
  }
  return true;  // `old` is dropped here, outside the lock
}

bool KeyListener::is_current(const HookCallback& callback) const {
  std::lock_guard lk(slot_mu_);
  return slot_.get() == &callback;
}

void KeyListener::uninstall(const HookCallback& callback) {
  std::shared_ptr<HookCallback> old;
  std::lock_guard lk(slot_mu_);
  if (slot_.get() == &callback) {
    old = std::move(slot_);
    slot_wake_fd_ = -1;
  }
}

// ---- monitors -----------------------------------------------------------------------------------

KeyMonitor::KeyMonitor(std::shared_ptr<KeyListener> listener, KeyCapture& capture, MenuGestureGuard* guard,
                       std::chrono::milliseconds startup_timeout)
    : listener_(std::move(listener)), capture_(capture), guard_(guard), startup_timeout_(startup_timeout) {}

std::expected<KeyEventReceiver, std::string> KeyMonitor::start(std::string_view activation_key) {
  auto combo = parse_activation_key(activation_key);
  if (!combo) return std::unexpected(invalid_activation_key_error(activation_key));

  auto state = std::make_shared<KeyMonitorState>();
  state->combo = std::move(*combo);
  {
    std::lock_guard lk(slots_->state_mu);
    slots_->state = state;
  }
  auto [events_tx, events_rx] = KeyEventChannel::make();
  {
    // The earlier monitor's sender goes here; its thread drops the other one when its callback is
    // replaced, so the earlier consumer sees its queue closed.
    KeyEventSender old;
    std::lock_guard lk(slots_->sender_mu);
    old = std::exchange(slots_->sender, events_tx);
  }
  auto [ready_tx, ready_rx] = Channel<bool>::make();

  try {
    threads::start("key-monitor", [listener = listener_, slots = slots_, &capture = capture_, guard = guard_, sequence = ++sequence_,
                    events = std::move(events_tx), ready = std::move(ready_tx), state,
                    key = std::string(activation_key)]() mutable {
      try {
        auto callback = std::make_shared<HookCallback>(events, state, capture, guard, sequence);
        // The caller goes on once the listener hears every key: a press right after start()
        // returned is not lost while the listener is still connecting. A listener that fails
        // first lets the caller go on too, and its queue then closes.
        // The line is written before the caller is let go: the caller may end the process at once,
        // and the logger must not be torn down under a line still being written.
        auto tell_ready = [&] {
          if (!ready) return;
          log::get(kTarget)->info(
              "Key monitor started for '{}' (XInput2 raw key listener active, capture mode integrated)", key);
          ready.send(true);
          ready.reset();
        };
        auto ran = listener->run(callback, tell_ready);
        tell_ready();
        if (!ran) {
          log::get(kTarget)->error("Key listener failed: {}", ran.error());
          KeyEventSender old;
          {
            std::lock_guard lk(slots->sender_mu);
            if (slots->sender.same_channel(events)) old = std::exchange(slots->sender, KeyEventSender());
          }
        }
        // Replaced by a newer monitor, or failed: this monitor's senders end with this thread.
        callback->release_sender();
        events.reset();
      } catch (const std::exception& e) {
        log::get(kTarget)->error("Key monitor thread failed: {}", e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected("Failed to spawn key-monitor: " + std::string(e.what()));
  }

  if (!ready_rx.recv_for(startup_timeout_)) return std::unexpected(std::string("Key monitor startup timed out"));
  return std::move(events_rx);
}

std::expected<void, std::string> KeyMonitor::update_activation_key(std::string_view activation_key) {
  auto combo = parse_activation_key(activation_key);
  if (!combo) return std::unexpected(invalid_activation_key_error(activation_key));
  std::shared_ptr<KeyMonitorState> state;
  {
    std::lock_guard lk(slots_->state_mu);
    state = slots_->state;
  }
  if (!state) return std::unexpected(std::string("Key monitor not started yet"));
  Evaluation result;
  {
    std::lock_guard lk(state->mu);
    state->combo = std::move(*combo);
    result = evaluate(state->combo, state->held, state->combo_active);
  }
  log::get(kTarget)->info("Activation key updated to '{}' (hot-reload)", activation_key);
  if (result != Evaluation::Nothing) {
    std::lock_guard lk(slots_->sender_mu);
    slots_->sender.send(result == Evaluation::ComboDown ? KeyMonitorEvent::ComboDown : KeyMonitorEvent::ComboUp);
  }
  return {};
}

}  // namespace voxlane::platform
