#pragma once
// A D-Bus session bus of the test process's own, with no service activation. With `keyring`, a
// gnome-keyring serves the Secret Service on it: with `login_keyring` its login keyring (the default)
// is made and unlocked, so libsecret stores and looks up without a prompt; without, the service has
// no keyring at all, as on a desktop where the user never made one. No prompt appears unless a test
// starts the prompter: without it a locked collection stays locked and an unlock is refused at once.
// Made before anything in the process talks to D-Bus; its files live in a temporary folder of its own.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "support/temp_dir.h"
#include <string>

namespace voxlane::server::testing {

class PrivateBus {
 public:
  explicit PrivateBus(bool keyring, bool login_keyring = true) {
    // A short name: socket paths must stay short.
    const std::filesystem::path& dir = dir_.path();
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    const auto conf = dir / "bus.conf";
    std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" << dir.string()
                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    const std::string out =
        run_capture("dbus-daemon --config-file='" + conf.string() + "' --fork --print-address=1 --print-pid=1");
    const auto nl = out.find('\n');
    if (nl == std::string::npos) throw std::runtime_error("dbus-daemon did not start: " + out);
    address_ = out.substr(0, nl);
    pid_ = std::atoi(out.c_str() + nl + 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (keyring) {
      const std::string cmd = std::string(login_keyring ? "printf test-password | " : "") +
                              "env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR='" + (dir / "runtime").string() +
                              "' XDG_DATA_HOME='" + (dir / "data").string() + "' gnome-keyring-daemon " +
                              (login_keyring ? "--unlock" : "--start") + " --components=secrets >/dev/null 2>&1" +
                              (login_keyring ? "" : " </dev/null");
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gnome-keyring-daemon did not start");
      // The daemon forks before it takes its bus name; on a busy machine that comes later.
      wait_for_name("org.freedesktop.secrets");
    }
  }
  // The keyring daemon ends with its bus (a stopped one is let go on first).
  ~PrivateBus() {
    if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGCONT);
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

  // Locks every collection of the keyring (no prompt needed for that).
  void lock_keyring() const {
    const std::string out = run_capture(
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login 2>&1");
    if (out.find("method return") == std::string::npos) throw std::runtime_error("the keyring did not lock: " + out);
  }
  // Freezes the keyring daemon (SIGSTOP): it holds its bus name but answers nothing.
  void freeze_keyring() {
    const std::string out = run_capture(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
    const auto at = out.find("uint32 ");
    if (at == std::string::npos) throw std::runtime_error("no keyring daemon: " + out);
    keyring_pid_ = std::atoi(out.c_str() + at + 7);
    ::kill(keyring_pid_, SIGSTOP);
  }
  // Starts the desktop's own keyring prompter on this bus (it needs the test desktop's display): an
  // unlock then shows its "Unlock Login Keyring" window, which ends with the bus.
  void start_prompter() const {
    if (std::system("/usr/libexec/gcr-prompter >/dev/null 2>&1 &") != 0)
      throw std::runtime_error("gcr-prompter did not start");
    wait_for_name("org.gnome.keyring.SystemPrompter");
  }
  // The keyring files the daemon keeps.
  std::filesystem::path keyring_dir() const { return dir_.path() / "data" / "keyrings"; }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

 private:
  static void wait_for_name(const std::string& name) {
    const std::string ask =
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:" +
        name + " 2>/dev/null";
    for (int i = 0; i < 300; ++i) {
      if (run_capture(ask).find("boolean true") != std::string::npos) return;
      ::usleep(50 * 1000);
    }
    throw std::runtime_error(name + " never appeared on the private bus");
  }
  static std::string run_capture(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
  }
  voxlane::testing::TempDir dir_{"bus"};
  std::string address_;
  int pid_ = 0;
  int keyring_pid_ = 0;
};

}  // namespace voxlane::server::testing
