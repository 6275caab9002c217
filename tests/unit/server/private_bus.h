#pragma once
// A D-Bus session bus of the test process's own, with no service activation. With `keyring`, a
// gnome-keyring serves the Secret Service on it: with `login_keyring` its login keyring (the default)
// is made and unlocked, so libsecret stores and looks up without a prompt; without, the service has
// no keyring at all, as on a desktop where the user never made one. No prompt appears unless a test
// starts the prompter: without it a locked collection stays locked and an unlock is refused at once.
// The process's Secret Service proxy (libsecret's) and session bus connection (GLib's) are shared
// by everything in it: a bus lets both go when it ends, and a new one waits until they are gone,
// so each test starts as a new process would, whatever ran before it.
// Its files live in a temporary folder of its own.
#include <gio/gio.h>
#include <libsecret/secret.h>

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
    let_connections_go();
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
    take_shared_connection();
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
    let_connections_go();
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
  // Unlocks the login keyring with its password and no prompt, as the desktop's own keyring tool
  // or a login does (gnome-keyring's interface for that), over a connection of its own.
  void unlock_keyring() const {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    auto check = [&](GVariant* reply, const char* what) {
      if (reply) return reply;
      const std::string m = err ? err->message : "no reason";
      if (err) g_error_free(err);
      if (c) g_object_unref(c);
      throw std::runtime_error(std::string(what) + ": " + m);
    };
    if (!c) check(nullptr, "no connection to the private bus");
    GVariant* opened = check(
        g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err),
        "OpenSession failed");
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    const std::string password = "test-password";
    GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                                     "text/plain");
    GVariant* done = check(g_dbus_connection_call_sync(
                               c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                               "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                               g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err),
                           "UnlockWithMasterPassword failed");
    g_variant_unref(done);
    g_variant_unref(opened);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  // Whether the login keyring is locked, as the daemon says.
  bool keyring_locked() const {
    const std::string out = run_capture(
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login "
        "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>&1");
    if (out.find("boolean") == std::string::npos) throw std::runtime_error("no answer about the lock: " + out);
    return out.find("boolean true") != std::string::npos;
  }
  // The process that owns the Secret Service's name, 0 when none does.
  static int keyring_owner_pid() {
    const std::string out = run_capture(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null");
    const auto at = out.find("uint32 ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
  }
  // Freezes the keyring daemon (SIGSTOP): it holds its bus name but answers nothing.
  void freeze_keyring() {
    keyring_pid_ = keyring_owner_pid();
    if (keyring_pid_ <= 0) throw std::runtime_error("no keyring daemon");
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
  // Drops libsecret's proxy and runs what the default main context holds for it (its name watch and
  // signal subscriptions keep the connection until then).
  static void let_connections_go() {
    secret_service_disconnect();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Makes GLib's shared session connection one to this bus, and one that does not end the process
  // when the bus ends. A connection to an earlier bus may still be held for a moment (a thread that
  // watched an unlock prompt lets it go once it sees the bus closed).
  void take_shared_connection() const {
    const std::string guid = address_.substr(address_.find("guid=") + 5);
    for (int i = 0; i < 200; ++i) {
      GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      const bool ours = c && !g_dbus_connection_is_closed(c) && guid == g_dbus_connection_get_guid(c);
      if (ours) g_dbus_connection_set_exit_on_close(c, FALSE);
      if (c) g_object_unref(c);
      if (ours) return;
      let_connections_go();
      ::usleep(25 * 1000);
    }
    throw std::runtime_error("the session bus connection still belongs to another bus");
  }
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
