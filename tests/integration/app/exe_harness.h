#pragma once
// Runs the voxlane executable inside the test desktop with data folders of its own: starting it
// with an environment, reading what it logged, waiting for its exit, and pressing exact keys
// through XTest.
#include <gtest/gtest.h>
// X11 after gtest: its macros (None, Bool) would break gtest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../sign_in_browser.h"
#include "support/child.h"

namespace voxlane::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls `done` in real time until it holds or `ms` have passed (bounded waiting, not a timing check).
inline bool wait_until(const std::function<bool()>& done, int ms = 30000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// A fresh set of data folders (config, state, data, runtime) under one temporary folder.
class ExeEnv {
 public:
  ExeEnv() {
    char tmpl[] = "/tmp/voxlane-exe-test.XXXXXX";
    base = ::mkdtemp(tmpl);
    for (const char* d : {"config/voxlane", "state", "data", "runtime", "bin"}) fs::create_directories(base / d);
    fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(base / "config/voxlane", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~ExeEnv() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path config_file() const { return base / "config/voxlane/config.toml"; }
  // Puts a browser stand-in in the folder "bin" as xdg-open, the program the sign-in asks to
  // open its page: it presses the sign-in page's button and runs `hand_over` (a shell command)
  // with the callback link as its last argument, as the desktop's link handler would. Answers the
  // PATH that finds it first.
  std::string browser_stand_in(const std::string& hand_over) const {
    fs::create_directories(base / "bin");
    write_sign_in_browser(base / "bin/xdg-open", "exec " + hand_over + " \"$link\"\n");
    return (base / "bin").string() + ":" + std::getenv("PATH");
  }
  fs::path crash_log() const { return base / "state/voxlane/crash.log"; }
  fs::path log_file() const { return base / "state/com.tarnwell.voxlane/logs/voxlane.log"; }

  // The variables every start gets; `extra` adds or replaces.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", (base / "config").string()},
                                           {"XDG_STATE_HOME", (base / "state").string()},
                                           {"XDG_DATA_HOME", (base / "data").string()},
                                           {"XDG_RUNTIME_DIR", (base / "runtime").string()},
                                           {"LANGUAGE", "en"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  fs::path base;
};

// A started program with its standard output and error in files.
class Proc {
 public:
  // `err_to`, when given, is where standard error goes (a FIFO that something else reads on into
  // `err`); else `err` itself.
  Proc(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
       const fs::path& out, const fs::path& err, const fs::path& err_to = {})
      : out_(out), err_(err) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      FILE* o = std::fopen(out.c_str(), "w");
      FILE* e = std::fopen((err_to.empty() ? err : err_to).c_str(), "w");
      if (o) ::dup2(fileno(o), 1);
      if (e) ::dup2(fileno(e), 2);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once it ended within `ms` (128 + signal for a signal), or nothing.
  std::optional<int> wait_exit(int ms = 30000) {
    if (exited_) return code_;
    std::optional<int> got;
    wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          got = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        ms);
    if (got) {
      exited_ = true;
      code_ = *got;
    }
    return got;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  bool logged(const std::string& text) const { return err().find(text) != std::string::npos; }
  // Waits until the standard error holds `text` `times` times.
  bool wait_logged(const std::string& text, int times = 1, int ms = 60000) const {
    return wait_until(
        [&] {
          const std::string e = err();
          int n = 0;
          for (std::size_t at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) ++n;
          return n >= times;
        },
        ms);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = 0;
  fs::path out_, err_;
};

// Exact key presses on the test display (xdotool would add the other Ctrl or Alt).
class Keys {
 public:
  Keys() : dpy_(XOpenDisplay(nullptr)) {}
  ~Keys() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void press(KeySym sym) { send(sym, True); }
  void release(KeySym sym) { send(sym, False); }
  void tap(KeySym sym) {
    press(sym);
    release(sym);
  }

 private:
  void send(KeySym sym, Bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, CurrentTime);
    XFlush(dpy_);
  }
  Display* dpy_;
};

// The virtual microphone and speakers as the test desktop made them, whatever tests before changed.
inline bool reset_test_audio() {
  return std::system("pactl set-default-sink speakers && pactl set-default-source mic && "
                     "pactl set-sink-mute micfeed 0 && pactl set-source-mute mic 0 && pactl set-sink-mute speakers 0") ==
         0;
}

// Presses the focused sign-in page's button by keyboard (Tab to it, then Return) until `asked`
// says the browser was sent to the server, for at most 30 s.
inline bool press_sign_in_until(Keys& keys, const std::function<bool()>& asked) {
  return wait_until([&] {
    if (asked()) return true;
    keys.tap(XK_Tab);
    keys.tap(XK_Return);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return asked();
  });
}

}  // namespace voxlane::testing
