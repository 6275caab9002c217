#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace voxlane::testing {

// Each test gets data folders of its own in a fresh temporary folder, the system language German
// (only LANG set), no AltGr provider and no stored e-mail, the settings' once-per-run warnings
// re-armed, and the log captured. Everything process-wide it changes is put back afterwards.
class DataFolderTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // The shared helpers, reachable as members in the tests.
  using Path = std::filesystem::path;
  static std::string read_text(const Path& p) { return testing::read_text(p); }
  static void write_text(const Path& p, std::string_view text) { testing::write_text(p, text); }
  static std::vector<std::string> files_in(const Path& dir) { return testing::files_in(dir); }
  static unsigned mode_of(const Path& p) { return testing::mode_of(p); }
  static std::vector<std::string> lines_with(std::string_view needle) { return testing::lines_with(needle); }
  static int log_count(std::string_view needle) { return testing::log_count(needle); }

  std::filesystem::path base_;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<LogCapture> log_;
};

}  // namespace voxlane::testing
