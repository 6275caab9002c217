// The platform layer against a real X server (scripts/test-env: Xvfb, openbox, session bus).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/injector.h"
#include "platform/key_monitor.h"
#include "platform/keyboard_layout.h"
#include "platform/menu_gesture.h"

// Last: Xlib's macros (None, Status, ...) clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

using namespace voxlane::platform;
using namespace std::chrono_literals;
using E = KeyMonitorEvent;

namespace {

// X key codes of the keys typed here.
constexpr int kA = 38, kLeftAlt = 64, kRightAlt = 108, kRightControl = 105, kRightShift = 62, kF9 = 75,
              kEscape = 9, kReturn = 36;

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

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

// The listener starts listening a moment after start_key_monitor returns: tap the combination
// until the monitor reports it, then drop what came of the taps.
void sync_monitor(Desktop& d, KeyEventReceiver& rx, int code) {
  for (int i = 0; i < 50; ++i) {
    d.tap(code);
    if (rx.recv_for(100ms) == E::ComboDown) break;
  }
  std::this_thread::sleep_for(100ms);
  while (rx.try_recv()) {
  }
  d.presses();
}

#define NEED_DISPLAY()                                          \
  Desktop desk;                                                 \
  if (!desk.ok()) GTEST_SKIP() << "no X display (run under scripts/test-env)"

}  // namespace

TEST(X11KeyMonitor, TypedKeysReachTheMonitorAndStillTheFocusedWindow) {
  NEED_DISPLAY();
  auto rx = start_key_monitor("right-alt");
  ASSERT_TRUE(rx) << rx.error();
  sync_monitor(desk, *rx, kRightAlt);

  desk.key(kA, true);
  desk.key(kRightAlt, true);
  EXPECT_EQ(rx->recv_for(5s), E::ComboDown);
  desk.tap(kLeftAlt);
  EXPECT_EQ(rx->recv_for(5s), E::WrongAlt);
  desk.key(kRightAlt, false);
  EXPECT_EQ(rx->recv_for(5s), E::ComboUp);
  desk.tap(kEscape);  // after Alt: the window manager keeps Alt+Escape for itself
  EXPECT_EQ(rx->recv_for(5s), E::Escape);
  desk.key(kA, false);
  EXPECT_EQ(rx->recv_for(300ms), std::nullopt);  // releasing the extra key says nothing

  EXPECT_EQ(desk.presses(), (std::vector<int>{kA, kRightAlt, kLeftAlt, kEscape}));  // nothing consumed
}

TEST(X11KeyMonitor, CaptureNamesTheKeysAndANewerMonitorClosesTheOlderQueue) {
  NEED_DISPLAY();
  auto first = start_key_monitor("right-alt");
  ASSERT_TRUE(first);
  sync_monitor(desk, *first, kRightAlt);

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
  sync_monitor(desk, *second, kRightControl);
  desk.tap(kF9);
  desk.tap(kRightControl);
  EXPECT_EQ(second->recv_for(5s), E::ComboDown);
  EXPECT_EQ(second->recv_for(5s), E::ComboUp);
}

TEST(X11MenuGesture, AnArmedActivationTypesOneKeyWithoutSymbol) {
  NEED_DISPLAY();
  auto rx = start_key_monitor("left-alt");
  ASSERT_TRUE(rx);
  sync_monitor(desk, *rx, kLeftAlt);
  set_menu_gesture_guard("left-alt");
  std::this_thread::sleep_for(100ms);
  desk.presses();

  desk.tap(kLeftAlt);
  EXPECT_EQ(rx->recv_for(5s), E::ComboDown);
  std::vector<int> extra;
  for (int i = 0; i < 50 && extra.empty(); ++i) {
    for (int code : desk.presses())
      if (code != kLeftAlt) extra.push_back(code);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_FALSE(desk.has_symbol(extra[0]));
  EXPECT_FALSE(menu_gesture_thread_gone());
  set_menu_gesture_guard("right-control");
}

TEST(X11Injection, PastesUnicodeIntoAGtkFieldAndTheClipboardKeepsIt) {
  NEED_DISPLAY();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(PASTE_TARGET), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, PASTE_TARGET, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  auto next_line = [&]() -> std::string {
    char buf[4096];
    if (!fgets(buf, sizeof buf, lines)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  ASSERT_EQ(next_line(), "READY");

  const std::string text = "Grüße — 東京 ✓ 🎙️ done";
  auto injected = inject_text_default(text);
  ASSERT_TRUE(injected) << injected.error();
  std::string last;
  for (std::string l = next_line(); !l.empty(); l = next_line()) {
    last = l;
    if (l == "TEXT:" + text) break;
  }
  EXPECT_EQ(last, "TEXT:" + text);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fclose(lines);

  // The text stays on the clipboard after the paste, served by this process.
  FILE* clip = popen("xclip -o -selection clipboard", "r");
  ASSERT_NE(clip, nullptr);
  std::string held;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, clip)) held.append(buf, n);
  EXPECT_EQ(pclose(clip), 0);
  EXPECT_EQ(held, text);
}

TEST(X11WithoutAServer, TheMonitorQueueClosesAndInjectionFailsClearly) {
  setenv("DISPLAY", ":9999", 1);  // nothing listens there
  auto rx = start_key_monitor("right-alt");
  ASSERT_TRUE(rx);  // the start itself succeeds; the consumer learns from the closed queue
  EXPECT_EQ(rx->recv_for(10s), std::nullopt);
  EXPECT_TRUE(rx->closed());
  EXPECT_TRUE(update_activation_key("right-control"));

  EXPECT_EQ(inject_text_default("hello").error(), "Failed to set clipboard: Cannot open the X display ':9999'");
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
