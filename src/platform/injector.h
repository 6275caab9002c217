#pragma once
#include <expected>
#include <functional>
#include <memory>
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

// The keyboard simulator CtrlVPaste types with.
class KeySynth {
 public:
  virtual ~KeySynth() = default;
  virtual std::expected<void, std::string> control_down() = 0;
  virtual std::expected<void, std::string> v_click() = 0;
  virtual std::expected<void, std::string> control_up() = 0;
};

using KeySynthStarter = std::function<std::expected<std::unique_ptr<KeySynth>, std::string>()>;

// Waits 100 ms, then types Control down, V, Control up.
class CtrlVPaste final : public PasteKeystroke {
 public:
  CtrlVPaste();  // XTest and the real clock
  CtrlVPaste(KeySynthStarter start, std::shared_ptr<Clock> clock);
  std::expected<void, std::string> paste() override;

 private:
  KeySynthStarter start_;
  std::shared_ptr<Clock> clock_;
};

// The CLIPBOARD selection of the X display, owned by this process.
class SystemClipboard final : public ClipboardWriter {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override;
};

// Puts `text` on the clipboard, then pastes it; the text stays on the clipboard.
std::expected<void, std::string> inject_text(ClipboardWriter& clipboard, PasteKeystroke& paster, std::string_view text);
std::expected<void, std::string> inject_text_default(std::string_view text);

}  // namespace voxlane::platform
