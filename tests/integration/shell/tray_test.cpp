// The tray icon read and clicked over D-Bus through a stand-in StatusNotifierWatcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace voxlane::shell::testing {
namespace {

// The watcher helper with a line protocol on its standard input and output. Reading pumps the
// shell's main loop, which answers the helper's D-Bus calls.
class Watcher {
 public:
  Watcher() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      ::execl(VOXLANE_SNI_WATCHER, VOXLANE_SNI_WATCHER, nullptr);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Watcher() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::optional<std::string> line(Harness& h, int ms = 10000) {
    std::optional<std::string> got;
    h.pump_until(
        [&] {
          char c;
          while (::read(out_, &c, 1) == 1) {
            if (c == '\n') {
              got = buf_;
              buf_.clear();
              return true;
            }
            buf_ += c;
          }
          return false;
        },
        ms);
    return got;
  }
  std::optional<std::string> ask(Harness& h, const std::string& cmd) {
    const std::string l = cmd + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return std::nullopt;
    // The item registers again when its menu is replaced; those notes are not answers.
    auto answer = line(h);
    while (answer && answer->starts_with("item ")) answer = line(h);
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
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
