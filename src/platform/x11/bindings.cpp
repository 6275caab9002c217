// The process-wide key monitor, key capture, menu-gesture guard and text injection, bound to the
// X11 backend. The logic they run is in platform/ and knows no backend.
#include "common/clock.h"
#include "common/log.h"
#include "platform/injector.h"
#include "platform/key_monitor.h"
#include "platform/menu_gesture.h"
#include "platform/x11/x11.h"

namespace voxlane::platform {

// ---- the process's menu-gesture guard ------------------------------------------------------------

MenuGestureGuard& process_menu_gesture_guard() {
  // Lives for the whole process: its thread is never joined.
  static auto* guard = new MenuGestureGuard(system_clock(), [] { defuse_menu_gesture(); });
  return *guard;
}

void set_menu_gesture_guard(std::string_view activation_key) { process_menu_gesture_guard().set(activation_key); }
bool menu_gesture_thread_gone() { return process_menu_gesture_guard().thread_gone(); }
void warn_menu_gesture_thread_gone() { process_menu_gesture_guard().warn_thread_gone(); }

void defuse_menu_gesture() {
  auto typed = x11::type_unmapped_key();
  if (typed.accepted < 2)
    log::get("voxlane_lib::platform::menu_gesture")
        ->warn("Menu-gesture guard: XTest accepted {}/{} events ({})", typed.accepted, 2, typed.error);
}

// ---- the process's key monitor -------------------------------------------------------------------

namespace {
KeyMonitor& process_key_monitor() {
  // Lives for the whole process: its threads are never joined.
  static auto* monitor = new KeyMonitor(x11::make_key_listener(), process_key_capture(), &process_menu_gesture_guard());
  return *monitor;
}
}  // namespace

KeyCapture& process_key_capture() {
  static auto* capture = new KeyCapture();
  return *capture;
}

std::expected<KeyEventReceiver, std::string> start_key_monitor(std::string_view activation_key) {
  return process_key_monitor().start(activation_key);
}
std::expected<void, std::string> update_activation_key(std::string_view activation_key) {
  return process_key_monitor().update_activation_key(activation_key);
}
std::expected<CaptureChannel::Receiver, std::string> start_key_capture() { return process_key_capture().start(); }
void stop_key_capture() { process_key_capture().stop(); }
bool key_capture_active() { return process_key_capture().active(); }

// ---- text injection -----------------------------------------------------------------------------

CtrlVPaste::CtrlVPaste() : CtrlVPaste(x11::start_key_synth, system_clock()) {}

std::expected<void, std::string> SystemClipboard::set_text(std::string_view text) {
  return x11::system_clipboard().set_text(text);
}

std::expected<void, std::string> inject_text_default(std::string_view text) {
  SystemClipboard clipboard;
  CtrlVPaste paster;
  return inject_text(clipboard, paster, text);
}

bool wait_until_clipboard_text_taken(std::chrono::milliseconds timeout) {
  return x11::wait_until_clipboard_text_taken(timeout);
}

}  // namespace voxlane::platform
