#include "platform/injector.h"

#include "common/log.h"
#include "common/text.h"
#include "platform/x11/x11.h"

namespace voxlane::platform {
namespace {
const char* const kTarget = "voxlane_lib::platform::injector";
}

CtrlVPaste::CtrlVPaste() : CtrlVPaste(x11::start_key_synth, system_clock()) {}

CtrlVPaste::CtrlVPaste(KeySynthStarter start, std::shared_ptr<Clock> clock)
    : start_(std::move(start)), clock_(std::move(clock)) {}

std::expected<void, std::string> CtrlVPaste::paste() {
  clock_->sleep_for(std::chrono::milliseconds(100));
  auto synth = start_();
  if (!synth) return std::unexpected("Failed to start the keyboard simulator: " + synth.error());
  if (auto down = (*synth)->control_down(); !down) return std::unexpected("Key down error: " + down.error());
  auto click = (*synth)->v_click();
  auto up = (*synth)->control_up();
  if (click && up) return {};
  if (!up && !click)
    return std::unexpected("Key click error: " + click.error() + "; additionally Control release also failed: " +
                           "Key up error: " + up.error());
  if (!click) return std::unexpected("Key click error: " + click.error());
  return std::unexpected("Key up error: " + up.error());
}

std::expected<void, std::string> SystemClipboard::set_text(std::string_view text) {
  return x11::system_clipboard().set_text(text);
}

std::expected<void, std::string> inject_text(ClipboardWriter& clipboard, PasteKeystroke& paster, std::string_view text) {
  auto log = log::get(kTarget);
  log->info("Injecting: {}...", truncate_chars(text, 30));
  if (auto set = clipboard.set_text(text); !set) return std::unexpected("Failed to set clipboard: " + set.error());
  if (auto pasted = paster.paste(); !pasted) return std::unexpected(pasted.error());
  log->info("Paste done (text remains in clipboard)");
  return {};
}

std::expected<void, std::string> inject_text_default(std::string_view text) {
  SystemClipboard clipboard;
  CtrlVPaste paster;
  return inject_text(clipboard, paster, text);
}

}  // namespace voxlane::platform
