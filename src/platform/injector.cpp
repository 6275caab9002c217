/*
 * Delivers text to the focused window by way of the clipboard: the cleaned text is set there
 * first, then a simulated keystroke pastes it. The keystroke step asks which window has the focus
 * and picks the chord by comparing its class with a table of terminal emulators. Each step returns
 * its error as text, and the first failing one ends the sequence, except that a pressed modifier
 * is still released after a failed click.
 */
#include "platform/injector.h"

#include "common/log.h"
#include "common/text.h"

namespace voxlane::platform {
namespace {
const char* const kTarget = "voxlane_lib::platform::injector";

// WM_CLASS names (instance or class) of X terminal emulators, lower case.
constexpr std::string_view kTerminalClasses[] = {
    "xterm",
    "uxterm",
    "gnome-terminal",
    "gnome-terminal-server",
    "konsole",
    "alacritty",
    "kitty",
    "urxvt",
    "rxvt",
    "xfce4-terminal",
    "terminator",
    "tilix",
    "com.gexperts.tilix",
    "st",
    "st-256color",
    "lxterminal",
    "mate-terminal",
    "qterminal",
    "terminology",
    "sakura",
    "guake",
    "tilda",
    "termite",
    "foot",
    "wezterm",
    "org.wezfurlong.wezterm",
    "kgx",
    "org.gnome.console",
    "org.gnome.ptyxis",
    "ptyxis",
    "eterm",
    "aterm",
    "xiterm",
    "deepin-terminal",
    "cool-retro-term",
    "terminal",
    "io.elementary.terminal",
    "yakuake",
    "contour",
    "ghostty",
    "com.mitchellh.ghostty",
};

// Changes ASCII letters only; other bytes, such as those of UTF-8 sequences, pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Either name is enough, but it must match a table entry whole: "XTerm" becomes "xterm" and
// matches, "xterm-dev" does not. Only the window's names are lowered here, so an upper-case table
// entry would never match.
bool is_terminal_window(const WindowClass& window) {
  const std::string names[] = {lower(window.instance), lower(window.class_name)};
  for (const auto& name : names)
    for (auto known : kTerminalClasses)
      if (name == known) return true;
  return false;
}

CtrlVPaste::CtrlVPaste(KeySynthStarter start, std::shared_ptr<Clock> clock)
    : start_(std::move(start)), clock_(std::move(clock)) {}

// Starts a new simulator on each call, after the wait, so the window focused at that moment
// decides the chord.
std::expected<void, std::string> CtrlVPaste::paste() {
  clock_->sleep_for(std::chrono::milliseconds(100));
  auto synth = start_();
  if (!synth) return std::unexpected("Failed to start the keyboard simulator: " + synth.error());
  // Stays Ctrl+V when the focused window's class cannot be read.
  PasteChord chord = PasteChord::CtrlV;
  if (auto window = (*synth)->focused_window_class(); window && is_terminal_window(*window)) {
    chord = PasteChord::ShiftInsert;
    log::get(kTarget)->info("Pasting with Shift+Insert into the terminal window {}", window->class_name);
  }
  if (auto released = (*synth)->release_held_modifiers(); !released)
    return std::unexpected("Modifier release error: " + released.error());
  if (auto down = (*synth)->modifier_down(chord); !down) return std::unexpected("Key down error: " + down.error());
  // The click's result is only kept here, so that the modifier is released even after a failed
  // click; returning early would leave it held down.
  auto click = (*synth)->key_click(chord);
  auto up = (*synth)->modifier_up(chord);
  if (click && up) return {};
  const char* modifier = chord == PasteChord::CtrlV ? "Control" : "Shift";
  if (!up && !click)
    return std::unexpected("Key click error: " + click.error() + "; additionally " + modifier +
                           " release also failed: Key up error: " + up.error());
  if (!click) return std::unexpected("Key click error: " + click.error());
  return std::unexpected("Key up error: " + up.error());
}

// A paste error is passed on unchanged, and by then the text is already on the clipboard.
std::expected<void, std::string> inject_text(ClipboardWriter& clipboard, PasteKeystroke& paster, std::string_view raw) {
  // Control characters never reach the focused window: a terminal would act on an escape sequence,
  // and a NUL would cut the text short on the clipboard.
  const std::string text = strip_control_chars(raw);
  auto log = log::get(kTarget);
  log->info("Injecting: {}...", truncate_chars(text, 30));
  if (auto set = clipboard.set_text(text); !set) return std::unexpected("Failed to set clipboard: " + set.error());
  if (auto pasted = paster.paste(); !pasted) return std::unexpected(pasted.error());
  log->info("Paste done (text remains in clipboard)");
  return {};
}

}  // namespace voxlane::platform
