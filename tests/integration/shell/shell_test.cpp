// The shell for real: X display with openbox, WebKit pages served from the private origin.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer runtime's
#else
#include <malloc.h>
#endif

#include "harness.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace voxlane::shell::testing {
namespace {

WindowDef page_window(const std::string& label, const std::string& page, Point pos = {40, 40}, Size size = {420, 320}) {
  WindowDef d;
  d.label = label;
  d.page = page;
  d.title = "test " + label;
  d.size = size;
  d.position = pos;
  return d;
}

TEST(ShellPages, BridgeAnswersCommandsRejectsWithTextsAndKeepsThePageOnItsOrigin) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.open(page_window("a", "bridge.html"), false));
  auto r = h.take_report("bridge", "a");
  ASSERT_TRUE(r) << "no report from the page";
  const json& b = *r;
  EXPECT_EQ(b["echo"]["ok"],
            json({{"n", 1}, {"s", "x"}, {"list", {true, nullptr}}, {"nested", {{"k", "é</script>"}}}}));
  EXPECT_EQ(b["noArgs"]["ok"], json::object());
  EXPECT_EQ(b["bytes"]["ok"], json({{"bytes", true}, {"args", nullptr}}));
  EXPECT_EQ(b["fail"], json({{"err", "boom"}, {"type", "string"}}));
  EXPECT_EQ(b["unknown"]["err"], "Command nope not found");
  EXPECT_EQ(b["forbidden"]["err"], "Command forbidden not allowed by ACL");
  EXPECT_EQ(b["async"]["ok"], "slow done in a");
  EXPECT_TRUE(h.async_ran_off_main());
  EXPECT_EQ(b["version"]["ok"], "0.7.11");
  EXPECT_EQ(b["bridgeFrozen"], true);
  // The content-security policy: no inline script, own origin only.
  EXPECT_EQ(b["inline"], "inline script blocked");
  EXPECT_EQ(b["sameOrigin"]["ok"], true);
  EXPECT_EQ(b["fallback"]["ok"], "text/html");
  EXPECT_TRUE(b["remote"].contains("err")) << b["remote"];
  ASSERT_TRUE(h.shell().close_window("a"));
}

TEST(ShellPages, NavigationToAnotherOriginIsRefused) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.open(page_window("nav", "navigate.html"), false));
  auto r = h.take_report("still-here", "nav");
  ASSERT_TRUE(r) << "the page was navigated away";
  EXPECT_EQ((*r)["href"], "voxlane-app://localhost/navigate.html");
  EXPECT_EQ(h.reports().size(), 0u);
  ASSERT_TRUE(h.shell().close_window("nav"));
}

TEST(ShellPages, AWindowGetsOnlyWhatItsPermissionsGrant) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.open(page_window("locked", "bridge.html"), false));
  auto r = h.take_report("bridge", "locked");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["echo"]["err"], "Command echo not allowed by ACL");
  EXPECT_EQ((*r)["version"]["err"], "Command app.version not allowed by ACL");
  EXPECT_EQ((*r)["unknown"]["err"], "Command nope not found");
  ASSERT_TRUE(h.shell().close_window("locked"));
}

TEST(ShellPages, AnEventReachesEveryListeningWindowAsJson) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.open(page_window("a", "bridge.html", {20, 20}), false));
  ASSERT_TRUE(h.open(page_window("b", "bridge.html", {480, 20}), false));
  ASSERT_TRUE(h.take_report("bridge", "a"));
  ASSERT_TRUE(h.take_report("bridge", "b"));
  const json payload = {{"text", "\"'</script><b>\u2028"}, {"n", 1.5}, {"list", {1, 2, 3}}};
  h.shell().emit("ping", payload);
  std::thread([&h] { h.shell().emit("ping", "from another thread"); }).join();
  h.shell().emit("gone", nullptr);  // nobody listens any more
  for (const char* label : {"a", "b"}) {
    auto first = h.take_report("event", label);
    ASSERT_TRUE(first) << label;
    EXPECT_EQ((*first)["event"], "ping");
    EXPECT_EQ((*first)["payload"], payload);
    auto second = h.take_report("event", label);
    ASSERT_TRUE(second) << label;
    EXPECT_EQ((*second)["payload"], "from another thread");
  }
  h.pump_for(300);
  for (const auto& r : h.reports()) EXPECT_NE(r.value("event", ""), "gone") << r;
  h.shell().close_window("a");
  h.shell().close_window("b");
}

// Bytes of heap this process has in use.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The waveform reaches the pill twenty times a second for as long as the program runs.
TEST(ShellPages, DeliveredEventsLeaveNothingBehind) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.open(page_window("stream", "bridge.html"), false));
  ASSERT_TRUE(h.take_report("bridge", "stream"));
  const json payload = {{"levels", std::vector<double>(128, 0.123456789)}};  // about 2 kB, like a waveform frame
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) h.shell().emit("ping", payload);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(h.take_report("event", "stream")) << "event " << i;
  };
  burst(100);  // what the first events set up stays
  h.pump_for(500);
  const std::size_t before = heap_in_use();
  const int n = 1000;
  burst(n);
  // Each script holds its text until the web process answers it; on a busy machine the last
  // answers come in late. What is left behind never goes, so wait up to 10 s for the heap to fall.
  const std::size_t bound = before + n * payload.dump().size() / 4;
  std::size_t after = heap_in_use();
  for (int i = 0; i < 100 && after >= bound; ++i) {
    h.pump_for(100);
    after = heap_in_use();
  }
  EXPECT_LT(after, bound) << before << " bytes in use before, " << after << " after";
  ASSERT_TRUE(h.shell().close_window("stream"));
}

TEST(ShellWindows, OperationsByLabelAndWindowEvents) {
  auto& h = Harness::get();
  std::mutex mu;
  std::vector<WindowEvent> events;
  h.shell().on_window_event([&](const WindowEvent& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  });
  ASSERT_TRUE(h.open(page_window("ops", "drag.html", {100, 120}, {300, 200})));
  EXPECT_TRUE(h.shell().has_window("ops"));
  EXPECT_FALSE(h.shell().create_window(page_window("ops", "drag.html")));  // labels are unique
  EXPECT_FALSE(h.shell().show_window("absent"));
  // Placed where it was asked first, so that the move below is a move.
  ASSERT_TRUE(h.pump_until([&] {
    auto p = h.shell().outer_position("ops");
    return p && std::lround(p->x) == 100 && std::lround(p->y) == 120;
  }));
  h.pump_for(100);
  // Called from another thread, carried to the main loop.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    EXPECT_TRUE(h.shell().set_window_size("ops", {360, 240}));
    EXPECT_TRUE(h.shell().set_window_position("ops", {200, 150}));
    done = true;
  });
  EXPECT_TRUE(h.pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(h.pump_until([&] {
    auto p = h.shell().outer_position("ops");
    auto s = h.shell().outer_size("ops");
    return p && s && std::lround(p->x) == 200 && std::lround(p->y) == 150 && s->width >= 360 && s->height >= 240;
  }));
  EXPECT_EQ(*h.shell().scale_factor("ops"), 1.0);
  EXPECT_TRUE(h.shell().set_window_icon("ops", std::span<const unsigned char>()).error().size() > 0);

  auto mons = h.shell().monitors();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0].geometry.width, 1280);
  EXPECT_EQ(mons[0].geometry.height, 800);
  ASSERT_TRUE(run("xdotool mousemove 321 234"));
  ASSERT_TRUE(h.pump_until([&] {
    auto c = h.shell().cursor_position();
    return c && c->x == 321 && c->y == 234;
  }));

  ASSERT_TRUE(h.shell().close_window("ops"));
  ASSERT_TRUE(h.pump_until([&] { return !h.shell().has_window("ops"); }));
  std::lock_guard lk(mu);
  auto has = [&](WindowEventKind k) {
    return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.kind == k && e.label == "ops"; });
  };
  EXPECT_TRUE(has(WindowEventKind::Moved));
  EXPECT_TRUE(has(WindowEventKind::CloseRequested));
  EXPECT_TRUE(has(WindowEventKind::Destroyed));
  h.shell().on_window_event(nullptr);
}

TEST(ShellWindows, TheDragRegionMovesTheWindowAndAButtonKeepsItsClick) {
  auto& h = Harness::get();
  ASSERT_TRUE(h.open(page_window("drag", "drag.html", {300, 200}, {300, 200})));
  const auto xid = h.shell().x11_window("drag");
  auto at = [&](int dx, int dy) {
    auto o = client_origin(xid);
    return std::to_string(o->first + dx) + " " + std::to_string(o->second + dy);
  };
  // A press on the button is a click, not a drag.
  auto before = h.shell().outer_position("drag");
  ASSERT_TRUE(before);
  ASSERT_TRUE(run("xdotool mousemove " + at(30, 20) + " click 1"));
  EXPECT_TRUE(h.take_report("click", "drag"));
  h.pump_for(200);
  EXPECT_EQ(h.shell().outer_position("drag")->x, before->x);

  // A press on the region, away from the button, moves the window with the pointer.
  ASSERT_TRUE(run("xdotool mousemove " + at(200, 150) + " mousedown 1"));
  h.pump_for(400);
  for (int i = 1; i <= 10; ++i) {
    run("xdotool mousemove_relative -- 15 10");
    h.pump_for(30);
  }
  h.pump_for(200);
  ASSERT_TRUE(run("xdotool mouseup 1"));
  ASSERT_TRUE(h.pump_until([&] {
    auto p = h.shell().outer_position("drag");
    return p && std::abs(p->x - before->x - 150) <= 20 && std::abs(p->y - before->y - 100) <= 20;
  })) << "window did not follow the drag";
  EXPECT_TRUE(h.take_report("moved", "drag"));  // the page heard of the move
  // After the drag the page takes clicks as before.
  h.pump_for(300);
  ASSERT_TRUE(run("xdotool mousemove " + at(30, 20) + " click 1"));
  EXPECT_TRUE(h.take_report("click", "drag"));
  h.shell().close_window("drag");
}

TEST(ShellWindows, APillWindowNeverBecomesActiveAndStaysAbove) {
  auto& h = Harness::get();
  // Another application holds the focus.
  pid_t other = ::fork();
  if (other == 0) {
    ::execlp("zenity", "zenity", "--entry", "--title=focus-target", "--text=target", nullptr);
    ::_exit(127);
  }
  auto target = run("xdotool search --sync --name focus-target | head -n1");
  ASSERT_TRUE(target && !target->empty());
  run("xdotool windowactivate --sync " + *target);
  ASSERT_TRUE(h.pump_until([&] { return run("xdotool getactivewindow") == *target; }));
  auto [tx, ty] = *client_origin(std::stoul(*target));

  WindowDef pill = page_window("pill", "pill.html", {double(tx + 10), double(ty + 10)}, {230, 40});
  pill.resizable = false;
  pill.decorated = false;
  pill.transparent = true;
  pill.always_on_top = true;
  pill.focused = false;
  pill.skip_taskbar = true;
  pill.shadow = false;
  ASSERT_TRUE(h.open(pill));
  h.pump_for(300);
  EXPECT_EQ(run("xdotool getactivewindow"), *target);
  // Show, resize and place it again, and click on it: the focus stays where it was.
  h.shell().show_window("pill");
  h.shell().set_window_size("pill", {310, 120});
  h.shell().set_always_on_top("pill", true);
  h.pump_for(200);
  auto pid = std::to_string(h.shell().x11_window("pill"));
  auto [px, py] = *client_origin(std::stoul(pid));
  run("xdotool mousemove " + std::to_string(px + 20) + " " + std::to_string(py + 20) + " click 1");
  h.pump_for(400);
  EXPECT_EQ(run("xdotool getactivewindow"), *target);

  // Stacking order, bottom to top: the pill comes after the active window.
  auto stacking = run("xprop -root _NET_CLIENT_LIST_STACKING");
  ASSERT_TRUE(stacking);
  auto hex = [](const std::string& dec) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", std::stoul(dec));
    return std::string(buf);
  };
  const auto pill_at = stacking->find(hex(pid)), target_at = stacking->find(hex(*target));
  ASSERT_NE(pill_at, std::string::npos) << *stacking;
  ASSERT_NE(target_at, std::string::npos) << *stacking;
  EXPECT_GT(pill_at, target_at) << *stacking;
  // Keep a picture of the pill over the other application.
  std::filesystem::create_directories(VOXLANE_ARTIFACTS);
  run("import -window root " + voxlane::testing::shell_quoted(std::string(VOXLANE_ARTIFACTS) + "/pill-over-app.png"));

  h.shell().close_window("pill");
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);
}

// Without a compositing manager the server shows a transparent window's pixels as they are:
// transparency is black and a translucent white is grey by its alpha.
TEST(ShellWindows, ATransparentWindowShowsEachFrameAsDrawnNotLaidOverTheLast) {
  auto& h = Harness::get();
  WindowDef def = page_window("veil", "repaint.html", {60, 60}, {300, 120});
  def.resizable = false;
  def.decorated = false;
  def.transparent = true;
  def.focused = false;
  ASSERT_TRUE(h.shell().create_window(def));
  ASSERT_TRUE(h.take_report("repainted", "veil"));
  h.pump_for(300);
  auto [x, y] = *client_origin(h.shell().x11_window("veil"));
  const voxlane::testing::TempDir dir("veil");
  const std::string file = (dir / "veil.png").string();
  ASSERT_TRUE(
      run("import -window root -crop 300x120+" + std::to_string(x) + "+" + std::to_string(y) + " +repage " + voxlane::testing::shell_quoted(file)));
  auto grey = [&](int px, int py) {
    auto v = run("convert " + voxlane::testing::shell_quoted(file) + " -format '%[fx:int(255*p{" + std::to_string(px) + "," + std::to_string(py) +
                 "}.g)]' info:");
    return v ? std::stoi(*v) : -1;
  };
  // Repainted sixty times, the box at 20 % is still about 51 (laid over itself it turns white).
  EXPECT_NEAR(grey(100, 30), 51, 6);
  // The half the other box gave up is transparent again, the half it kept is still at 50 %.
  EXPECT_LE(grey(160, 80), 3);
  EXPECT_NEAR(grey(60, 80), 128, 6);
  // Outside both boxes nothing was ever drawn.
  EXPECT_LE(grey(280, 110), 3);
  h.shell().close_window("veil");
}

TEST(ShellServices, TheGlobalShortcutFiresOnCtrlShiftSpace) {
  auto& h = Harness::get();
  std::atomic<int> presses{0};
  ASSERT_TRUE(h.shell().register_shortcut("Ctrl+Shift+Space", [&] { ++presses; }));
  EXPECT_FALSE(h.shell().register_shortcut("Ctrl+Shift+Space", [] {}));  // already ours
  EXPECT_FALSE(h.shell().register_shortcut("Hyper+Space", [] {}));       // not a modifier we know
  ASSERT_TRUE(run("xdotool key ctrl+shift+space"));
  ASSERT_TRUE(h.pump_until([&] { return presses == 1; }));
  ASSERT_TRUE(run("xdotool key shift+space ctrl+space space"));  // other combinations do nothing
  h.pump_for(300);
  EXPECT_EQ(presses, 1);
}

TEST(ShellServices, LinksOnTheFirstInstancesCommandLineAreDeliveredOnce) {
  auto& h = Harness::get();
  std::vector<std::string> links;
  h.shell().on_deep_link([&](const std::string& url) { links.push_back(url); });
  h.pump_for(200);
  EXPECT_EQ(links, std::vector<std::string>{"voxlane://callback?nonce=first"});
  h.shell().on_deep_link([&](const std::string& url) { links.push_back(url); });
  h.pump_for(100);
  EXPECT_EQ(links.size(), 1u);
}

TEST(ShellServices, EnablingLaunchAtSignInWritesTheAutostartEntry) {
  auto& h = Harness::get();
  const auto file = std::filesystem::path(h.config_home()) / "autostart" / "voxlane.desktop";
  EXPECT_FALSE(*h.shell().autostart_enabled());
  ASSERT_TRUE(h.shell().enable_autostart());
  EXPECT_TRUE(*h.shell().autostart_enabled());
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\""), std::string::npos) << text;
  EXPECT_NE(text.find("shell_test"), std::string::npos) << text;  // this executable
  ASSERT_TRUE(h.shell().disable_autostart());
  EXPECT_FALSE(*h.shell().autostart_enabled());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ShellPages, ScreenshotOfARenderedPage) {
  auto& h = Harness::get();
  auto def = page_window("shot", "bridge.html", {100, 100}, {520, 300});
  def.background = Rgba{15, 15, 15, 255};
  ASSERT_TRUE(h.open(def, false));
  ASSERT_TRUE(h.take_report("bridge", "shot"));
  std::filesystem::create_directories(VOXLANE_ARTIFACTS);
  const std::string file = std::string(VOXLANE_ARTIFACTS) + "/bridge-page.png";
  auto [x, y] = *client_origin(h.shell().x11_window("shot"));
  // The page painted its dark background and the accent-coloured heading (the first paint may
  // follow the page's report by a few frames).
  std::string colours;
  EXPECT_TRUE(h.pump_until(
      [&] {
        run("import -window root -crop 520x300+" + std::to_string(x) + "+" + std::to_string(y) + " " + voxlane::testing::shell_quoted(file));
        colours = run("convert " + voxlane::testing::shell_quoted(file) + " -format %c histogram:info:- | sort -rn | head -n 8").value_or("");
        return colours.find("#0F0F0F") != std::string::npos && colours.find("#5E6AD2") != std::string::npos;
      },
      8000))
      << colours;
  h.shell().close_window("shot");
}

}  // namespace
}  // namespace voxlane::shell::testing
