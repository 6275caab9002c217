#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "store/config.h"
#include "store/transcript_log.h"

namespace voxlane::testing {

namespace fs = std::filesystem;

// Points the data folders at a fresh temporary folder, fixes the language environment, and
// captures the log.
class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/voxlane-store-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    paths::set_base_for_tests(base_);
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    set_uses_altgr_provider(nullptr);
    transcript_log::set_email_provider(nullptr);
    reset_config_once_flags_for_tests();
    log::capture_for_tests(true);
    log::clear_captured();
  }
  void TearDown() override {
    log::capture_for_tests(false);
    paths::set_base_for_tests(std::nullopt);
    transcript_log::set_email_provider(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  static std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Captured lines ("level|target|message") that contain `needle`.
  static std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : log::captured())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  static std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode_of(const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions()) & 0777;
  }

  fs::path base_;
};

}  // namespace voxlane::testing
