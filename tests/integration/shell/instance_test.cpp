// The voxlane executable as a second start sees it: it hands its arguments to the running
// instance over the socket and ends with exit code 0. Without a tray icon on screen a plain second
// start brings the dashboard back. A clean quit leaves nothing in the runtime folder but the lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "../app/exe_harness.h"
#include "../line_child.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Env {
  voxlane::testing::TempDir dir{"instance-test"};
  const fs::path base = dir.path();
  Env() {
    fs::create_directories(base / "runtime");
    fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  // Starts voxlane with `args`, its standard error into `err`.
  pid_t start(const std::vector<std::string>& args, const fs::path& err) const {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_RUNTIME_DIR", (base / "runtime").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);  // the link handler it registers
      FILE* f = std::fopen(err.c_str(), "w");
      if (f) ::dup2(fileno(f), 2);
      std::vector<char*> argv{const_cast<char*>(VOXLANE_EXE)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VOXLANE_EXE, argv.data());
      ::_exit(127);
    }
    return pid;
  }
};

// Waits up to `ms` for the process to end; its exit code, or -1 while it still runs.
int wait_exit(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ShellInstance, ASecondStartForwardsItsArgumentsAndExitsZero) {
  Env env;
  const auto socket = env.base / "runtime" / "voxlane" / "com.tarnwell.voxlane.sock";
  pid_t first = env.start({}, env.base / "first.err");
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(socket)) << slurp(env.base / "first.err");

  pid_t second = env.start({"voxlane://callback?nonce=n"}, env.base / "second.err");
  EXPECT_EQ(wait_exit(second, 10000), 0) << slurp(env.base / "second.err");
  EXPECT_EQ(wait_exit(first, 300), -1) << "the first instance must keep running";
  for (int i = 0;
       i < 100 && slurp(env.base / "first.err").find("Another instance attempted to start") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(slurp(env.base / "first.err").find("Another instance attempted to start"), std::string::npos)
      << slurp(env.base / "first.err");
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, 5000), 0);
  EXPECT_FALSE(fs::exists(socket)) << "a clean quit removes its socket";
}

TEST(ShellInstance, RestartRunsTheProgramAnewInTheSameProcess) {
  Env env;
  const auto dir = env.base / "runtime";
  const std::string cmd = voxlane::testing::shell_quoted(VOXLANE_RESTART_PROBE) + " " +
                          voxlane::testing::shell_quoted(dir.string()) + " voxlane://x --flag";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0) << out;
  int before = 0, after = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "started pid=%d\nrestarted pid=%d", &before, &after), 2) << out;
  EXPECT_EQ(before, after);  // the same process, a new image
  // The new image is the first instance again (lock and socket did not survive the exec) and
  // has the program's arguments.
  EXPECT_NE(out.find("role=primary args=voxlane://x --flag"), std::string::npos) << out;
}

// The signed-in program's dashboard, when it is on screen: a window of the process that the window
// manager manages, mapped and wider than the pill.
std::optional<Window> dashboard_window(Display* dpy, pid_t pid) {
  const Window root = DefaultRootWindow(dpy);
  auto cardinals = [&](Window w, const char* name) {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 4096, False, AnyPropertyType, &type, &format, &n,
                           &left, &data) == Success &&
        data && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  };
  for (unsigned long w : cardinals(root, "_NET_CLIENT_LIST")) {
    const auto owner = cardinals(w, "_NET_WM_PID");
    XWindowAttributes a;
    if (owner.size() == 1 && owner[0] == static_cast<unsigned long>(pid) && XGetWindowAttributes(dpy, w, &a) &&
        a.map_state == IsViewable && a.width >= 600)
      return w;
  }
  return std::nullopt;
}

// The program's windows come and go while the test reads them: one gone between the window list
// and the read is skipped (Xlib's default handler would end the test).
struct IgnoreXErrors {
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ~IgnoreXErrors() { XSetErrorHandler(previous); }
};

// What the window manager sends when the user closes a window.
void close_window(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

// A helper of the test (tray host or system tray) that prints lines; true once `prefix` came.
bool wait_line(voxlane::testing::LineChild& child, const std::string& prefix) {
  return voxlane::testing::wait_until(
      [&] {
        while (auto l = child.poll_line())
          if (l->starts_with(prefix)) return true;
        return false;
      },
      10000);
}

// One signed-in run: no tray at first, then an XEmbed system tray, then a StatusNotifier host.
// Each time the dashboard is closed and the program started again with no argument; only while no
// tray shows the icon does the dashboard come back. The tray's quit then leaves neither the socket
// nor the tray image behind, and the toolkit reported no fault on the way.
TEST(ShellInstance, WithoutATrayIconASecondStartBringsTheDashboardBack) {
  using voxlane::testing::Proc;
  using voxlane::testing::wait_until;
  voxlane::testing::ExeEnv env;
  // Signed in, setup done, against a server address where nothing listens.
  std::ofstream(env.config_file()) << "[api]\nserver_url = \"http://127.0.0.1:9\"\n\n[behavior]\n"
                                      "onboarding_completed = true\n";
  for (auto [name, text] : {std::pair{".session_token", "tray-token"}, std::pair{".session_email", "t@example.com"}}) {
    const fs::path p = env.base / "config/voxlane" / name;
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  std::unique_ptr<Display, int (*)(Display*)> display(dpy, XCloseDisplay);
  IgnoreXErrors ignore_x_errors;

  Proc first(VOXLANE_EXE, {}, env.environment(), env.base / "out", env.base / "err");
  ASSERT_TRUE(first.wait_logged("Window dashboard page loaded")) << first.err();
  ASSERT_TRUE(first.wait_logged("No tray host: the tray icon is not shown")) << first.err();
  // The user closes the dashboard.
  auto close_dashboard = [&] {
    std::optional<Window> dashboard;
    ASSERT_TRUE(wait_until([&] { return (dashboard = dashboard_window(dpy, first.pid())).has_value(); }));
    close_window(dpy, *dashboard);
    ASSERT_TRUE(wait_until([&] { return !dashboard_window(dpy, first.pid()); })) << "the dashboard closes";
  };
  // Starts the program again with no argument and waits until the first has seen it.
  int starts = 0;
  auto start_again = [&] {
    Proc again(VOXLANE_EXE, {}, env.environment(), env.base / "out2", env.base / "err2");
    ASSERT_EQ(again.wait_exit(), 0) << again.err();
    ASSERT_TRUE(first.wait_logged("Another instance attempted to start", ++starts)) << first.err();
  };

  ASSERT_NO_FATAL_FAILURE(close_dashboard());
  ASSERT_NO_FATAL_FAILURE(start_again());
  EXPECT_TRUE(wait_until([&] { return dashboard_window(dpy, first.pid()).has_value(); }))
      << "no tray: the dashboard is back\n"
      << first.err();
  ASSERT_TRUE(first.wait_logged("Window dashboard page loaded", 2)) << first.err();
  ASSERT_NO_FATAL_FAILURE(close_dashboard());

  // A system tray comes: the indicator's own icon docks there.
  voxlane::testing::LineChild system_tray(VOXLANE_XEMBED_TRAY);
  ASSERT_TRUE(wait_line(system_tray, "ready"));
  ASSERT_TRUE(wait_line(system_tray, "docked"));
  ASSERT_TRUE(first.wait_logged("No StatusNotifier host: the tray icon is shown in the XEmbed system tray"))
      << first.err();
  ASSERT_NO_FATAL_FAILURE(start_again());

  // A StatusNotifier host comes: the icon moves there.
  voxlane::testing::LineChild host(VOXLANE_SNI_WATCHER);
  ASSERT_TRUE(wait_line(host, "ready"));
  ASSERT_TRUE(wait_line(host, "item "));
  ASSERT_TRUE(first.wait_logged("Tray icon shown by the StatusNotifier host")) << first.err();
  ASSERT_NO_FATAL_FAILURE(start_again());

  // Each start so far has been handled; the tray's quit comes after them.
  ASSERT_TRUE(host.say("click Quit voxlane"));
  ASSERT_EQ(first.wait_exit(), 0) << first.err();
  const std::string err = first.err();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("No tray icon is shown: opening the dashboard"), 1) << err;
  EXPECT_EQ(count("Window dashboard page loaded"), 2) << "with a tray icon shown, the dashboard stays closed";
  // Nothing the toolkit counts as a fault, docking the XEmbed icon included.
  EXPECT_EQ(count("-CRITICAL **"), 0) << err;
  const fs::path runtime = env.base / "runtime/voxlane";
  EXPECT_FALSE(fs::exists(runtime / "com.tarnwell.voxlane.sock"));
  EXPECT_FALSE(fs::exists(runtime / "tray-icon.png"));
}

}  // namespace
