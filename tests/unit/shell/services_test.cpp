/*
 * Checks the shell's ties to the desktop and to other starts of the program: picking deep links
 * out of arguments, handing a second start over to the first, private folders, autostart entries
 * and accelerator texts. Files are made in temporary folders. The single-instance tests keep the
 * first instance alive while they acquire the next, because its role depends on whether the first
 * still holds the lock. The check of another user's start, and the last part of the private folder
 * test, need root and are skipped without it.
 */
#include <gtest/gtest.h>
#include <X11/X.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "common/files.h"
#include "shell/services.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace voxlane::shell {
namespace {

namespace fs = std::filesystem;

using voxlane::testing::TempDir;

TEST(DeepLinks, OnlyArgumentsOfOurSchemeInTheirOrder) {
  const std::vector<std::string> schemes = {"voxlane"};
  const std::vector<std::string> args = {"voxlane://callback?nonce=1&token=t",
                                         "https://example.com/",
                                         "voxlane",
                                         "voxlane:/x",
                                         "VOXLANE://upper",
                                         "--flag",
                                         "voxlane://",
                                         "xvoxlane://no",
                                         "voxlane://second"};
  EXPECT_EQ(deep_links_in(args, schemes),
            (std::vector<std::string>{"voxlane://callback?nonce=1&token=t", "voxlane://second"}));
  EXPECT_TRUE(deep_links_in({}, schemes).empty());
}

TEST(ForwardedStart, RoundTripAndMalformedMessages) {
  // Quotes and a letter outside ASCII must survive the encoding unchanged.
  ForwardedStart s{{"/usr/bin/voxlane", "voxlane://callback?x=\"q\"", "é"}, "/home/u"};
  auto back = decode_forwarded_start(encode_forwarded_start(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, s.args);
  EXPECT_EQ(back->cwd, s.cwd);
  // Each text breaks one expectation: the outer value is no object, args is no list of texts, cwd
  // is no text, the nesting is too deep, or the message is cut off.
  for (const char* bad : {"", "[]", "{\"args\":\"x\"}", "{\"args\":[1]}", "{\"args\":[],\"cwd\":3}",
                          "{\"args\":[[[[[[\"deep\"]]]]]]}", "{\"args\":["})
    EXPECT_FALSE(decode_forwarded_start(bad)) << bad;
}

TEST(SingleInstance, ASecondStartForwardsItsArgumentsToTheFirst) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
  std::promise<ForwardedStart> got;
  (*first)->listen([&](ForwardedStart s) { got.set_value(std::move(s)); });

  // Both instances live in this one process, so the lock has to tell one acquire from another and
  // not merely one process from another.
  auto second = SingleInstance::acquire(dir.path(), "app");
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)->role(), SingleInstance::Role::Secondary);
  ASSERT_TRUE((*second)->forward({{"voxlane", "voxlane://callback?nonce=n"}, "/tmp"}));
  auto fut = got.get_future();
  // The wait has a limit, and the assertion leaves the test before get could block for good on a
  // message that never came.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto s = fut.get();
  EXPECT_EQ(s.args, (std::vector<std::string>{"voxlane", "voxlane://callback?nonce=n"}));
  EXPECT_EQ(s.cwd, "/tmp");

  // When the first ends, the next start is the first again (its stale socket is replaced).
  first->reset();
  // Both are released before the next acquire, since a holder still alive would make the new start
  // a secondary one.
  second->reset();
  auto again = SingleInstance::acquire(dir.path(), "app");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->role(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, ForwardingFailsWhenTheFirstNeverListens) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app");  // holds the lock, never accepts
  ASSERT_TRUE(first);
  ::unlink((dir.path() / "app.sock").c_str());
  // The lock is still held but the socket's file was just removed, so forward has nothing to
  // connect to and must end with an error instead of waiting on.
  auto second = SingleInstance::acquire(dir.path(), "app");
  ASSERT_TRUE(second);
  auto sent = (*second)->forward({{"voxlane"}, "/"}, 300);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("cannot reach the running instance"), std::string::npos) << sent.error();
}

TEST(SingleInstance, StartsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app");
  ASSERT_TRUE(first);
  // Atomic, so the count stays correct if the listener runs on another thread than the test.
  std::atomic<int> accepted{0};
  (*first)->listen([&](ForwardedStart) { ++accepted; });
  // Let the other user reach the socket, so that only the peer check stands in the way.
  ::chmod(dir.path().c_str(), 0777);
  ::chmod((dir.path() / "app.sock").c_str(), 0777);
  ::chmod((dir.path() / "app.lock").c_str(), 0666);
  // The child reports through its exit code: 2 when it could not change user, 3 when it did not
  // become a secondary start, 0 when the forward went through and 1 when it was refused. The
  // parent expects 1, so a failed setup cannot pass for a refusal. _exit leaves without running
  // the exit handlers inherited from the test program.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because a process that has given up root may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto other = SingleInstance::acquire(dir.path(), "app");
    if (!other || (*other)->role() != SingleInstance::Role::Secondary) ::_exit(3);
    auto sent = (*other)->forward({{"voxlane", "voxlane://x"}, "/"}, 1000);
    ::_exit(sent ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // refused: the forward failed
  // Leaves time for a message that was wrongly accepted to reach the listener before the count is
  // read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(accepted, 0);
}

TEST(PrivateDir, OnlyOurOwnClosedFolderIsAccepted) {
  TempDir base;
  const auto fresh = base.path() / "fresh";
  ASSERT_TRUE(ensure_owned_private_dir(fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto open_dir = base.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  // The folder is ours, but 0755 lets others look inside, and that alone is enough to refuse it.
  EXPECT_FALSE(ensure_owned_private_dir(open_dir));

  const auto link = base.path() / "link";
  fs::create_directory_symlink(fresh, link);
  // The link leads to the folder accepted above, so what is refused here is the link itself.
  EXPECT_FALSE(ensure_owned_private_dir(link));

  const auto file = base.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(ensure_owned_private_dir(file));

  // The checks above have already run and their failures still count; only the rest is left out.
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account needs root to make";
  const auto foreign = base.path() / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  // The mode is already 0700, so only the owner can be the reason for the refusal below.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ensure_owned_private_dir(foreign));
}

TEST(Autostart, EnableWritesTheEntryDisableRemovesIt) {
  TempDir home;
  Autostart a("voxlane", "/opt/vox lane/bin/voxlane", home.path());
  EXPECT_EQ(a.file(), home.path() / "autostart" / "voxlane.desktop");
  // The star takes the value out of the result; without it the check would ask whether the query
  // succeeded, not whether the entry is on.
  EXPECT_FALSE(*a.enabled());
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(*a.enabled());
  auto text = files::read_file(a.file());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\n"), std::string::npos) << *text;
  // The space in the program's path must stay inside the quotes, or the desktop would read two
  // arguments.
  EXPECT_NE(text->find("\nExec=\"/opt/vox lane/bin/voxlane\"\n"), std::string::npos) << *text;
  ASSERT_TRUE(a.enable());  // again: still one entry
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(*a.enabled());
  EXPECT_FALSE(fs::exists(a.file()));
  EXPECT_TRUE(a.disable());  // nothing to remove is fine
}

TEST(Autostart, AnEntrySwitchedOffByTheDesktopCountsAsDisabled) {
  TempDir home;
  Autostart a("voxlane", "/usr/bin/voxlane", home.path());
  fs::create_directories(a.file().parent_path());
  struct Case {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nExec=voxlane\n", true},
      {"[Desktop Entry]\nExec=voxlane\nHidden=true\n", false},
      {"[Desktop Entry]\r\nHidden=true\r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},  // another group's key
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // enabled reads it.
    std::ofstream(a.file(), std::ios::trunc) << c.text;
    EXPECT_EQ(*a.enabled(), c.enabled) << c.text;
  }
}

TEST(Autostart, StartsTheLauncherNamedForItElseTheRunningProgram) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Only an absolute path replaces the running program, which here is the test binary itself; an
  // unset variable or a relative path falls back to it.
  const std::pair<const char*, fs::path> cases[] = {
      {nullptr, self},
      {"", self},
      {"relative/start-voxlane", self},
      {"/home/u/.local/share/voxlane-test-server/start-voxlane",
       "/home/u/.local/share/voxlane-test-server/start-voxlane"},
  };
  for (const auto& [launcher, expected] : cases) {
    SCOPED_TRACE(launcher ? launcher : "(unset)");
    if (launcher) ::setenv("VOXLANE_AUTOSTART_EXEC", launcher, 1);
    else ::unsetenv("VOXLANE_AUTOSTART_EXEC");
    EXPECT_EQ(autostart_executable("voxlane"), expected);
  }
  ::unsetenv("VOXLANE_AUTOSTART_EXEC");
}

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  EXPECT_EQ(desktop_exec_quote("/usr/bin/voxlane"), "\"/usr/bin/voxlane\"");
  EXPECT_EQ(desktop_exec_quote("/a b/$x`y\"z\\w%u"), "\"/a b/\\\\$x\\\\`y\\\\\"z\\\\\\\\w%%u\"");
}

TEST(Accelerator, ParsesModifiersAndKeys) {
  struct Case {
    const char* text;
    unsigned mods;
    // Names are read without regard to case, and "Ctrl+A" gives the lower-case keysym without
    // adding Shift. In "Ctrl++" the first plus separates and the second is the key, while a lone
    // "+" is refused below. A key without modifiers is allowed.
    unsigned long sym;
  } ok[] = {
      {"Ctrl+Shift+Space", ControlMask | ShiftMask, XK_space},
      {"control+shift+space", ControlMask | ShiftMask, XK_space},
      {"Alt+F4", Mod1Mask, XK_F4},
      {"Super+a", Mod4Mask, XK_a},
      {"Ctrl+A", ControlMask, XK_a},
      {"Ctrl++", ControlMask, XK_plus},
      {"Space", 0, XK_space},
  };
  for (const auto& c : ok) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->modifiers, c.mods) << c.text;
    EXPECT_EQ(a->keysym, c.sym) << c.text;
  }
  for (const char* bad : {"", "Ctrl+", "Hyper+Space", "Ctrl+Ctrl+Space", "Ctrl+NoSuchKey", "+"})
    EXPECT_FALSE(parse_accelerator(bad)) << bad;
}

}  // namespace
}  // namespace voxlane::shell
