#include "shell/url_handler.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/files.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace voxlane::shell {
namespace {

namespace fs = std::filesystem;

using voxlane::testing::TempDir;

// A file that cannot be read gives empty text, just like an empty one. Checks that need the
// difference also look at the file's existence or type.
std::string slurp(const fs::path& p) {
  auto text = files::read_file(p);
  return text ? *text : std::string();
}

TEST(LinkHandlerExec, OnlyPathsEveryOpenerRunsUnquotedArePlain) {
  // Besides letters and digits, the signs . - _ + , : @ = and / may appear, and so may letters
  // outside ASCII when they are well-formed UTF-8.
  for (const char* ok : {"/usr/bin/voxlane", "/home/u/voxlane-1.2/build_x/re+l,ea:se@=/voxlane", "/home/é/voxlane"})
    EXPECT_TRUE(plain_exec_path(ok)) << ok;
  // Relative paths are refused even without a special character. The last one holds a byte that
  // cannot occur in UTF-8, unlike the é accepted above.
  for (const char* bad : {"",      "voxlane", "build/voxlane", "/a b/voxlane", "/a\tb", "/a\nb", "/a\"b", "/a'b",
                          "/a\\b", "/a$b",    "/a`b",          "/a%b",         "/a;b",  "/a&b",  "/a|b",  "/a*b",
                          "/a?b",  "/a[b]",   "/a~b",          "/a#b",         "/a(b)", "/a<b>", "/a\xff"})
    EXPECT_FALSE(plain_exec_path(bad)) << bad;
}

TEST(LinkHandlerDefaults, OursComesFirstAndEveryOtherLineStays) {
  const std::string key = "x-scheme-handler/voxlane";
  // The whole line as it must read when no other handler was named; handlers that were there
  // follow after its semicolon.
  const std::string ours = key + "=voxlane-url-handler.desktop;";
  struct Case {
    std::string before, after;
  };
  // Only the [Default Applications] group is touched: the same key under [Added Associations]
  // keeps its line. A rewritten line loses the spaces around "=" and ends in a semicolon, and a
  // repeated group keeps its header even when nothing is left below it.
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
      // The key twice, and again in a repeated group (readers merge the groups and take the last
      // line): one line is left, in the first place, with every handler named once.
      {"[Default Applications]\n" + key + "=a.desktop;\ntext/html=f.desktop\n" + key + "=b.desktop;a.desktop\n" +
           "[Added Associations]\n" + key + "=c.desktop;\n[Default Applications]\n" + key + "=d.desktop;\n",
       "[Default Applications]\n" + ours + "a.desktop;b.desktop;d.desktop;\ntext/html=f.desktop\n" +
           "[Added Associations]\n" + key + "=c.desktop;\n[Default Applications]\n"},
  };
  for (const auto& c : cases) {
    const std::string once = with_default_application(c.before, key, "voxlane-url-handler.desktop");
    EXPECT_EQ(once, c.after) << c.before;
    // A second pass must change nothing; otherwise each start of the program would write the list
    // again and handlers could pile up.
    EXPECT_EQ(with_default_application(once, key, "voxlane-url-handler.desktop"), once) << c.before;
    // As the desktop's own reader sees it: ours is the first default.
    g_autoptr(GKeyFile) read = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(read, once.data(), once.size(), G_KEY_FILE_NONE, nullptr)) << once;
    // GLib splits the value at the semicolons and returns null when the key is missing, hence the
    // check of ids before ids[0].
    g_auto(GStrv) ids = g_key_file_get_string_list(read, "Default Applications", key.c_str(), nullptr, nullptr);
    ASSERT_TRUE(ids && ids[0]) << once;
    EXPECT_STREQ(ids[0], "voxlane-url-handler.desktop") << once;
  }
}

// Gives each test a temporary home with programs and handlers in it. Handlers made in one test
// share the config folder, and the data folder too unless another is named, so a second
// registration meets what the first one wrote.
class LinkHandlerFiles : public ::testing::Test {
 protected:
  // An executable at `rel` below the temporary folder.
  fs::path program(const std::string& rel) {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    // Sets the mode to 0700, because a new file starts without the execute bit.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  LinkHandler handler(const fs::path& exe, const std::string& data = "data") {
    // The last value is current_desktops; a test that needs desktop names sets them afterwards.
    return {"voxlane", "voxlane", exe, dir_.path() / data, dir_.path() / "config", ""};
  }
  // Returns what stands after "Exec=" up to the end of that line, or nothing when there is no such
  // line. The 6 is the length of the line break and "Exec=" together. With the match at 10 and the
  // next line break at 30, the text starts at 16 and is 30 - 10 - 6 = 14 characters long. The
  // search for the end starts at at + 1 so that it does not find the line break of the match
  // itself.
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
  // Compared as a whole, so an added or moved key fails here. The path stands unquoted before %u,
  // which is why plain_exec_path is so strict.
  EXPECT_EQ(slurp(h.entry_file()),
            "[Desktop Entry]\nType=Application\nName=voxlane\nComment=Opens voxlane:// links\n"
            "Exec=" +
                h.executable.string() + " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/voxlane;\n");
  EXPECT_EQ(slurp(h.config_home / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/voxlane=voxlane-url-handler.desktop;\n");
  EXPECT_EQ((fs::status(h.entry_file()).permissions() & fs::perms::all), fs::perms(0644));

  auto again = register_link_handler(h);
  ASSERT_TRUE(again) << again.error();
  // Nothing differs from the first run, so the second must report no change.
  EXPECT_FALSE(again->changed);
  for (const auto& e : fs::directory_iterator(h.entry_file().parent_path()))
    EXPECT_EQ(e.path(), h.entry_file()) << "no temporary file is left";
}

TEST_F(LinkHandlerFiles, AMovedProgramTakesTheEntryOverAndADesktopListThatExistsIsSetToo) {
  // Both programs register under the same names in the same folders, so the second one meets the
  // first one's entry.
  const auto old = handler(program("old/voxlane"));
  ASSERT_TRUE(register_link_handler(old));
  fs::create_directories(old.config_home);
  std::ofstream(old.config_home / "xfce-mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/voxlane=x.desktop\n";

  auto moved = handler(program("new/voxlane"));
  // The desktop names are separated by colons and stand in lower case in the names of their lists:
  // XFCE leads to xfce-mimeapps.list and Other to other-mimeapps.list.
  moved.current_desktops = "XFCE:Other";
  auto done = register_link_handler(moved);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(exec_line(moved), moved.executable.string() + " %u");
  // The earlier handler stays behind ours and gains the semicolon it lacked.
  EXPECT_EQ(slurp(moved.config_home / "xfce-mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/voxlane=voxlane-url-handler.desktop;x.desktop;\n");
  EXPECT_FALSE(fs::exists(moved.config_home / "other-mimeapps.list")) << "only lists that exist are changed";
}

TEST_F(LinkHandlerFiles, APathThatNeedsQuotingIsReachedThroughTheLauncherLink) {
  // The spaces and the quotes each rule this path out for an Exec line.
  const auto spaced = handler(program("my builds/voxlane \"1\"/voxlane"));
  auto done = register_link_handler(spaced);
  ASSERT_TRUE(done) << done.error();
  const fs::path link = spaced.data_home / "voxlane/link-handler";
  // The result names what the entry starts, here the link and not the program behind it.
  EXPECT_EQ(done->program, link);
  EXPECT_EQ(fs::read_symlink(link), spaced.executable);
  EXPECT_EQ(exec_line(spaced), link.string() + " %u");

  // Started from a plain path again: the link is gone and the entry names the program itself.
  const auto plain = handler(program("plain/voxlane"));
  ASSERT_TRUE(register_link_handler(plain));
  // symlink_status looks at the link itself. Following it would also report nothing for a link
  // that is still there but leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(exec_line(plain), plain.executable.string() + " %u");
}

// A list kept elsewhere through a symbolic link (a dotfiles setup) is changed where the link
// leads and stays a link; a read-only list, or a link that leads nowhere, is left alone and named.
TEST_F(LinkHandlerFiles, TheUsersListIsWrittenThroughItsLinkAndLeftAloneWhenReadOnly) {
  const auto h = handler(program("bin/voxlane"));
  const std::string before = "[Default Applications]\ntext/html=f.desktop\n";
  const std::string after =
      "[Default Applications]\nx-scheme-handler/voxlane=voxlane-url-handler.desktop;\ntext/html=f.desktop\n";
  const fs::path list = h.config_home / "mimeapps.list";
  const fs::path dotfile = dir_.path() / "dotfiles/mimeapps.list";
  fs::create_directories(h.config_home);
  fs::create_directories(dotfile.parent_path());
  std::ofstream(dotfile) << before;
  // An unusual mode, so that a rewrite which falls back to a default mode is noticed below.
  fs::permissions(dotfile, fs::perms(0640));
  // The target is relative to the link's own folder, and the test expects this very text
  // afterwards, not a resolved path.
  fs::create_symlink("../dotfiles/mimeapps.list", list);

  auto linked = register_link_handler(h);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_TRUE(linked->changed);
  EXPECT_TRUE(linked->left_alone.empty());
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(list)));
  EXPECT_EQ(fs::read_symlink(list), "../dotfiles/mimeapps.list");
  EXPECT_EQ(slurp(dotfile), after);
  EXPECT_EQ(fs::status(dotfile).permissions() & fs::perms::all, fs::perms(0640));
  // The text is changed in the target's folder, so that is where a forgotten temporary file would
  // lie.
  EXPECT_EQ(testing::files_in(dotfile.parent_path()), std::vector<std::string>{"mimeapps.list"});

  // One state the user's list can be in: make builds it on disk, and why is the start of the
  // reason expected in left_alone.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  };
  // The rows run in this order on the same files, and the last one leaves a link that leads
  // nowhere, which the log check after the loop relies on.
  const Case cases[] = {
      {"read-only list",
       [&] {
         // Removes the link left from the first part and not its target, so the next row can still
         // link to the dotfile.
         fs::remove(list);
         std::ofstream(list) << before;
         fs::permissions(list, fs::perms(0444));
       },
       "it is read-only"},
      {"link to a read-only list",
       [&] {
         fs::remove(list);
         fs::create_symlink(dotfile, list);
         fs::permissions(dotfile, fs::perms(0644));
         std::ofstream(dotfile) << before;
         // The link's own mode says nothing here; it is the target that is read-only, and the
         // reason must be the same as for a plain list.
         fs::permissions(dotfile, fs::perms(0444));
       },
       "it is read-only"},
      {"link that leads nowhere",
       [&] {
         fs::remove(list);
         fs::create_symlink(dir_.path() / "gone/mimeapps.list", list);
       },
       "it is a symbolic link to " + (dir_.path() / "gone/mimeapps.list").string() + ", which leads to no file"},
  };
  for (const auto& c : cases) {
    c.make();
    const std::string target_before = slurp(list);
    // Taken without following the link, so a link replaced by a plain file would be noticed even
    // with the same text.
    const auto kind_before = fs::symlink_status(list).type();
    auto done = register_link_handler(h);
    // A list left alone is no failure: the registration succeeds and names the list with the
    // reason.
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    ASSERT_EQ(done->left_alone.size(), 1u) << c.name;
    EXPECT_TRUE(done->left_alone[0].starts_with(list.string() + ": " + c.why)) << c.name << ": " << done->left_alone[0];
    EXPECT_EQ(slurp(list), target_before) << c.name;
    EXPECT_EQ(fs::symlink_status(list).type(), kind_before) << c.name;
  }
  // At start the reason is logged once.
  testing::LogCapture log;
  // Runs on the state of the last row, so the warning must speak of the symbolic link.
  register_link_handler_at_start("voxlane", "voxlane", h.data_home, h.config_home);
  EXPECT_EQ(
      testing::lines_with("warning|voxlane_lib::shell|Left the default voxlane:// handler as the user set it in " +
                          list.string() + ": it is a symbolic link to ")
          .size(),
      1u);
  // Counts the line without its details, so a second warning with another reason would show too.
  EXPECT_EQ(testing::log_count("Left the default"), 1);
  EXPECT_EQ(testing::files_in(h.config_home), std::vector<std::string>{"mimeapps.list"});
  EXPECT_EQ(testing::files_in(dotfile.parent_path()), std::vector<std::string>{"mimeapps.list"});
}

TEST_F(LinkHandlerFiles, FailuresSayWhyAndWriteNothing) {
  // Neither the program nor the launcher link can stand unquoted.
  const auto nowhere = handler(program("a b/voxlane"), "data home");
  auto refused = register_link_handler(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("can stand unquoted on a desktop entry's Exec line"), std::string::npos)
      << refused.error();
  // The refusal comes before anything is made, the data folder included.
  EXPECT_FALSE(fs::exists(nowhere.data_home));
  EXPECT_FALSE(fs::exists(nowhere.config_home / "mimeapps.list"));

  // The applications folder is a file.
  auto blocked = handler(program("bin/voxlane"));
  fs::create_directories(blocked.data_home);
  // A plain file where the entry's folder should be, so the entry cannot be written.
  std::ofstream(blocked.data_home / "applications") << "not a folder";
  auto failed = register_link_handler(blocked);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("applications"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(blocked.config_home / "mimeapps.list")) << "no default names a missing entry";
}

}  // namespace
}  // namespace voxlane::shell
