#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace voxlane::platform {

class ClipboardWriter {
 public:
  virtual ~ClipboardWriter() = default;
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
};

class PasteKeystroke {
 public:
  virtual ~PasteKeystroke() = default;
  virtual std::expected<void, std::string> paste() = 0;
};

// The keystroke that pastes. Terminal emulators type a control character (or nothing) on Ctrl+V
// and paste the PRIMARY selection on Shift+Insert; every other application pastes on Ctrl+V.
enum class PasteChord { CtrlV, ShiftInsert };

// The class hint (WM_CLASS) of a window: its instance name and its class name.
struct WindowClass {
  std::string instance;
  std::string class_name;
};

// Whether a window of this class is a terminal emulator (one table of the known ones, compared
// without regard to case).
bool is_terminal_window(const WindowClass& window);

// The keyboard simulator CtrlVPaste types with.
class KeySynth {
 public:
  virtual ~KeySynth() = default;
  // WM_CLASS of the window that has the keyboard focus, or of its nearest ancestor that has one.
  virtual std::optional<WindowClass> focused_window_class() = 0;
  // Releases every modifier key that is down (Shift, Control, Alt, Super, AltGr, ...) so that the
  // focused window sees the paste chord alone. Nothing is pressed again afterwards.
  virtual std::expected<void, std::string> release_held_modifiers() = 0;
  virtual std::expected<void, std::string> modifier_down(PasteChord chord) = 0;  // Control or Shift
  virtual std::expected<void, std::string> key_click(PasteChord chord) = 0;      // V or Insert
  virtual std::expected<void, std::string> modifier_up(PasteChord chord) = 0;
};

using KeySynthStarter = std::function<std::expected<std::unique_ptr<KeySynth>, std::string>()>;

// Waits 100 ms, releases the modifiers still held, then types the paste chord: Shift down, Insert,
// Shift up when the focused window is a terminal emulator, else Control down, V, Control up.
class CtrlVPaste final : public PasteKeystroke {
 public:
  CtrlVPaste();  // XTest and the real clock (defined by the backend, x11/bindings.cpp)
  CtrlVPaste(KeySynthStarter start, std::shared_ptr<Clock> clock);
  std::expected<void, std::string> paste() override;

 private:
  KeySynthStarter start_;
  std::shared_ptr<Clock> clock_;
};

// The CLIPBOARD and PRIMARY selections of the X display, owned by this process (x11/bindings.cpp).
class SystemClipboard final : public ClipboardWriter {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override;
};

// Puts `text` on the clipboard (and the primary selection), then pastes it; the text stays there.
// Control characters other than line feed and tab are dropped first (strip_control_chars).
std::expected<void, std::string> inject_text(ClipboardWriter& clipboard, PasteKeystroke& paster, std::string_view text);
// The same through SystemClipboard and CtrlVPaste.
std::expected<void, std::string> inject_text_default(std::string_view text);

// Waits until a client has fetched the text SystemClipboard last set (a request for it as text was
// answered) or another client has taken the clipboard over. False when neither happened within
// `timeout`, or when nothing was set. On X the selection's owner serves the text: a process that
// ends right after the paste keystroke takes the text with it before the target asks.
bool wait_until_clipboard_text_taken(std::chrono::milliseconds timeout);

}  // namespace voxlane::platform
