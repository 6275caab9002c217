// The windows and the pill: placement as pure functions, the remembered point, the window
// definitions, the dashboard and the session-expired notice, over a shell in memory.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../store/store_fixture.h"
#include "core/locale.h"
#include "core/windows/pill.h"
#include "core/windows/windows.h"
#include "fake_shell.h"
#include "store/config.h"

namespace voxlane::core {
namespace {

using shell::Monitor;
using shell::Point;
using shell::Rect;
using shell::Size;
using testing::FakeShell;

// Waits (in real time, bounded) for something another thread does.
template <class F>
bool eventually(F done) {
  // About five seconds at least before giving up, since each of the 5000 rounds sleeps for a
  // millisecond or more.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more check, for a change that arrived during the last sleep.
  return done();
}

// 1920x1080 at (0, 0) with a 48-pixel taskbar at the bottom.
Monitor full_hd(bool primary = true) { return {"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 1.0, primary}; }

// The expected points centre the box and leave 10 pixels above the bottom inset. Compact is 52 x
// 22, so x = (1920 - 52) / 2 = 934 and y = 1080 - 48 - 10 - 22 = 1000. The second monitor starts
// at 1920 and has an inset of 24: x = 1920 + 614 = 2534, y = 1024 - 24 - 10 - 22 = 968.
TEST(PillGeometry, DefaultPlacement) {
  const Monitor top_bar{"A", {0, 0, 1920, 1080}, {0, 48, 1920, 1032}, 1.0, true};
  const Monitor right{"B", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}, 1.0, false};
  // Physical pixels: divided by the scale of 2 this is the 1920 x 1080 screen with an inset of 48,
  // so it must give the same point as the first case.
  const Monitor hidpi{"C", {0, 0, 3840, 2160}, {0, 0, 3840, 2064}, 2.0, true};
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<Point> cursor;
    Size box;
    Point expected;
  };
  // The case without a cursor uses the top-bar monitor, whose real inset is 0. It still expects
  // 1000 and not 1048, which shows that the assumed 48 was used.
  const std::vector<Case> cases = {
      {"compact, taskbar at the bottom", {full_hd()}, Point{100, 100}, pill::kCompact, {934, 1000}},
      {"expanded content box", {full_hd()}, Point{100, 100}, pill::kExpandedContent, {845, 982}},
      {"taskbar at the top: inset 0", {top_bar}, Point{5, 5}, pill::kCompact, {934, 1048}},
      {"no cursor: primary, assumed 48 inset", {right, top_bar}, std::nullopt, pill::kCompact, {934, 1000}},
      {"cursor on the second monitor", {full_hd(), right}, Point{2000, 10}, pill::kCompact, {2534, 968}},
      {"cursor outside: primary, inset of the nearest",
       {right, full_hd()},
       Point{-50, 500},
       pill::kCompact,
       {934, 1000}},
      {"no primary: the first", {right}, Point{-50, 500}, pill::kCompact, {2534, 968}},
      {"scale 2: logical pixels", {hidpi}, Point{10, 10}, pill::kCompact, {934, 1000}},
      {"no monitor at all", {}, Point{10, 10}, pill::kCompact, {400, 700}},
  };
  for (const auto& c : cases) {
    const Point p = pill::default_top_left(c.monitors, c.cursor, c.box);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x) << c.name;
    EXPECT_DOUBLE_EQ(p.y, c.expected.y) << c.name;
  }
}

// The remembered point is the bottom centre of the visible capsule. Compact: 934 + 52 / 2 = 960
// and 1000 + 22 = 1022. Expanded: 805 + 310 / 2 = 960 and 942 + 120 - 40 = 1022, where 40 is the
// margin below the capsule. Both sizes therefore name one point, and switching between them does
// not make the pill drift.
TEST(PillGeometry, PointFromTheWindowDropsTheExpandedMarginAndTheScale) {
  struct Case {
    const char* name;
    Point pos;
    Size size;
    double scale;
    Point expected;
  };
  // The limit between the two sizes lies between 53 and 54 wide. One pixel more brings in the
  // margin, so y falls from 23 to 23 - 40 = -17. At scale 2 the division comes first: (1884 + 240)
  // / 2 - 40 = 1022.
  const std::vector<Case> cases = {
      {"compact", {934, 1000}, {52, 22}, 1.0, {960, 1022}},
      {"expanded: the same point", {805, 942}, {310, 120}, 1.0, {960, 1022}},
      {"53 x 23 is still compact", {0, 0}, {53, 23}, 1.0, {26.5, 23}},
      {"54 wide is expanded", {0, 0}, {54, 23}, 1.0, {27, -17}},
      {"scale 2", {1610, 1884}, {620, 240}, 2.0, {960, 1022}},
      {"unreadable scale counts as 1", {934, 1000}, {52, 22}, 0.0, {960, 1022}},
  };
  for (const auto& c : cases) {
    const Point p = pill::point_from_window(c.pos, c.size, c.scale);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x) << c.name;
    EXPECT_DOUBLE_EQ(p.y, c.expected.y) << c.name;
  }
}

// The margin is 40 on each side, so 310 x 120 leaves 230 x 40, the same size as the expanded
// content box.
TEST(PillGeometry, TheCapsuleIsTheCompactWindowOrTheExpandedOneLessItsMargin) {
  struct Case {
    Size window;
    Rect expected;
  };
  const std::vector<Case> cases = {
      {{52, 22}, {0, 0, 52, 22}},
      {{53, 23}, {0, 0, 53, 23}},
      {{310, 120}, {40, 40, 230, 40}},
  };
  for (const auto& c : cases) {
    const Rect r = pill::content_box(c.window);
    EXPECT_EQ(std::vector<double>({r.x, r.y, r.width, r.height}),
              std::vector<double>({c.expected.x, c.expected.y, c.expected.width, c.expected.height}))
        << c.window.width << "x" << c.window.height;
  }
  // An empty content_shape means the window has no special shape, so it has to be tested before it
  // is called.
  ASSERT_TRUE(pill_window_def().content_shape);
  const Rect shaped = pill_window_def().content_shape({310, 120});
  EXPECT_EQ(shaped.width, 230);
  EXPECT_FALSE(dashboard_window_def().content_shape);
}

TEST(PillGeometry, AStoredPointCountsOnlyOnAConnectedMonitor) {
  const std::vector<Monitor> one{full_hd()};
  EXPECT_TRUE(pill::on_a_monitor(one, {960, 1022}));
  // The stored point is a bottom centre, so a pill that touches the lower edge has y = 1080, one
  // past the last pixel row. The bottom edge therefore counts as inside, while the right edge at x
  // = 1920 does not.
  EXPECT_TRUE(pill::on_a_monitor(one, {960, 1080}));   // flush with the bottom edge
  EXPECT_FALSE(pill::on_a_monitor(one, {2534, 992}));  // on a monitor since unplugged
  EXPECT_FALSE(pill::on_a_monitor(one, {1920, 500}));
  EXPECT_TRUE(pill::on_a_monitor({}, {2534, 992}));  // nothing known: cannot judge
}

TEST(WindowDefinitions, LabelsPagesSizesAndFlags) {
  const auto pill = pill_window_def();
  EXPECT_EQ(pill.label, "pill");
  EXPECT_EQ(pill.page, "index.html");
  EXPECT_EQ(pill.size.width, 52);
  EXPECT_EQ(pill.size.height, 22);
  ASSERT_TRUE(pill.position);
  // The window starts far off screen and is moved into view by the first show.
  EXPECT_EQ(pill.position->x, -9999);
  EXPECT_TRUE(!pill.resizable && !pill.decorated && pill.transparent && pill.always_on_top && !pill.focused &&
              pill.skip_taskbar && !pill.shadow);

  const auto dash = dashboard_window_def();
  EXPECT_EQ(dash.page, "dashboard.html");
  EXPECT_EQ(dash.size.width, 820);
  EXPECT_EQ(dash.size.height, 608);
  ASSERT_TRUE(dash.min_size);
  EXPECT_EQ(dash.min_size->width, 700);
  EXPECT_EQ(dash.min_size->height, 420);
  ASSERT_TRUE(dash.background);
  EXPECT_EQ(dash.background->r, 15);
  EXPECT_TRUE(dash.resizable && dash.focused && dash.centered && dash.dark_theme);

  const auto login = login_window_def();
  EXPECT_EQ(login.page, "login.html");
  EXPECT_EQ(login.size.width, 380);
  EXPECT_EQ(login.size.height, 480);
  EXPECT_TRUE(!login.resizable && login.focused && login.centered && login.dark_theme);

  EXPECT_EQ(setup_window_def("en").title, "voxlane Setup");
  EXPECT_EQ(setup_window_def("de").title, translate("de", "window.setup_title"));
  EXPECT_EQ(setup_window_def("de").size.height, 560);
}

class WindowsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // With this one monitor and the cursor on it, the default compact placement is (934, 1000),
    // which corresponds to the stored point (960, 1022).
    shell.monitor_list = {full_hd()};
    shell.cursor = Point{300, 300};
  }
  void TearDown() override {
    // Work still queued runs while the Windows object exists; after that the object goes, and the
    // store fixture is torn down last.
    shell.run_posted();
    windows.reset();
    StoreTest::TearDown();
  }
  static std::pair<double, double> stored() {
    const auto b = Config::load().behavior;
    // A missing coordinate reads as -1, so (-1, -1) means nothing was saved.
    return {b.pill_position_x.value_or(-1), b.pill_position_y.value_or(-1)};
  }
  // Returns a copy of the window's record, so call it again after each change. It throws if the
  // pill was not created.
  FakeShell::Win pill() { return shell.windows().at("pill"); }

  // Members are built in this order, and each later one needs the earlier ones: the shell takes
  // the clock, and the windows take both.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeShell shell{clock};
  std::unique_ptr<Windows> windows = std::make_unique<Windows>(shell, clock, std::span<const unsigned char>{});
};

TEST_F(WindowsTest, CompactAndExpandedShareTheStoredPointAndRecordingGivesItBack) {
  ASSERT_TRUE(windows->create_pill_window());
  EXPECT_EQ(stored(), std::make_pair(960.0, 1022.0));  // stored before the window is built
  EXPECT_EQ(pill().position.x, -9999);                 // off screen until its page asks

  windows->show_pill(AppState::Idle);  // from a worker: posted, not done yet
  // The pill is still off screen because the fake shell keeps posted work until run_posted() is
  // called.
  EXPECT_EQ(pill().position.x, -9999);
  EXPECT_EQ(shell.run_posted(), 1);
  EXPECT_EQ(pill().position.x, 934);
  EXPECT_EQ(pill().position.y, 1000);
  EXPECT_TRUE(pill().on_top);
  EXPECT_EQ(pill().focused, 0);

  windows->show_pill_now(AppState::Processing);
  EXPECT_EQ(pill().size.width, 310);
  EXPECT_EQ(pill().size.height, 120);
  // The window grows around the stored point: 960 - 310 / 2 = 805, and 1022 - 120 + 40 = 942.
  EXPECT_EQ(pill().position.x, 805);
  EXPECT_EQ(pill().position.y, 942);
  EXPECT_EQ(pill().placed, 2);  // each show sizes and places the window in one step

  // Dragged while expanded: the same bottom-centre rule applies.
  shell.set_window_outer("pill", {505, 542}, {310, 120});
  windows->record_pill_position();
  // 505 + 155 = 660, and 542 + 120 - 40 = 622. The compact pill then lands at 660 - 26 = 634 and
  // 622 - 22 = 600.
  EXPECT_EQ(stored(), std::make_pair(660.0, 622.0));
  windows->show_pill_now(AppState::Idle);
  EXPECT_EQ(pill().position.x, 634);
  EXPECT_EQ(pill().position.y, 600);

  windows->reset_pill_position();
  EXPECT_EQ(stored(), std::make_pair(960.0, 1022.0));
  // Resetting also moves the visible window, not just the stored point.
  EXPECT_EQ(pill().position.x, 934);
}

TEST_F(WindowsTest, SavedPointsThatCannotBeUsed) {
  // Only one coordinate: unsaved, both get stored.
  std::filesystem::create_directories(paths::roaming_dir());
  std::ofstream(paths::roaming_dir() / "config.toml") << "[behavior]\npill_position_x = 100.0\n";
  ASSERT_EQ(Config::load().behavior.pill_position_x, 100.0);
  // One coordinate is no usable point. The 100 is dropped, and the default placement is used and
  // written back in full.
  EXPECT_EQ(windows->pill_position(pill::kCompact).x, 934);
  EXPECT_EQ(stored(), std::make_pair(960.0, 1022.0));

  // A point on a monitor that is no longer attached: the default placement, and the point stays
  // stored, for the pill and for a recording of it.
  save_pill_position(2534 + 26, 968 + 22);
  const Point p = windows->pill_position(pill::kCompact);
  EXPECT_EQ(p.x, 934);
  EXPECT_EQ(p.y, 1000);
  ASSERT_TRUE(windows->create_pill_window());
  windows->show_pill_now(AppState::PushToTalk);
  // The expanded pill grows around the default point, not the stored one, or x would be 2560 - 155
  // = 2405.
  EXPECT_EQ(pill().position.x, 805);
  windows->show_pill_now(AppState::Idle);
  EXPECT_EQ(pill().position.x, 934);
  // Falling back must not overwrite the stored point, otherwise the pill could not return when the
  // monitor does.
  EXPECT_EQ(stored(), std::make_pair(2560.0, 990.0));

  // Once its monitor is back, the pill goes there again.
  shell.monitor_list = {full_hd(), {"B", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}, 1.0, false}};
  windows->show_pill_now(AppState::Idle);
  // The stored point is used again: 2560 - 26 = 2534 and 990 - 22 = 968.
  EXPECT_EQ(pill().position.x, 2534);
  EXPECT_EQ(pill().position.y, 968);

  // On a connected monitor it is used unchanged.
  save_pill_position(500, 500);
  EXPECT_EQ(windows->pill_position(pill::kCompact).x, 474);
}

TEST_F(WindowsTest, WithoutAnyMonitorThePillGoesTo400By700AndThatPointIsKept) {
  shell.monitor_list.clear();
  shell.cursor.reset();
  const Point p = windows->pill_position(pill::kCompact);
  EXPECT_EQ(p.x, 400);
  EXPECT_EQ(p.y, 700);
  // The fixed corner (400, 700) is stored as a bottom centre: 400 + 26 and 700 + 22.
  EXPECT_EQ(stored(), std::make_pair(426.0, 722.0));
  // The second call starts from the point just stored, since without monitors a point cannot be
  // ruled out: 426 - 230 / 2 = 311 and 722 - 40 = 682.
  const Point q = windows->pill_position(pill::kExpandedContent);
  EXPECT_EQ(q.x, 311);
  EXPECT_EQ(q.y, 682);
}

TEST_F(WindowsTest, NothingHappensWithoutThePillWindow) {
  windows->show_pill_now(AppState::Idle);
  windows->record_pill_position();
  windows->setup_topmost_enforcer();
  EXPECT_TRUE(shell.created().empty());
  // Recording without a window must leave the config alone instead of saving a made-up point.
  EXPECT_EQ(stored(), std::make_pair(-1.0, -1.0));
}

TEST_F(WindowsTest, TheEnforcerReassertsKeepAboveEveryTwoSecondsOnTheMainLoop) {
  ASSERT_TRUE(windows->create_pill_window());
  windows->setup_topmost_enforcer();
  windows->setup_topmost_enforcer();  // one thread only
  for (std::size_t n = 1; n <= 2; ++n) {
    // The enforcer thread has to be asleep on the fake clock before time moves. An advance made
    // earlier would not count towards its two seconds.
    clock->wait_for_sleepers(1);
    clock->advance(std::chrono::milliseconds(1999));
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return shell.pending_posts() >= n; }));
    // Nobody runs the main loop here, so the posts pile up: one after the first round, two after
    // the second. A second enforcer thread would add extra ones.
    EXPECT_EQ(shell.pending_posts(), n);
  }
  EXPECT_EQ(shell.run_posted(), 2);
  EXPECT_EQ(shell.on_top_calls(), 2);
  // Keeping the pill on top must not take the keyboard focus from the window the user is working
  // in.
  EXPECT_EQ(pill().focused, 0);
}

TEST_F(WindowsTest, OpenDashboardCreatesOnceThenShowsAndFocuses) {
  windows->open_dashboard();
  windows->open_dashboard();
  EXPECT_EQ(shell.created(), std::vector<std::string>{"dashboard"});
  const auto d = shell.windows().at("dashboard");
  EXPECT_EQ(d.icons, 1);
  // The first call creates the window; the single show and focus come from the second call.
  EXPECT_EQ(d.shown, 1);
  EXPECT_EQ(d.focused, 1);

  shell.failing_windows = {"login", "setup"};
  EXPECT_FALSE(windows->open_login_window());
  EXPECT_FALSE(windows->open_setup_wizard());
}

TEST_F(WindowsTest, SessionExpiredWithTheDashboardOpenEmitsOnce) {
  windows->open_dashboard();
  windows->on_session_expired();
  EXPECT_TRUE(shell.events().empty());  // posted to the main loop
  shell.run_posted();
  windows->wait_idle();
  // An open dashboard gets the event once, with no repeats.
  EXPECT_EQ(shell.events_named("session-expired").size(), 1u);
  EXPECT_EQ(shell.windows().at("dashboard").focused, 1);
}

TEST_F(WindowsTest, SessionExpiredWithoutADashboardCreatesItAndRepeatsTheEvent) {
  windows->on_session_expired();
  shell.run_posted();
  EXPECT_EQ(shell.created(), std::vector<std::string>{"dashboard"});
  // Time moves to just before each expected repeat, then onto it.
  std::int64_t now = 0;
  // Starts at 1 because the first event went out at time 0, when the posted work ran.
  std::size_t n = 1;
  for (const std::int64_t at : {250, 600, 1000, 1600}) {
    clock->wait_for_sleepers(1);
    // The times are absolute, so each step subtracts the time already passed: from 250 to 600 the
    // clock moves 349 and then 1. An event sent too early would carry a smaller at_ms and fail the
    // comparison below.
    clock->advance(std::chrono::milliseconds(at - 1 - now));
    clock->advance(std::chrono::milliseconds(1));
    now = at;
    ++n;
    ASSERT_TRUE(eventually([&] { return shell.events_named("session-expired").size() >= n; })) << at;
  }
  windows->wait_idle();
  std::vector<std::int64_t> at;
  for (const auto& e : shell.events_named("session-expired")) at.push_back(e.at_ms);
  EXPECT_EQ(at, (std::vector<std::int64_t>{0, 250, 600, 1000, 1600}));
}

TEST_F(WindowsTest, DashboardLogsSwitchesThePage300MsLater) {
  windows->open_dashboard_logs();
  // The switch is sent from another thread, which must be waiting on the clock before the 300 ms
  // are advanced.
  clock->wait_for_sleepers(1);
  clock->advance(std::chrono::milliseconds(300));
  windows->wait_idle();
  const auto ev = shell.events_named("switch-page");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, "logs");
  EXPECT_EQ(ev[0].at_ms, 300);
}

}  // namespace
}  // namespace voxlane::core
