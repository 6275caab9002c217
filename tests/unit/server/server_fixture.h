#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/paths.h"
#include "server/session_store.h"

namespace voxlane::server::testing {

// A key store in memory: `available` false plays a machine without a Secret Service.
class MemoryKeyStore final : public TokenKeyStore {
 public:
  std::optional<std::string> key(bool create) override {
    std::lock_guard lk(mu);
    if (!available) return std::nullopt;
    if (!stored && create) stored = std::string(32, '\x5a');
    return stored;
  }
  std::mutex mu;
  bool available = true;
  std::optional<std::string> stored;
};

// Every test gets its own data folder, an in-memory key store and captured log lines.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() /
            ("voxlane-server-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
    paths::set_base_for_tests(base_);
    keys_ = std::make_shared<MemoryKeyStore>();
    set_token_key_store_for_tests(keys_);
    log::capture_for_tests(true);
    log::clear_captured();
  }
  void TearDown() override {
    log::capture_for_tests(false);
    set_token_key_store_for_tests(nullptr);
    paths::set_base_for_tests(std::nullopt);
    std::filesystem::remove_all(base_);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void write(const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  // Captured log lines that contain `needle`.
  static int log_count(const std::string& needle) {
    int n = 0;
    for (const auto& l : log::captured())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::filesystem::path data_dir() const { return paths::roaming_dir(); }

  std::filesystem::path base_;
  std::shared_ptr<MemoryKeyStore> keys_;
};

}  // namespace voxlane::server::testing
