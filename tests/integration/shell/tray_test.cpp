// The tray icon read and clicked over D-Bus through a stand-in StatusNotifierWatcher.
#include <gtest/gtest.h>

#include "../line_child.h"
#include "harness.h"

namespace voxlane::shell::testing {
namespace {

// The watcher helper with a line protocol on its standard input and output. Reading pumps the
// shell's main loop, which answers the helper's D-Bus calls.
class Watcher {
 public:
  std::optional<std::string> line(Harness& h, int ms = 10000) {
    std::optional<std::string> got;
    h.pump_until(
        [&] {
          got = child_.poll_line();
          return got.has_value();
        },
        ms);
    return got;
  }
  std::optional<std::string> ask(Harness& h, const std::string& cmd) {
    if (!child_.say(cmd)) return std::nullopt;
    // The item registers again when its menu is replaced; those notes are not answers.
    auto answer = line(h);
    while (answer && answer->starts_with("item ")) answer = line(h);
    return answer;
  }

 private:
  voxlane::testing::LineChild child_{VOXLANE_SNI_WATCHER};
};

TEST(ShellTray, MenuIsReadAndClickedOverDbusAndRebuilt) {
  auto& h = Harness::get();
  Watcher w;
  ASSERT_EQ(w.line(h), "ready");
  std::vector<std::string> chosen;
  ASSERT_TRUE(h.shell().create_tray("voxlane tooltip",
                                    {{"dashboard", "Open dashboard"}, TrayItem::separator(), {"quit", "Quit voxlane"}},
                                    [&](const std::string& id) { chosen.push_back(id); }));
  EXPECT_TRUE(h.shell().has_tray());
  auto item = w.line(h);
  ASSERT_TRUE(item && item->starts_with("item ")) << item.value_or("(nothing)");
  EXPECT_TRUE(h.pump_until([&] { return h.shell().tray_shown(); })) << "the host has taken the icon";
  auto layout = w.ask(h, "layout");
  ASSERT_TRUE(layout);
  EXPECT_NE(layout->find(":Open dashboard|"), std::string::npos) << *layout;
  EXPECT_NE(layout->find(":-|"), std::string::npos) << *layout;
  EXPECT_NE(layout->find(":Quit voxlane"), std::string::npos) << *layout;
  EXPECT_EQ(w.ask(h, "title"), "title voxlane tooltip");

  ASSERT_TRUE(w.ask(h, "click Quit voxlane").value_or("").starts_with("clicked"));
  ASSERT_TRUE(h.pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  // Rebuilt in another language: new texts, same ids.
  ASSERT_TRUE(h.shell().set_tray_menu({{"dashboard", "Tableau de bord"}, TrayItem::separator(), {"quit", "Quitter"}}));
  ASSERT_TRUE(h.shell().set_tray_tooltip("infobulle"));
  h.pump_for(300);
  layout = w.ask(h, "layout");
  ASSERT_TRUE(layout);
  EXPECT_NE(layout->find(":Tableau de bord"), std::string::npos) << *layout;
  EXPECT_EQ(layout->find("Open dashboard"), std::string::npos) << *layout;
  EXPECT_EQ(w.ask(h, "title"), "title infobulle");
  ASSERT_TRUE(w.ask(h, "click Tableau de bord").value_or("").starts_with("clicked"));
  ASSERT_TRUE(h.pump_until([&] { return chosen.size() == 2; }));
  EXPECT_EQ(chosen.back(), "dashboard");
}

}  // namespace
}  // namespace voxlane::shell::testing
