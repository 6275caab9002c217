#include "shell/url_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "support/temp_dir.h"

namespace voxlane::shell {
namespace {

namespace fs = std::filesystem;

using voxlane::testing::TempDir;

std::string slurp(const fs::path& p) {
  auto text = files::read_file(p);
  return text ? *text : std::string();
}

TEST(LinkHandlerExec, OnlyPathsEveryOpenerRunsUnquotedArePlain) {
  for (const char* ok : {"/usr/bin/voxlane", "/home/u/voxlane-1.2/build_x/re+l,ea:se@=/voxlane", "/home/é/voxlane"})
    EXPECT_TRUE(plain_exec_path(ok)) << ok;
  for (const char* bad : {"",      "voxlane", "build/voxlane", "/a b/voxlane", "/a\tb", "/a\nb", "/a\"b", "/a'b",
                          "/a\\b", "/a$b",    "/a`b",          "/a%b",         "/a;b",  "/a&b",  "/a|b",  "/a*b",
                          "/a?b",  "/a[b]",   "/a~b",          "/a#b",         "/a(b)", "/a<b>", "/a\xff"})
    EXPECT_FALSE(plain_exec_path(bad)) << bad;
}

TEST(LinkHandlerDefaults, OursComesFirstAndEveryOtherLineStays) {
  const std::string key = "x-scheme-handler/voxlane";
  const std::string ours = key + "=voxlane-url-handler.desktop;";
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"", "[Default Applications]\n" + ours + "\n"},
      // Another group only: ours is appended after a blank line.
      {"[Added Associations]\n" + key + "=other.desktop;\n",
       "[Added Associations]\n" + key + "=other.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      // The group exists without our key; a missing last line break is mended.
      {"[Default Applications]\ntext/html=firefox.desktop",
       "[Default Applications]\n" + ours + "\ntext/html=firefox.desktop\n"},
      // An earlier handler stays behind ours; ours named again later is not repeated.
      {"[Default Applications]\n" + key + " = old.desktop;voxlane-url-handler.desktop;\n[Other]\na=b\n",
       "[Default Applications]\n" + ours + "old.desktop;\n[Other]\na=b\n"},
      // Already so: unchanged.
      {"# mine\n[Default Applications]\n" + ours + "\n", "# mine\n[Default Applications]\n" + ours + "\n"},
  };
  for (const auto& c : cases) {
    const std::string once = with_default_application(c.before, key, "voxlane-url-handler.desktop");
    EXPECT_EQ(once, c.after) << c.before;
    EXPECT_EQ(with_default_application(once, key, "voxlane-url-handler.desktop"), once) << c.before;
  }
}

class LinkHandlerFiles : public ::testing::Test {
 protected:
  // An executable at `rel` below the temporary folder.
  fs::path program(const std::string& rel) {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  LinkHandler handler(const fs::path& exe, const std::string& data = "data") {
    return {"voxlane", "voxlane", exe, dir_.path() / data, dir_.path() / "config", ""};
  }
  std::string exec_line(const LinkHandler& h) {
    const std::string entry = slurp(h.entry_file());
    const auto at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  }
  TempDir dir_;
};

TEST_F(LinkHandlerFiles, AFreshHomeGetsTheEntryAndTheDefaultAndASecondStartWritesNothing) {
  const auto h = handler(program("bin/voxlane"));
  auto done = register_link_handler(h);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(done->program, h.executable);
  EXPECT_EQ(slurp(h.entry_file()),
            "[Desktop Entry]\nType=Application\nName=voxlane\nComment=Opens voxlane:// links\n"
            "Exec=" +
                h.executable.string() + " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/voxlane;\n");
  EXPECT_EQ(slurp(h.config_home / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/voxlane=voxlane-url-handler.desktop;\n");
  EXPECT_EQ((fs::status(h.entry_file()).permissions() & fs::perms::all), fs::perms(0644));

  auto again = register_link_handler(h);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->changed);
  for (const auto& e : fs::directory_iterator(h.entry_file().parent_path()))
    EXPECT_EQ(e.path(), h.entry_file()) << "no temporary file is left";
}

TEST_F(LinkHandlerFiles, AMovedProgramTakesTheEntryOverAndADesktopListThatExistsIsSetToo) {
  const auto old = handler(program("old/voxlane"));
  ASSERT_TRUE(register_link_handler(old));
  fs::create_directories(old.config_home);
  std::ofstream(old.config_home / "xfce-mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/voxlane=x.desktop\n";

  auto moved = handler(program("new/voxlane"));
  moved.current_desktops = "XFCE:Other";
  auto done = register_link_handler(moved);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(exec_line(moved), moved.executable.string() + " %u");
  EXPECT_EQ(slurp(moved.config_home / "xfce-mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/voxlane=voxlane-url-handler.desktop;x.desktop;\n");
  EXPECT_FALSE(fs::exists(moved.config_home / "other-mimeapps.list")) << "only lists that exist are changed";
}

TEST_F(LinkHandlerFiles, APathThatNeedsQuotingIsReachedThroughTheLauncherLink) {
  const auto spaced = handler(program("my builds/voxlane \"1\"/voxlane"));
  auto done = register_link_handler(spaced);
  ASSERT_TRUE(done) << done.error();
  const fs::path link = spaced.data_home / "voxlane/link-handler";
  EXPECT_EQ(done->program, link);
  EXPECT_EQ(fs::read_symlink(link), spaced.executable);
  EXPECT_EQ(exec_line(spaced), link.string() + " %u");

  // Started from a plain path again: the link is gone and the entry names the program itself.
  const auto plain = handler(program("plain/voxlane"));
  ASSERT_TRUE(register_link_handler(plain));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(exec_line(plain), plain.executable.string() + " %u");
}

TEST_F(LinkHandlerFiles, FailuresSayWhyAndWriteNothing) {
  // Neither the program nor the launcher link can stand unquoted.
  const auto nowhere = handler(program("a b/voxlane"), "data home");
  auto refused = register_link_handler(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("can stand unquoted on a desktop entry's Exec line"), std::string::npos)
      << refused.error();
  EXPECT_FALSE(fs::exists(nowhere.data_home));
  EXPECT_FALSE(fs::exists(nowhere.config_home / "mimeapps.list"));

  // The applications folder is a file.
  auto blocked = handler(program("bin/voxlane"));
  fs::create_directories(blocked.data_home);
  std::ofstream(blocked.data_home / "applications") << "not a folder";
  auto failed = register_link_handler(blocked);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("applications"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(blocked.config_home / "mimeapps.list")) << "no default names a missing entry";
}

}  // namespace
}  // namespace voxlane::shell
