// The pill's real X window as the core's windows place it: size, place and size hints after every
// change between the compact and the expanded pill, and its shape with and without a compositing
// manager.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <span>

#include "core/windows/pill.h"
#include "core/windows/windows.h"
#include "harness.h"
#include "store/config.h"
#include "support/data_folder.h"
// X11 last: its macros (None, Bool, Status) would break the headers above.
#include "../pill_x.h"

namespace voxlane::shell::testing {
namespace {

using voxlane::testing::XReader;
using voxlane::testing::XState;

XState wanted(Point at, Size size) { return voxlane::testing::fixed_window_at(at.x, at.y, size.width, size.height); }

// The core's windows over the real shell, with the pill built and its X window known; closed at
// the end.
class PillWindow : public voxlane::testing::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    ASSERT_TRUE(x.ok());
    windows = std::make_unique<core::Windows>(h.shell(), system_clock(), std::span<const unsigned char>{});
    ASSERT_TRUE(windows->create_pill_window());
    ASSERT_TRUE(h.pump_until([&] { return h.shell().x11_window(core::kPillLabel) != 0; }));
    xid = h.shell().x11_window(core::kPillLabel);
  }
  void TearDown() override {
    if (windows && h.shell().close_window(core::kPillLabel)) {
      EXPECT_TRUE(h.pump_until([&] { return !h.shell().has_window(core::kPillLabel); }));
    }
    windows.reset();
    DataFolderTest::TearDown();
  }

  // Runs the main loop until the window is `target` (`seen` holds the last state read).
  bool settles_at(const XState& target) {
    return h.pump_until([&] { return (seen = x.read(xid)) == target; }, 5000);
  }
  // And is still there after long enough for a layout and the window manager's answer to it.
  bool stays_at(const XState& target, int ms) {
    if (!settles_at(target)) return false;
    h.pump_for(ms);
    return (seen = x.read(xid)) == target;
  }

  Harness& h = Harness::get();
  XReader x;
  std::unique_ptr<core::Windows> windows;
  unsigned long xid = 0;
  std::optional<XState> seen;
};

// A hover or a recording expands the pill and its end brings it back: twenty times over, with the
// return asked at once, shortly after or long after the expansion, the window must end up at its
// compact size and place every time, and its hints must allow no other size.
TEST_F(PillWindow, ComesBackToItsCompactSizeAndPlaceAfterEveryExpansion) {

  const XState compact = wanted(windows->pill_position(core::pill::kCompact), core::pill::kCompact);
  const Point content = windows->pill_position(core::pill::kExpandedContent);
  const XState expanded =
      wanted({content.x - core::pill::kMargin, content.y - core::pill::kMargin}, core::pill::kExpanded);

  windows->show_pill_now(core::AppState::Idle);  // the page's first show
  ASSERT_TRUE(settles_at(compact)) << "first show: " << *seen << ", wanted " << compact;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    windows->show_pill_now(i % 2 ? core::AppState::Processing : core::AppState::PushToTalk);
    // The return comes at once, before the expansion reached the screen, or after it did.
    if (i % 3 == 1) h.pump_for(i);
    if (i % 3 == 2) {
      EXPECT_TRUE(settles_at(expanded)) << *seen << ", wanted " << expanded;
    }
    windows->show_pill_now(core::AppState::Idle);
    EXPECT_TRUE(stays_at(compact, 50)) << *seen << ", wanted " << compact;
  }
}

// A window manager answers a move with the window's size at that moment, and that answer can reach
// the program after a newer resize was asked (a move and a resize asked together). A configure that
// reports the compact pill at its expanded size must not fix the pill there: it gets its size back,
// and its hints keep allowing the compact size only.
TEST_F(PillWindow, AConfigureReportingTheSizeItLeftDoesNotFixThePillAtIt) {
  const XState compact = wanted(windows->pill_position(core::pill::kCompact), core::pill::kCompact);
  windows->show_pill_now(core::AppState::Idle);
  ASSERT_TRUE(stays_at(compact, 200)) << *seen;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("round " + std::to_string(i + 1));
    windows->show_pill_now(core::AppState::PushToTalk);
    windows->show_pill_now(core::AppState::Idle);
    ASSERT_TRUE(stays_at(compact, 200)) << *seen;
    XEvent late{};
    late.xconfigure.type = ConfigureNotify;
    late.xconfigure.send_event = True;
    late.xconfigure.event = late.xconfigure.window = xid;
    late.xconfigure.x = compact.x;
    late.xconfigure.y = compact.y;
    late.xconfigure.width = 310;
    late.xconfigure.height = 120;
    XSendEvent(x.display(), xid, False, StructureNotifyMask, &late);
    XFlush(x.display());
    EXPECT_TRUE(stays_at(compact, 200)) << *seen << ", wanted " << compact;
  }
}

// A user's drag ends with the window manager moving the window: here an X move of the window from
// another client, as a move drag leaves it. Recording the dragged pill (its frame, the margin of
// the enlarged window dropped) stores the capsule's bottom-centre, and after a recording the pill
// comes back there, compact.
TEST_F(PillWindow, ADraggedPillIsRecordedAndComesBackThereAfterARecording) {
  windows->show_pill_now(core::AppState::Idle);
  const Point first = windows->pill_position(core::pill::kCompact);
  ASSERT_TRUE(settles_at(wanted(first, core::pill::kCompact))) << *seen;

  // Hovered, so enlarged, then dragged to (200, 150).
  windows->show_pill_now(core::AppState::PushToTalk);
  ASSERT_TRUE(stays_at(wanted({first.x - 129, first.y - 58}, core::pill::kExpanded), 200)) << *seen;
  XMoveWindow(x.display(), xid, 200, 150);
  XFlush(x.display());
  ASSERT_TRUE(settles_at(wanted({200, 150}, core::pill::kExpanded))) << *seen;
  ASSERT_TRUE(h.pump_until([&] {
    const auto at = h.shell().outer_position(core::kPillLabel);
    return at && at->x == 200 && at->y == 150;
  }));
  windows->record_pill_position();
  const auto stored = Config::load().behavior;
  EXPECT_EQ(stored.pill_position_x, 200 + 40 + 115.0);
  EXPECT_EQ(stored.pill_position_y, 150 + 40 + 40.0);

  // A recording from there, then rest.
  windows->show_pill_now(core::AppState::PushToTalk);
  windows->show_pill_now(core::AppState::Processing);
  EXPECT_TRUE(settles_at(wanted({200, 150}, core::pill::kExpanded))) << *seen;
  windows->show_pill_now(core::AppState::Idle);
  EXPECT_TRUE(stays_at(wanted({355 - 26, 230 - 22}, core::pill::kCompact), 50)) << *seen;
}

// The test desktop has no compositing manager: there the pill's transparent margin would show
// black, so the window is cut to its capsule, compact or expanded. Once a compositing manager
// runs the whole window shows again, and when it ends the cut comes back.
TEST_F(PillWindow, WithoutACompositingManagerTheWindowIsCutToItsCapsule) {
  ASSERT_FALSE(x.composited()) << "the test desktop runs without a compositing manager";
  windows->show_pill_now(core::AppState::Idle);

  struct Probe {
    int x, y;
    bool shows;
  };
  // Compact 52x22: the capsule is the window, its ends rounded with a radius of 11.
  const std::vector<Probe> compact = {{26, 11, true}, {1, 11, true}, {11, 0, true}, {0, 0, false}, {51, 21, false}};
  // Expanded 310x120: the 230x40 capsule at (40, 40), ends rounded with a radius of 20.
  const std::vector<Probe> expanded = {{155, 60, true}, {41, 60, true},  {60, 40, true},  {269, 60, true},
                                       {5, 5, false},   {155, 20, false}, {41, 41, false}, {268, 79, false},
                                       {155, 80, false}};
  auto cut_as = [&](const std::vector<Probe>& probes) {
    return h.pump_until(
        [&] {
          for (const auto& p : probes)
            if (x.shows(xid, p.x, p.y) != std::optional<bool>(p.shows)) return false;
          return true;
        },
        5000);
  };
  EXPECT_TRUE(cut_as(compact));
  windows->show_pill_now(core::AppState::PushToTalk);
  EXPECT_TRUE(cut_as(expanded));

  pid_t manager = ::fork();
  if (manager == 0) {
    ::execlp("xcompmgr", "xcompmgr", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(manager, 0);
  EXPECT_TRUE(h.pump_until([&] { return x.composited() && !x.shows(xid, 5, 5).has_value(); }, 5000))
      << "with a compositing manager the whole window shows";
  ::kill(manager, SIGTERM);
  ::waitpid(manager, nullptr, 0);
  EXPECT_TRUE(h.pump_until([&] { return !x.composited(); }, 5000));
  EXPECT_TRUE(cut_as(expanded)) << "the cut comes back when the compositing manager ends";
  windows->show_pill_now(core::AppState::Idle);
  EXPECT_TRUE(cut_as(compact));
}

}  // namespace
}  // namespace voxlane::shell::testing
