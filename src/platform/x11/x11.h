#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/injector.h"
#include "platform/key_monitor.h"

namespace voxlane::platform::x11 {

// XInput2 raw key events of all master devices, read on the listener's own X connection.
std::shared_ptr<KeyListener> make_key_listener();

// XTest key typing on a connection of its own.
std::expected<std::unique_ptr<KeySynth>, std::string> start_key_synth();

// The CLIPBOARD selection owned by this process (an owner window on a thread of its own that
// keeps serving the text until another client takes the selection).
ClipboardWriter& system_clipboard();
// See wait_until_clipboard_text_taken (injector.h).
bool wait_until_clipboard_text_taken(std::chrono::milliseconds timeout);

// One XTest press and release of a key code without key symbols: how many of the two events the
// server accepted, and the error when not both.
struct TypeResult {
  int accepted;
  std::string error;
};
TypeResult type_unmapped_key();

}  // namespace voxlane::platform::x11
