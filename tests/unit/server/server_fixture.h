#pragma once
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/paths.h"
#include "server/session_store.h"
#include "support/data_folder.h"

namespace voxlane::server::testing {

// The server that issued the sessions the keyring tests store, and that their requests go to.
inline constexpr const char* kIssuer = "https://server.test";

// A key store in memory: `available` false plays a machine without a Secret Service, `locked` a
// keyring that is locked; its unlock prompt (counted) is accepted when `accept_unlock`, cannot be
// shown when `prompt_fails`, and
// `during_prompt` runs while it is open. As every key store, it shows one prompt at a time: a call
// that finds it open takes its answer.
class MemoryKeyStore final : public TokenKeyStore {
 public:
  KeyAnswer find_key(bool unlock) override {
    using K = KeyAnswer::Kind;
    std::function<void()> hook;
    {
      std::unique_lock lk(mu);
      ++lookups;
      if (!available) return {K::Locked, {}, "no Secret Service answered"};
      if (!locked) return stored ? KeyAnswer{K::Found, *stored, {}} : KeyAnswer{K::Missing, {}, "no key is stored"};
      if (!unlock) return {K::Locked, {}, "the keyring is locked"};
      if (prompting) {
        cv.wait(lk, [this] { return !prompting; });
        return answer();
      }
      prompting = true;
      ++prompts;
      hook = during_prompt;
    }
    if (hook) hook();
    std::lock_guard lk(mu);
    prompting = false;
    cv.notify_all();
    if (accept_unlock) locked = false;
    return answer();
  }
  bool prompt_open() override {
    std::lock_guard lk(mu);
    return prompting || prompt_showing;
  }
  std::expected<std::string, SealRefusal> sealing_key() override {
    std::lock_guard lk(mu);
    if (!available) return std::unexpected(SealRefusal{false, "no Secret Service answered"});
    if (locked) return std::unexpected(SealRefusal{true, "the default keyring is locked"});
    if (!stored) stored = std::string(32, '\x5a');
    return *stored;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool available = true;
  bool locked = false;
  bool accept_unlock = false;
  bool prompt_fails = false;  // the prompt cannot be shown (its prompter does not start)
  bool prompting = false;
  int lookups = 0;  // find_key calls
  int prompts = 0;
  bool prompt_showing = false;  // a prompt of ours left on screen
  std::function<void()> during_prompt;
  std::optional<std::string> stored;

 private:
  // What a prompt that just ended leaves (with `mu`).
  KeyAnswer answer() const {
    using K = KeyAnswer::Kind;
    if (locked && prompt_fails) return {K::Locked, {}, "the unlock prompt could not be shown: no display", true};
    if (locked) return {K::Locked, {}, "the unlock was declined"};
    return stored ? KeyAnswer{K::Found, *stored, {}} : KeyAnswer{K::Missing, {}, "no key is stored"};
  }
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
