// Recording files that outlive their use: this process's own on the way out, and those of
// processes that no longer run at start.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "audio/recording_files.h"
#include "support/temp_dir.h"

namespace voxlane::audio {
namespace {

namespace fs = std::filesystem;

// A process id that no longer runs: a child that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void touch(const fs::path& p) { std::ofstream(p) << "OggS"; }

TEST(RecordingFiles, OwnRecordingsGoOnTheWayOutAndNothingElse) {
  voxlane::testing::TempDir a{"rec-a"}, b{"rec-b"};
  const std::string own = "voxlane_rec_" + std::to_string(::getpid()) + "_";
  const std::string other = "voxlane_rec_" + std::to_string(::getppid()) + "_1.ogg";
  // A pid whose digits start our own must not match: the prefix ends with its underscore.
  const std::string longer = "voxlane_rec_" + std::to_string(::getpid()) + "7_1.ogg";
  for (const auto& dir : {a.path(), b.path()}) {
    remember_recording_folder(dir);
    for (const auto& name : {own + "1.ogg", own + "2_0badcafe.ogg", other, longer, std::string("notes.txt")})
      touch(dir / name);
  }
  remember_recording_folder(a.path());  // once is enough

  remove_own_recordings();
  for (const auto& dir : {a.path(), b.path()})
    EXPECT_EQ(names_in(dir), (std::set<std::string>{other, longer, "notes.txt"})) << dir;
}

TEST(RecordingFiles, AtStartTheFilesOfEndedProcessesAndOfThisOneGo) {
  voxlane::testing::TempDir dir{"rec-orphans"};
  const std::string dead = "voxlane_rec_" + std::to_string(ended_pid()) + "_1700000000000.ogg";
  const std::string self = "voxlane_rec_" + std::to_string(::getpid()) + "_1.ogg";
  const std::string alive = "voxlane_rec_" + std::to_string(::getppid()) + "_1.ogg";
  const std::vector<std::string> kept = {alive, "voxlane_rec_x_1.ogg", "voxlane_rec_12.ogg", "voxlane_rec_0_1.ogg",
                                         "other.ogg"};
  for (const auto& name : kept) touch(dir.path() / name);
  touch(dir.path() / dead);
  touch(dir.path() / self);

  const auto removed = remove_orphaned_recordings(dir.path());
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>(kept.begin(), kept.end()));
  EXPECT_TRUE(remove_orphaned_recordings(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace voxlane::audio
