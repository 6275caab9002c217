/*
 * Checks how text reaches the focused window: it is put on the clipboard, then a paste chord is
 * sent. The fakes stand in for the clock, the keyboard and the clipboard, and each can be told to
 * fail with a given text. Sleeps and key steps go into one shared list, so a test compares the
 * whole sequence, including what must not happen after a failure. The log lines of an injection
 * are checked as well.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/injector.h"
#include "support/log_lines.h"

using namespace voxlane::platform;

namespace {

// Records sleeps instead of sleeping.
class StepClock final : public voxlane::Clock {
 public:
  // The same list that FakeSynth writes to, which is what puts the pause and the keys in one
  // order. It belongs to the test and must outlive the clock.
  std::vector<std::string>* steps;
  explicit StepClock(std::vector<std::string>* s) : steps(s) {}
  TimePoint now() const override { return TimePoint{}; }
  std::int64_t wall_ms() const override { return 0; }
  void sleep_for(Duration d) override { steps->push_back("sleep " + std::to_string(d.count())); }

 protected:
  void wait_step(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint) override {}
};

// steps has no default and must be set before the first key call; the factory in the test does
// that.
struct FakeSynth final : KeySynth {
  std::vector<std::string>* steps;
  std::optional<WindowClass> focused;
  std::string release_err, down_err, click_err, up_err;
  // The step is recorded even when it is refused, so the list shows attempts, not successes.
  std::expected<void, std::string> step(const std::string& name, const std::string& err) {
    steps->push_back(name);
    if (err.empty()) return {};
    return std::unexpected(err);
  }
  static std::string mod(PasteChord c) { return c == PasteChord::CtrlV ? "control" : "shift"; }
  // Not recorded as a step; the choice of chord shows up in the key names instead.
  std::optional<WindowClass> focused_window_class() override { return focused; }
  std::expected<void, std::string> release_held_modifiers() override { return step("release held", release_err); }
  std::expected<void, std::string> modifier_down(PasteChord c) override { return step(mod(c) + " down", down_err); }
  std::expected<void, std::string> key_click(PasteChord c) override {
    return step(c == PasteChord::CtrlV ? "v" : "insert", click_err);
  }
  std::expected<void, std::string> modifier_up(PasteChord c) override { return step(mod(c) + " up", up_err); }
};

struct FakeClipboard final : ClipboardWriter {
  std::string text, err;
  std::expected<void, std::string> set_text(std::string_view t) override {
    // A refused write leaves text as it was.
    if (!err.empty()) return std::unexpected(err);
    text = t;
    return {};
  }
};

struct FakePaster final : PasteKeystroke {
  int calls = 0;
  std::string err;
  std::expected<void, std::string> paste() override {
    ++calls;
    if (!err.empty()) return std::unexpected(err);
    return {};
  }
};

}  // namespace

// Once the modifier is down it has to come up again, even if the key click is refused; otherwise
// Control or Shift would stay pressed for the user. A refused press is different: nothing is held,
// so no release follows. When both click and release fail, the click error comes first and the
// release error is appended.
TEST(CtrlVPaste, StepsAndErrorTexts) {
  const WindowClass editor{"gedit", "Gedit"}, terminal{"xterm", "XTerm"};
  struct Case {
    const char* name;
    std::optional<WindowClass> focused;
    // A non-empty text makes that one step fail with it. start_err is the exception: it makes the
    // factory fail, so no keyboard exists at all.
    std::string start_err, release_err, down_err, click_err, up_err;
    std::vector<std::string> steps;
    std::string want;  // empty: success
  } cases[] = {
      {"all keys go through",
       editor,
       "",
       "",
       "",
       "",
       "",
       {"sleep 100", "release held", "control down", "v", "control up"},
       ""},
      {"no focused window class: Ctrl+V",
       std::nullopt,
       "",
       "",
       "",
       "",
       "",
       {"sleep 100", "release held", "control down", "v", "control up"},
       ""},
      {"a terminal gets Shift+Insert",
       terminal,
       "",
       "",
       "",
       "",
       "",
       {"sleep 100", "release held", "shift down", "insert", "shift up"},
       ""},
      {"simulator does not start",
       editor,
       "no display",
       "",
       "",
       "",
       "",
       {"sleep 100"},
       "Failed to start the keyboard simulator: no display"},
      {"held modifiers cannot be released: no chord is sent",
       editor,
       "",
       "r",
       "",
       "",
       "",
       {"sleep 100", "release held"},
       "Modifier release error: r"},
      {"Control press refused: nothing else is sent",
       editor,
       "",
       "",
       "d",
       "",
       "",
       {"sleep 100", "release held", "control down"},
       "Key down error: d"},
      {"v refused: Control is still released",
       editor,
       "",
       "",
       "",
       "c",
       "",
       {"sleep 100", "release held", "control down", "v", "control up"},
       "Key click error: c"},
      {"release refused",
       editor,
       "",
       "",
       "",
       "",
       "u",
       {"sleep 100", "release held", "control down", "v", "control up"},
       "Key up error: u"},
      {"both refused",
       editor,
       "",
       "",
       "",
       "c",
       "u",
       {"sleep 100", "release held", "control down", "v", "control up"},
       "Key click error: c; additionally Control release also failed: Key up error: u"},
      {"both refused in a terminal",
       terminal,
       "",
       "",
       "",
       "c",
       "u",
       {"sleep 100", "release held", "shift down", "insert", "shift up"},
       "Key click error: c; additionally Shift release also failed: Key up error: u"},
  };
  for (const auto& c : cases) {
    // A fresh list for each case; the clock and the keyboard both point to it.
    std::vector<std::string> steps;
    CtrlVPaste paste(
        [&]() -> std::expected<std::unique_ptr<KeySynth>, std::string> {
          // The case with this error still expects the sleep, so the pause comes before the
          // simulator is started.
          if (!c.start_err.empty()) return std::unexpected(c.start_err);
          auto s = std::make_unique<FakeSynth>();
          s->steps = &steps;
          s->focused = c.focused;
          s->release_err = c.release_err;
          s->down_err = c.down_err;
          s->click_err = c.click_err;
          s->up_err = c.up_err;
          return s;
        },
        std::make_shared<StepClock>(&steps));
    auto got = paste.paste();
    // Success is turned into an empty string so that it can be compared with want like an error
    // text.
    EXPECT_EQ(got ? std::string() : got.error(), c.want) << c.name;
    EXPECT_EQ(steps, c.steps) << c.name;
  }
}

// Either name alone is enough, as the two rows with one empty name show. Two empty names match
// nothing, so an unnamed window gets Ctrl+V.
TEST(TerminalWindows, KnownTerminalsByInstanceOrClassName) {
  const std::vector<std::pair<WindowClass, bool>> cases = {
      {{"xterm", "XTerm"}, true},
      {{"gnome-terminal-server", "Gnome-terminal"}, true},
      {{"konsole", "konsole"}, true},
      {{"Alacritty", "Alacritty"}, true},
      {{"kitty", "kitty"}, true},
      {{"urxvt", "URxvt"}, true},
      {{"", "XTerm"}, true},
      {{"xterm", ""}, true},
      {{"gedit", "Gedit"}, false},
      {{"Navigator", "firefox"}, false},
      {{"xterminal", "Xterminal"}, false},  // whole names only
      {{"", ""}, false},
  };
  for (const auto& [window, terminal] : cases)
    EXPECT_EQ(is_terminal_window(window), terminal) << window.instance << "/" << window.class_name;
}

TEST(InjectText, ClipboardThenPasteAndTheLogLines) {
  voxlane::testing::LogCapture log;
  FakeClipboard clipboard;
  FakePaster paster;
  // 31 characters, several of them multi-byte: the log line keeps the first 30 whole.
  const std::string text = "Grüße aus Köln, 東京 und Zürich!?";
  ASSERT_TRUE(inject_text(clipboard, paster, text));
  // The clipboard gets the full text; the shortening applies to the log line alone.
  EXPECT_EQ(clipboard.text, text);
  EXPECT_EQ(paster.calls, 1);
  // The text has 31 characters but 39 bytes. Cutting after 30 bytes would stop right after "und ",
  // and with other text it could split a character. Counting characters keeps everything up to the
  // exclamation mark and drops the question mark.
  EXPECT_EQ(
      voxlane::log::captured(),
      (std::vector<std::string>{"info|voxlane_lib::platform::injector|Injecting: Grüße aus Köln, 東京 und Zürich!...",
                                "info|voxlane_lib::platform::injector|Paste done (text remains in clipboard)"}));
}

TEST(InjectText, Failures) {
  FakeClipboard clipboard;
  FakePaster paster;
  clipboard.err = "no owner";
  // The clipboard error gets a prefix naming the step, while an error from the paster already
  // names its own.
  EXPECT_EQ(inject_text(clipboard, paster, "hi").error(), "Failed to set clipboard: no owner");
  EXPECT_EQ(paster.calls, 0);  // no keystroke without the text on the clipboard

  // With the clipboard working again, the next error can come only from the paster.
  clipboard.err.clear();
  paster.err = "Key down error: x";
  EXPECT_EQ(inject_text(clipboard, paster, "hi").error(), "Key down error: x");  // unchanged
}
