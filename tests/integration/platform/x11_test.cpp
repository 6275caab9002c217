// The platform layer against a real X server (scripts/test-env: Xvfb, openbox, session bus).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/injector.h"
#include "platform/key_monitor.h"
#include "platform/keyboard_layout.h"
#include "platform/menu_gesture.h"
#include "platform/x11/x11.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "../../test_desktop.h"

// Last: Xlib's macros (None, Status, ...) clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace voxlane::platform;
using namespace std::chrono_literals;
using E = KeyMonitorEvent;

namespace {

// X key codes of the keys typed here.
constexpr int kA = 38, kLeftAlt = 64, kRightAlt = 108, kRightControl = 105, kRightShift = 62, kLeftShift = 50,
              kLeftSuper = 133, kF9 = 75, kEscape = 9;

// Types exact key codes through XTest, and owns a focused window that records the key presses it
// receives.
class Desktop {
 public:
  Desktop() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 200, 100, 0, 0, 0);
    XStoreName(dpy_, win_, "key receiver");
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    for (int i = 0; i < 100; ++i) {
      XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
      XSync(dpy_, False);
      Window focus;
      int revert;
      XGetInputFocus(dpy_, &focus, &revert);
      if (focus == win_) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Desktop() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void key(int code, bool press) {
    XTestFakeKeyEvent(dpy_, code, press, CurrentTime);
    XSync(dpy_, False);
  }
  void tap(int code) {
    key(code, true);
    key(code, false);
  }
  // Key codes the window received as presses so far.
  std::vector<int> presses() {
    XSync(dpy_, False);
    std::vector<int> out;
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress) out.push_back(ev.xkey.keycode);
    }
    return out;
  }
  bool has_symbol(int code) { return XkbKeycodeToKeysym(dpy_, code, 0, 0) != NoSymbol; }
  bool held(int code) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return keys[code / 8] & (1 << (code % 8));
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

// start_key_monitor returns once the listener hears every key: a tap right after it is reported.
// Then drops the window's presses.
void first_tap_is_heard(Desktop& d, KeyEventReceiver& rx, int code) {
  d.tap(code);
  ASSERT_EQ(rx.recv_for(5s), E::ComboDown);
  ASSERT_EQ(rx.recv_for(5s), E::ComboUp);
  d.presses();
}

// Polls `done` until it holds or 10 s have passed.
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

using voxlane::testing::ChildProgram;

// Injects `text` into a fresh GTK text field; the field's text after the paste.
std::string paste_into_gtk_field(const std::string& text, std::function<void()> before = {}) {
  ChildProgram target({PASTE_TARGET});
  if (!target.started() || target.next_line() != "READY") return "(the paste target did not start)";
  if (before) before();
  auto injected = inject_text_default(text);
  if (!injected) return "(injection failed: " + injected.error() + ")";
  const std::string last = target.read_until("TEXT:" + text);
  return last.starts_with("TEXT:") ? last.substr(5) : last;
}

#define NEED_DISPLAY() \
  Desktop desk;        \
  VOXLANE_REQUIRE_SERVER(desk.ok(), "X display")

}  // namespace

TEST(X11KeyMonitor, TypedKeysReachTheMonitorAndStillTheFocusedWindow) {
  NEED_DISPLAY();
  auto rx = start_key_monitor("right-alt");
  ASSERT_TRUE(rx) << rx.error();
  first_tap_is_heard(desk, *rx, kRightAlt);

  desk.key(kA, true);
  desk.key(kRightAlt, true);
  EXPECT_EQ(rx->recv_for(5s), E::ComboDown);
  desk.tap(kLeftAlt);
  EXPECT_EQ(rx->recv_for(5s), E::WrongAlt);
  desk.key(kRightAlt, false);
  EXPECT_EQ(rx->recv_for(5s), E::ComboUp);
  desk.tap(kEscape);  // after Alt: the window manager keeps Alt+Escape for itself
  EXPECT_EQ(rx->recv_for(5s), E::Escape);
  desk.key(kA, false);  // releasing the extra key says nothing: the next event is the next Escape's
  desk.tap(kEscape);
  EXPECT_EQ(rx->recv_for(5s), E::Escape);

  EXPECT_EQ(desk.presses(), (std::vector<int>{kA, kRightAlt, kLeftAlt, kEscape, kEscape}));  // nothing consumed
}

// Under XInput 2.0 the server withholds raw events while another client grabs the keyboard (a
// menu, a window switcher): the release never came and the recording ran on.
TEST(X11KeyMonitor, TheReleaseArrivesWhileAnotherClientGrabsTheKeyboard) {
  NEED_DISPLAY();
  auto rx = start_key_monitor("right-alt");
  ASSERT_TRUE(rx) << rx.error();
  first_tap_is_heard(desk, *rx, kRightAlt);

  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  Window w = XCreateSimpleWindow(grabber, DefaultRootWindow(grabber), 300, 300, 50, 50, 0, 0, 0);
  XSelectInput(grabber, w, StructureNotifyMask);
  XMapRaised(grabber, w);
  XEvent ev;
  do XNextEvent(grabber, &ev);
  while (ev.type != MapNotify);

  desk.key(kRightAlt, true);
  EXPECT_EQ(rx->recv_for(5s), E::ComboDown);
  ASSERT_EQ(XGrabKeyboard(grabber, w, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(grabber, False);
  desk.key(kRightAlt, false);
  EXPECT_EQ(rx->recv_for(5s), E::ComboUp);
  desk.tap(kRightAlt);  // and the next press is not lost
  EXPECT_EQ(rx->recv_for(5s), E::ComboDown);
  EXPECT_EQ(rx->recv_for(5s), E::ComboUp);
  XUngrabKeyboard(grabber, CurrentTime);
  XCloseDisplay(grabber);
}

TEST(X11KeyMonitor, CaptureNamesTheKeysAndANewerMonitorClosesTheOlderQueue) {
  NEED_DISPLAY();
  auto first = start_key_monitor("right-alt");
  ASSERT_TRUE(first);
  first_tap_is_heard(desk, *first, kRightAlt);

  auto capture = start_key_capture();
  ASSERT_TRUE(capture);
  desk.key(kRightControl, true);
  EXPECT_EQ(capture->recv_for(5s), "right-control");
  desk.key(kRightShift, true);
  EXPECT_EQ(capture->recv_for(5s), "right-control+right-shift");
  desk.key(kRightShift, false);
  desk.key(kRightControl, false);
  desk.tap(kRightAlt);  // the activation key is only named while capturing
  EXPECT_EQ(capture->recv_for(5s), "right-alt");
  stop_key_capture();
  EXPECT_EQ(first->try_recv(), std::nullopt);

  auto second = start_key_monitor("right-control");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->recv_for(5s), std::nullopt);
  EXPECT_TRUE(first->closed());
  first_tap_is_heard(desk, *second, kRightControl);
  desk.tap(kF9);
  desk.tap(kRightControl);
  EXPECT_EQ(second->recv_for(5s), E::ComboDown);
  EXPECT_EQ(second->recv_for(5s), E::ComboUp);
}

TEST(X11MenuGesture, AnArmedActivationTypesOneKeyWithoutSymbol) {
  NEED_DISPLAY();
  auto rx = start_key_monitor("left-alt");
  ASSERT_TRUE(rx);
  first_tap_is_heard(desk, *rx, kLeftAlt);
  set_menu_gesture_guard("left-alt");

  desk.tap(kLeftAlt);
  EXPECT_EQ(rx->recv_for(5s), E::ComboDown);
  process_menu_gesture_guard().wait_idle();  // the defusing key has been typed
  std::vector<int> extra;
  for (int code : desk.presses())
    if (code != kLeftAlt) extra.push_back(code);
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_FALSE(desk.has_symbol(extra[0]));
  EXPECT_FALSE(menu_gesture_thread_gone());
  set_menu_gesture_guard("right-control");
}

// What another client reads from a selection ("clipboard" or "primary").
static std::string read_selection(const std::string& selection) {
  FILE* clip = popen(("xclip -o -selection " + selection).c_str(), "r");
  if (!clip) return "(xclip did not start)";
  std::string held;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, clip)) held.append(buf, n);
  if (pclose(clip) != 0) return "(xclip failed)";
  return held;
}

TEST(X11Injection, PastesUnicodeIntoAGtkFieldAndTheClipboardKeepsIt) {
  NEED_DISPLAY();
  const std::string text = "Grüße — 東京 ✓ 🎙️ done";
  EXPECT_EQ(paste_into_gtk_field(text), text);
  EXPECT_TRUE(wait_until_clipboard_text_taken(10s)) << "the field fetched the text";

  // The text stays on the clipboard and the primary selection after the paste, served by this
  // process.
  for (const char* selection : {"clipboard", "primary"}) EXPECT_EQ(read_selection(selection), text) << selection;

  // A newer text counts as taken only once a client has fetched it.
  SystemClipboard clipboard;
  ASSERT_TRUE(clipboard.set_text("nobody asked yet"));
  EXPECT_FALSE(wait_until_clipboard_text_taken(300ms));
  EXPECT_EQ(read_selection("clipboard"), "nobody asked yet");
  EXPECT_TRUE(wait_until_clipboard_text_taken(10s));
}

// Modifiers the user still holds when the paste comes (Alt, Shift, Super) would turn Ctrl+V into
// Ctrl+Alt+V and the like: they are released first and not pressed again.
TEST(X11Injection, HeldModifiersAreReleasedBeforeThePaste) {
  NEED_DISPLAY();
  const std::string text = "held modifiers";
  EXPECT_EQ(paste_into_gtk_field(text,
                                 [&] {
                                   for (int code : {kLeftAlt, kLeftShift, kLeftSuper}) desk.key(code, true);
                                 }),
            text);
  for (int code : {kLeftAlt, kLeftShift, kLeftSuper}) EXPECT_FALSE(desk.held(code)) << code;
}

// A terminal types a control character on Ctrl+V; it pastes the primary selection on Shift+Insert.
TEST(X11Injection, PastesIntoATerminal) {
  NEED_DISPLAY();
  const std::string text = "echo dictated into a terminal";
  voxlane::testing::TempDir tmp("xterm");
  const auto out = tmp / "pasted";
  // The shell reads exactly the pasted characters (no Return to race the paste) into the file.
  const std::string script = "read -r -n " + std::to_string(text.size()) + " l; printf %s \"$l\" > '" + out.string() +
                             ".part' && mv '" + out.string() + ".part' '" + out.string() + "'";
  ChildProgram xterm({"xterm", "-e", "bash", "-c", script});
  ASSERT_TRUE(xterm.started());
  auto synth = voxlane::platform::x11::start_key_synth();
  ASSERT_TRUE(synth) << synth.error();
  ASSERT_TRUE(eventually([&] {
    auto focused = (*synth)->focused_window_class();
    return focused && focused->class_name == "XTerm";
  })) << "xterm never took the focus";
  auto injected = inject_text_default(text);
  ASSERT_TRUE(injected) << injected.error();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); })) << "nothing was pasted";
  EXPECT_EQ(voxlane::testing::read_text(out), text);
}

// Escape sequences and other control characters in a transcript never reach a terminal, even one
// told to accept them in a paste; a NUL does not cut the paste short.
TEST(X11Injection, ATerminalReceivesNoControlCharacters) {
  NEED_DISPLAY();
  const char raw[] = "clean\x1b[31mred\abell\0nul\u009bcsi\x1b]0;title\a end";
  const std::string clean = "clean[31mredbellnulcsi]0;title end";
  voxlane::testing::TempDir tmp("xterm-raw");
  const auto out = tmp / "pasted";
  const auto ready = tmp / "ready";
  // The terminal in raw mode: every byte the paste delivers is read as it is.
  const std::string script = "stty raw -echo && touch '" + ready.string() + "' && head -c " +
                             std::to_string(clean.size()) + " > '" + out.string() + ".part' && mv '" + out.string() +
                             ".part' '" + out.string() + "'";
  ChildProgram xterm({"xterm", "-xrm", "XTerm*allowPasteControls: true", "-e", "bash", "-c", script});
  ASSERT_TRUE(xterm.started());
  auto synth = voxlane::platform::x11::start_key_synth();
  ASSERT_TRUE(synth) << synth.error();
  ASSERT_TRUE(eventually([&] {
    auto focused = (*synth)->focused_window_class();
    return focused && focused->class_name == "XTerm" && std::filesystem::exists(ready);
  })) << "xterm never took the focus";
  auto injected = inject_text_default(std::string(raw, sizeof raw - 1));
  ASSERT_TRUE(injected) << injected.error();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); })) << "the paste did not arrive whole";
  EXPECT_EQ(voxlane::testing::read_text(out), clean);
}

TEST(X11WithoutAServer, TheMonitorQueueClosesAndInjectionFailsClearly) {
  const char* old = std::getenv("DISPLAY");
  struct Restore {
    std::optional<std::string> display;
    ~Restore() { display ? setenv("DISPLAY", display->c_str(), 1) : unsetenv("DISPLAY"); }
  } restore{old ? std::optional<std::string>(old) : std::nullopt};
  setenv("DISPLAY", ":9999", 1);  // nothing listens there
  auto rx = start_key_monitor("right-alt");
  ASSERT_TRUE(rx);  // the start itself succeeds; the consumer learns from the closed queue
  EXPECT_EQ(rx->recv_for(10s), std::nullopt);
  EXPECT_TRUE(rx->closed());
  EXPECT_TRUE(update_activation_key("right-control"));

  // Run alone, the clipboard fails first; after other tests in this process its owner already has
  // a connection, and the keyboard simulator fails instead.
  const std::string injected = inject_text_default("hello").error();
  EXPECT_TRUE(injected == "Failed to set clipboard: Cannot open the X display ':9999'" ||
              injected == "Failed to start the keyboard simulator: Cannot open the X display ':9999'")
      << injected;
  CtrlVPaste paste;
  EXPECT_EQ(paste.paste().error(), "Failed to start the keyboard simulator: Cannot open the X display ':9999'");
}

TEST(X11KeyboardLayout, AddingAGermanLayoutTurnsAltGrOn) {
  NEED_DISPLAY();
  ASSERT_EQ(std::system("setxkbmap -layout us"), 0);
  EXPECT_FALSE(has_altgr_layout());
  ASSERT_EQ(std::system("setxkbmap -layout us,de"), 0);
  EXPECT_TRUE(has_altgr_layout());
  ASSERT_EQ(std::system("setxkbmap -layout us"), 0);
  EXPECT_FALSE(has_altgr_layout());
}
