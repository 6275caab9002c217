// The platform layer against a real PulseAudio server (scripts/test-env: default sink "speakers",
// default source "mic").
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/log.h"
#include "platform/audio_control.h"
#include "common/pulse_loop.h"
#include "platform/permissions.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "../../test_desktop.h"

extern char** environ;

using namespace voxlane::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::string sink_mute() { return run("pactl get-sink-mute @DEFAULT_SINK@ 2>&1"); }
void set_sink_mute(bool m) {
  ASSERT_EQ(std::system(m ? "pactl set-sink-mute @DEFAULT_SINK@ 1" : "pactl set-sink-mute @DEFAULT_SINK@ 0"), 0);
}
const std::string kMuted = "Mute: yes\n", kUnmuted = "Mute: no\n";

// Waits (up to 10 s) until the sink's mute reads `want`; the mute request returns before it runs.
std::string settle(const std::string& want) {
  std::string got;
  for (int i = 0; i < 500; ++i) {
    got = sink_mute();
    if (got == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return got;
}

bool have_server() { return std::system("pactl info >/dev/null 2>&1") == 0; }

// A PulseAudio server of this test's own, loaded with `modules`; PULSE_SERVER points at it while
// it lives.
class PrivateServer {
 public:
  explicit PrivateServer(const std::string& modules) {
    const std::string socket = (dir_ / "native").string();
    std::ofstream(dir_ / "p.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
                                 << modules;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      // Off the session bus: the shared server already holds the server's bus name there.
      if (!std::string(*e).starts_with("XDG_RUNTIME_DIR=") && !std::string(*e).starts_with("DBUS_SESSION_BUS_ADDRESS="))
        env.push_back(*e);
    env.push_back("XDG_RUNTIME_DIR=" + dir_.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "-F",
                                     (dir_ / "p.pa").string(),
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--log-target=file:" + (dir_ / "log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) return;
    old_server_ = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    for (int i = 0; i < 100 && !(up_ = have_server()); ++i) std::this_thread::sleep_for(50ms);
  }
  bool up() const { return up_; }
  ~PrivateServer() {
    setenv("PULSE_SERVER", old_server_.c_str(), 1);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  voxlane::testing::TempDir tmp_{"pulse"};
  const fs::path dir_ = tmp_.path();
  pid_t pid_ = 0;
  bool up_ = false;
  std::string old_server_;
};

#define NEED_SERVER() VOXLANE_REQUIRE_SERVER(have_server(), "PulseAudio server")

// The server's name through `conn`: none when the request failed.
std::optional<std::string> server_name(voxlane::pulseaudio::Connection& conn) {
  voxlane::pulseaudio::LoopLock lk(conn.loop());
  auto ctx = conn.context_locked();
  if (!ctx) return std::nullopt;
  struct Query {
    pa_threaded_mainloop* loop;
    std::optional<std::string> name;
  } q{conn.loop(), std::nullopt};
  auto* op = pa_context_get_server_info(
      *ctx,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query*>(data);
        if (info && info->server_name) q->name = info->server_name;
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &q);
  if (!conn.wait_locked(op)) return std::nullopt;
  return q.name;
}

}  // namespace

// One connection outlives its servers: a request to one that went away fails instead of waiting,
// and the next request connects to whichever server is there by then.
TEST(PulseConnection, ReconnectsAfterTheServerWentAwayAndNeverWaitsOnADeadOne) {
  NEED_SERVER();
  const std::string old = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/voxlane/native", 1);
  voxlane::pulseaudio::Connection conn("voxlane connection test");
  {
    voxlane::pulseaudio::LoopLock lk(conn.loop());
    auto ctx = conn.context_locked();
    ASSERT_FALSE(ctx);
    EXPECT_FALSE(ctx.error().empty());
    EXPECT_FALSE(conn.wait_locked(nullptr));
  }
  {
    PrivateServer first("");
    ASSERT_TRUE(first.up());
    EXPECT_TRUE(server_name(conn));
  }
  EXPECT_EQ(server_name(conn), std::nullopt);  // the first server is gone
  {
    PrivateServer second("");
    ASSERT_TRUE(second.up());
    EXPECT_TRUE(server_name(conn));
  }
  setenv("PULSE_SERVER", old.c_str(), 1);
}

TEST(PulseMute, MuteRestoreAndForceChangeTheDefaultSink) {
  NEED_SERVER();
  set_sink_mute(false);
  mute_system_audio();
  EXPECT_EQ(settle(kMuted), kMuted);
  mute_system_audio();  // a second mute keeps the state from before the first
  restore_system_audio();
  EXPECT_EQ(sink_mute(), kUnmuted);

  set_sink_mute(true);  // muted by the user: stays muted through a recording
  mute_system_audio();
  restore_system_audio();
  EXPECT_EQ(sink_mute(), kMuted);

  force_restore_system_audio();  // at start-up, whatever the user had
  EXPECT_EQ(sink_mute(), kUnmuted);

  // The restore acts on whichever sink is the default by then.
  set_sink_mute(false);
  mute_system_audio();
  EXPECT_EQ(settle(kMuted), kMuted);
  ASSERT_EQ(std::system("pactl set-default-sink micfeed && pactl set-sink-mute micfeed 1"), 0);
  restore_system_audio();
  EXPECT_EQ(run("pactl get-sink-mute micfeed"), kUnmuted);
  ASSERT_EQ(std::system("pactl set-default-sink speakers && pactl set-sink-mute speakers 0"), 0);
}

TEST(PulseMute, WithoutAnyOutputDeviceNothingFails) {
  NEED_SERVER();
  voxlane::testing::LogCapture log;
  PrivateServer server("");
  ASSERT_TRUE(server.up());
  mute_system_audio();
  restore_system_audio();
  EXPECT_EQ(voxlane::testing::count_lines_starting(
                "warning|voxlane_lib::platform::audio_control::pulse|Could not get the default output device"),
            2);
  EXPECT_TRUE(std::find(voxlane::log::captured().begin(), voxlane::log::captured().end(),
                        "info|voxlane_lib::platform::audio_control|Restoring system audio (was_muted=false)") !=
              voxlane::log::captured().end());
}

TEST(PulseMicrophone, FindsTheVirtualMicrophoneAndOpensItForTheRequest) {
  NEED_SERVER();
  for (const char* value : {"0", "1 ", "yes", ""}) {
    setenv("VOXLANE_FORCE_NO_PERMISSIONS", value, 1);
    EXPECT_EQ(check_microphone_status(), (MicPermissionStatus{MicPermissionStatus::Kind::Ok, {}})) << value;
  }
  setenv("VOXLANE_FORCE_NO_PERMISSIONS", "1", 1);
  EXPECT_EQ(check_microphone_status().kind, MicPermissionStatus::Kind::NotGranted);
  unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");

  // Our capture stream, named after the probe, shows while the request runs and is gone after it.
  const std::string ours = "pactl list source-outputs | grep -c 'voxlane microphone probe'";
  std::atomic<bool> done{false}, seen{false};
  std::thread watcher([&] {
    while (!done && !seen) {
      seen = run(ours) != "0\n";
      std::this_thread::sleep_for(20ms);
    }
  });
  auto requested = request_microphone_access();
  done = true;
  watcher.join();
  EXPECT_TRUE(requested) << requested.error();
  EXPECT_TRUE(seen) << "no capture stream was seen while the request ran";
  EXPECT_EQ(run(ours), "0\n");
}

TEST(PulseMicrophone, NoInputDevice) {
  NEED_SERVER();
  {
    PrivateServer server("load-module module-null-sink sink_name=out\n");  // only a monitor source
    ASSERT_TRUE(server.up());
    EXPECT_EQ(check_microphone_access().kind, MicPermissionStatus::Kind::NoDevice);
    EXPECT_EQ(request_microphone_access().error(), "No input device available");
  }
  setenv("PULSE_SERVER", "unix:/nonexistent/voxlane/native", 1);  // no server at all
  EXPECT_EQ(check_microphone_access().kind, MicPermissionStatus::Kind::NoDevice);
  EXPECT_EQ(request_microphone_access().error(), "No input device available");
}
