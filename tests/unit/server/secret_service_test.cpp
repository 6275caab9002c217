// The real Secret Service backend, each case on a private session bus of its own: without any
// Secret Service, with an unlocked gnome-keyring, with one that has no keyring, and with one that is
// locked or frozen.
#include <libsecret/secret.h>

#include "private_bus.h"
#include "server/secret_service_key_store.h"
#include "server/session_store.h"
#include "server_fixture.h"

using namespace voxlane::server;
using voxlane::server::testing::kIssuer;
namespace fs = std::filesystem;

namespace {

class SecretServiceStore : public voxlane::server::testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    set_token_key_store_for_tests(nullptr);  // the real libsecret backend
  }
  void TearDown() override {
    set_keyring_time_limits_for_tests(std::chrono::seconds(10), std::chrono::seconds(120));
    ServerTest::TearDown();
  }
  // Forgets libsecret's connection, as a new run of the program starts without one.
  static void restart_reader() { secret_service_disconnect(); }

  void expect_kept_after_locked_request(KeyringPrompt prompt, const std::string& sealed) {
    const auto got = token_for_request(prompt, kIssuer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), TokenUnavailable::KeyringLocked);
    EXPECT_EQ(read_text(session_token_path()), sealed);
    EXPECT_EQ(load_email(), "ann@example.com");
    EXPECT_TRUE(has_stored_token());
  }
};

constexpr const char* kPlainFileWarning =
    "warning|voxlane_lib::session|The session token is kept in a private file (0600), protected by access control "
    "only, not encrypted: ";

}  // namespace

TEST_F(SecretServiceStore, WithoutAServiceTheTokenIsAPrivateFileWithAWarning) {
  voxlane::server::testing::PrivateBus bus(false);
  EXPECT_EQ(secret_service_key_store()->find_key(false).kind, KeyAnswer::Kind::Locked);
  EXPECT_FALSE(secret_service_key_store()->sealing_key());
  ASSERT_TRUE(save_token("tok-real", kIssuer));
  EXPECT_TRUE(read_text(session_token_path()).starts_with("tok-real\n"));  // then the server that issued it
  EXPECT_EQ(load_token(), "tok-real");
  EXPECT_EQ(log_count(std::string(kPlainFileWarning) + "no Secret Service answered ("), 1);
}

// A Secret Service without any keyring (nobody made one): saving makes none, so the desktop never
// asks for a new keyring's password; the token is a private file and the log says why.
TEST_F(SecretServiceStore, WithoutADefaultKeyringNoneIsMadeAndTheTokenIsAPrivateFile) {
  voxlane::server::testing::PrivateBus bus(true, false);
  ASSERT_TRUE(save_token("tok-plain", kIssuer));
  EXPECT_TRUE(read_text(session_token_path()).starts_with("tok-plain\n"));  // then the server that issued it
  EXPECT_EQ(mode_of(session_token_path()), 0600u);
  EXPECT_EQ(log_count(std::string(kPlainFileWarning) +
                      "the Secret Service has no default keyring, and none is made for voxlane"),
            1);
  EXPECT_EQ(log_count("No Secret Service answered"), 0);
  EXPECT_EQ(log_count("no Secret Service answered"), 0);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(bus.keyring_dir(), ec) || fs::is_empty(bus.keyring_dir(), ec)) << "a keyring was made";
  EXPECT_EQ(token_for_request(KeyringPrompt::Ask, kIssuer), "tok-plain");
}

TEST_F(SecretServiceStore, AKeyringSealsTheTokenAcrossRestartsUntilSignOut) {
  voxlane::server::testing::PrivateBus bus(true);
  ASSERT_TRUE(save_token("tok-sealed", kIssuer));
  ASSERT_TRUE(save_email("ann@example.com"));
  const std::string sealed = read_text(session_token_path());
  EXPECT_TRUE(sealed.starts_with("vxl-sealed-1:")) << sealed;
  EXPECT_EQ(sealed.find("tok-sealed"), std::string::npos);
  EXPECT_EQ(log_count("access control only"), 0);

  restart_reader();
  EXPECT_EQ(load_token(), "tok-sealed");
  const auto key = secret_service_key_store()->find_key(false);
  ASSERT_EQ(key.kind, KeyAnswer::Kind::Found) << key.reason;
  EXPECT_EQ(key.key.size(), 32u);

  // A second token is sealed with the same key; signing out removes it.
  ASSERT_TRUE(save_token("tok-second", kIssuer));
  restart_reader();
  EXPECT_EQ(secret_service_key_store()->find_key(false).key, key.key);
  EXPECT_EQ(token_for_request(KeyringPrompt::Ask, kIssuer), "tok-second");
  delete_session();
  EXPECT_FALSE(load_token());
  EXPECT_FALSE(fs::exists(session_token_path()));
}

// A new login session with the keyring locked: the session is still there, a request that may
// prompt asks the keyring to unlock (here no prompter can start, and the log says so), and
// fails saying the keyring is locked; the files stay for the next request.
TEST_F(SecretServiceStore, ALockedKeyringKeepsTheSession) {
  voxlane::server::testing::PrivateBus bus(true);
  ASSERT_TRUE(save_token("tok-locked", kIssuer));
  ASSERT_TRUE(save_email("ann@example.com"));
  const std::string sealed = read_text(session_token_path());
  ASSERT_TRUE(sealed.starts_with("vxl-sealed-1:"));
  bus.lock_keyring();
  for (bool restart : {false, true}) {  // libsecret's cached view of the keyring, then a fresh one
    SCOPED_TRACE(restart);
    if (restart) restart_reader();
    expect_kept_after_locked_request(KeyringPrompt::DontAsk, sealed);
    expect_kept_after_locked_request(KeyringPrompt::Ask, sealed);
  }
  EXPECT_GE(log_count("that stays locked (the unlock prompt could not be shown: "), 2);
}

// Saving while the keyring is locked asks for no unlock: the token goes into the private file, with
// the reason. It stays readable there, and the first request once the keyring is open (unlocked by
// the user elsewhere, no prompt of ours) seals it.
TEST_F(SecretServiceStore, ATokenSavedWhileTheKeyringIsLockedIsSealedOnceItIsOpen) {
  voxlane::server::testing::PrivateBus bus(true);
  ASSERT_TRUE(save_token("tok-old", kIssuer));  // the key is in the keyring
  bus.lock_keyring();
  ASSERT_TRUE(save_token("tok-new", kIssuer));
  EXPECT_EQ(log_count(std::string(kPlainFileWarning) + "the keyring is locked"), 1);
  const std::string unsealed = read_text(session_token_path());
  EXPECT_NE(unsealed.find("tok-new"), std::string::npos);
  EXPECT_EQ(token_for_request(KeyringPrompt::DontAsk, kIssuer), "tok-new");
  EXPECT_EQ(read_text(session_token_path()), unsealed) << "sealed while still locked";

  bus.unlock_keyring();
  EXPECT_EQ(token_for_request(KeyringPrompt::DontAsk, kIssuer), "tok-new");
  const std::string sealed = read_text(session_token_path());
  EXPECT_TRUE(sealed.starts_with("vxl-sealed-1:")) << sealed;
  EXPECT_EQ(sealed.find("tok-new"), std::string::npos);
  EXPECT_EQ(mode_of(session_token_path()), 0600u);
  EXPECT_EQ(load_token(), "tok-new");
  EXPECT_EQ(log_count("Session token sealed now that the keyring is open"), 1);
  EXPECT_EQ(log_count("unlock"), 0) << "no prompt was asked for";
}

// A Secret Service that holds its name but answers nothing: knowing the session needs no answer,
// and a request gives up after its time limit with the keyring's error, keeping the session.
TEST_F(SecretServiceStore, AFrozenServiceNeitherBlocksNorSignsOut) {
  voxlane::server::testing::PrivateBus bus(true);
  ASSERT_TRUE(save_token("tok-frozen", kIssuer));
  ASSERT_TRUE(save_email("ann@example.com"));
  const std::string sealed = read_text(session_token_path());
  set_keyring_time_limits_for_tests(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  bus.freeze_keyring();
  EXPECT_TRUE(has_stored_token());
  expect_kept_after_locked_request(KeyringPrompt::Ask, sealed);
  EXPECT_EQ(log_count("(the Secret Service did not answer within 300 ms)"), 1);
}
