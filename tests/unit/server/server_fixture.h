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
#include "support/data_folder.h"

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

// Every test gets its own data folder and captured log lines (DataFolderTest), and an in-memory
// key store.
class ServerTest : public voxlane::testing::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    keys_ = std::make_shared<MemoryKeyStore>();
    set_token_key_store_for_tests(keys_);
  }
  void TearDown() override {
    set_token_key_store_for_tests(nullptr);
    DataFolderTest::TearDown();
  }
  std::filesystem::path data_dir() const { return paths::roaming_dir(); }

  std::shared_ptr<MemoryKeyStore> keys_;
};

}  // namespace voxlane::server::testing
