#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/log.h"
#include "platform/keyboard_layout.h"
#include "platform/permissions.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

using namespace voxlane::platform;
namespace fs = std::filesystem;

TEST(KeyboardLayout, RightAltJudgementOnCompiledKeymaps) {
  // The options can overrule the layout in both directions: one gives "us" an AltGr key, the other
  // turns the right Alt of "de" back into a plain Alt.
  struct Case {
    const char* layout;
    const char* options;
    AltGrAnswer want;
  } cases[] = {
      {"us", "", AltGrAnswer::No},
      {"de", "", AltGrAnswer::Yes},
      {"us,de", "", AltGrAnswer::Yes},  // any layout counts
      {"de,us", "", AltGrAnswer::Yes},
      {"gb", "", AltGrAnswer::Yes},
      {"us", "lv3:ralt_switch", AltGrAnswer::Yes},
      {"de", "lv3:ralt_alt", AltGrAnswer::No},
  };
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ASSERT_NE(ctx, nullptr);
  for (const auto& c : cases) {
    // The fields are rules, model, layout, variant and options, in that order.
    xkb_rule_names names{"evdev", "pc105", c.layout, "", c.options};
    xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(keymap, nullptr) << c.layout;
    EXPECT_EQ(keymap_has_altgr(keymap), c.want) << c.layout << " " << c.options;
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(ctx);
  // No keymap is a third answer of its own, so callers can tell "cannot say" from "no AltGr".
  EXPECT_EQ(keymap_has_altgr(nullptr), AltGrAnswer::Unreadable);
}

TEST(KeyboardLayout, UnreadableLayoutWarnsAndAnswersTrue) {
  voxlane::testing::LogCapture log;
  setenv("DISPLAY", ":9999", 1);  // no server there
  EXPECT_TRUE(has_altgr_layout());
  EXPECT_EQ(voxlane::log::captured(),
            (std::vector<std::string>{"warning|voxlane_lib::platform::keyboard_layout|Could not read the keyboard "
                                      "layout; assuming AltGr and defaulting to right-control"}));
}

TEST(MicrophoneStatus, ForcedOffOnlyByExactlyOne) {
  setenv("VOXLANE_FORCE_NO_PERMISSIONS", "1", 1);
  EXPECT_EQ(check_microphone_status().kind, MicPermissionStatus::Kind::NotGranted);
  EXPECT_EQ(check_microphone_status().name(), "not_granted");
}

TEST(SystemSettings, PanesAndTheSettingsProgram) {
  // Pane names must match exactly: a capital letter or a trailing blank is enough to be refused.
  for (const char* pane : {"Microphone", "camera", "", "microphone "})
    EXPECT_EQ(open_system_settings(pane).error(), "Unknown pane: " + std::string(pane) + " (Linux has no equivalent)");

  voxlane::testing::TempDir tmp("settings");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "bin");
  // PATH holds only an empty folder, so neither settings program can be found, whatever the
  // machine has installed.
  setenv("PATH", (dir / "bin").c_str(), 1);
  EXPECT_EQ(open_system_settings("microphone").error(),
            "Failed to open sound settings: no sound settings program is installed (pavucontrol or "
            "gnome-control-center)");

  // A stand-in settings program that writes down how it was started and where its output goes.
  const fs::path out = dir / "args";
  {
    std::ofstream script(dir / "bin" / "pavucontrol");
    // $$ is the script's own shell, so the links show where that shell's output goes, not the pipe
    // of the command substitution. The result is written under another name and then moved, so the
    // loop below never finds a half-written file.
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" > "
           << out.string() << ".tmp && mv " << out.string() << ".tmp " << out.string() << "\n";
  }
  fs::permissions(dir / "bin" / "pavucontrol", fs::perms::owner_all);
  setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_TRUE(open_system_settings("microphone"));
  // The call does not wait for the script to finish, so its file is polled for, up to 500 times 20
  // ms, or 10 seconds.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::string args, output, errors;
  std::getline(in, args);
  std::getline(in, output);
  std::getline(in, errors);
  EXPECT_EQ(args, "--tab=4");
  // What it prints is not ours to show.
  EXPECT_EQ(output, "/dev/null");
  EXPECT_EQ(errors, "/dev/null");

  // One that cannot start (no display, a broken install) says so, instead of showing nothing.
  std::ofstream(dir / "bin" / "pavucontrol") << "#!/bin/sh\necho 'cannot open display' >&2\nexit 1\n";
  // Rewriting the script kept its execute permission, so it does start and the error comes from
  // its exit status.
  EXPECT_EQ(open_system_settings("microphone").error(), "Failed to open sound settings: pavucontrol ended with exit status 1");
}
