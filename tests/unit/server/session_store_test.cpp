#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "server/session_store.h"
#include "server_fixture.h"
#include "support/child.h"

namespace fs = std::filesystem;
using namespace voxlane::server;
using voxlane::server::testing::MemoryKeyStore;
using voxlane::server::testing::ServerTest;
using voxlane::server::testing::kIssuer;

using SessionStore = ServerTest;

TEST_F(SessionStore, SavesIntoAFreshPrivateFolderAndReadsBackExactly) {
  EXPECT_FALSE(load_token());
  EXPECT_FALSE(load_email());
  ASSERT_TRUE(save_email("a.b+c@example.com\n"));
  EXPECT_EQ(load_email(), "a.b+c@example.com\n");  // stored and read unchanged, line end included
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(session_email_path()), 0600u);
  EXPECT_EQ(log_count("Session token saved"), 0);  // the e-mail save logs nothing
}

TEST_F(SessionStore, ReadsAbsentForEmptyOrInvalidFiles) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {{"empty", ""}, {"not utf-8", "tok\xff"}};
  for (const auto& c : cases) {
    write_text(session_token_path(), c.content);
    write_text(session_email_path(), c.content);
    EXPECT_FALSE(load_token()) << c.name;
    EXPECT_FALSE(load_email()) << c.name;
  }
  write_text(session_token_path(), "vxl-sealed-1:@@@");  // sealed form that does not decode
  EXPECT_FALSE(load_token());
}

TEST_F(SessionStore, PlainTokenIsReadAsIsAndSealedAtTheNextSave) {
  write_text(session_token_path(), "plain-token\n");
  EXPECT_EQ(load_token(), "plain-token\n");

  ASSERT_TRUE(save_token("secret-token", kIssuer));
  const std::string on_disk = read_text(session_token_path());
  EXPECT_TRUE(on_disk.starts_with("vxl-sealed-1:"));
  EXPECT_EQ(on_disk.find("secret-token"), std::string::npos);
  EXPECT_EQ(mode_of(session_token_path()), 0600u);
  EXPECT_EQ(load_token(), "secret-token");
  EXPECT_EQ(log_count("info|voxlane_lib::session|Session token saved to \"" + session_token_path().string() + "\""), 1);
}

// A sealed token that the keyring's own key cannot open never will: the session ends (files gone,
// the coded session expiry), as after a 401.
TEST_F(SessionStore, ASealedTokenTheKeyringCannotOpenEndsTheSession) {
  struct Case {
    const char* name;
    std::function<void(MemoryKeyStore&)> spoil;
  };
  const Case cases[] = {
      {"another key", [](MemoryKeyStore& k) { k.stored = std::string(32, '\x01'); }},
      {"no key stored", [](MemoryKeyStore& k) { k.stored.reset(); }},
      {"damaged file", [](MemoryKeyStore&) { write_text(session_token_path(), "vxl-sealed-1:@@@"); }},
  };
  for (const auto& c : cases) {
    keys_->stored.reset();
    ASSERT_TRUE(save_token("tok", kIssuer));
    ASSERT_TRUE(save_email("ann@example.com"));
    c.spoil(*keys_);
    const auto got = token_for_request(KeyringPrompt::Ask, kIssuer);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), TokenUnavailable::Unopenable) << c.name;
    EXPECT_EQ(token_error_text(got.error()), "err:error.session_expired");
    EXPECT_FALSE(fs::exists(session_token_path())) << c.name;
    EXPECT_FALSE(fs::exists(session_email_path())) << c.name;
  }
  EXPECT_EQ(keys_->prompts, 0);
  EXPECT_EQ(log_count("The session token cannot be opened"), 3);
}

// Knowing whether a session exists reads the file only: a sealed token counts whatever state the
// keyring is in, and the keyring is never asked.
TEST_F(SessionStore, KnowingASessionIsStoredNeverAsksTheKeyring) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool session;
  };
  const Case cases[] = {{"no file", std::nullopt, false},
                        {"empty", "", false},
                        {"not utf-8", "tok\xff", false},
                        {"plain", "plain-token", true},
                        {"sealed, damaged", "vxl-sealed-1:@@@", false},
                        {"sealed, too short to hold a token", "vxl-sealed-1:AAAA", false}};
  for (const auto& c : cases) {
    std::filesystem::remove(session_token_path());
    if (c.content) write_text(session_token_path(), *c.content);
    EXPECT_EQ(has_stored_token(), c.session) << c.name;
  }
  ASSERT_TRUE(save_token("sealed-token", kIssuer));
  for (bool available : {true, false}) {
    keys_->available = available;
    keys_->locked = true;
    EXPECT_TRUE(has_stored_token()) << available;
  }
  EXPECT_EQ(keys_->lookups, 0);
}

// A locked keyring never signs the user out: the request says the keyring is locked, the files
// stay, and the next request that may prompt asks again. Background work never prompts, and the
// dashboard's repeated checks do not ask again after a decline.
TEST_F(SessionStore, ALockedKeyringKeepsTheSessionAndTheNextRequestAsksAgain) {
  ASSERT_TRUE(save_token("tok-sealed", kIssuer));
  ASSERT_TRUE(save_email("ann@example.com"));
  const std::string sealed = read_text(session_token_path());
  keys_->locked = true;

  auto expect_locked = [&](KeyringPrompt prompt, int prompts, const char* what) {
    const auto got = token_for_request(prompt, kIssuer);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error(), TokenUnavailable::KeyringLocked) << what;
    EXPECT_EQ(keys_->prompts, prompts) << what;
    EXPECT_EQ(read_text(session_token_path()), sealed) << what;
    EXPECT_EQ(load_email(), "ann@example.com") << what;
    EXPECT_TRUE(has_stored_token()) << what;
  };
  expect_locked(KeyringPrompt::DontAsk, 0, "background work");
  expect_locked(KeyringPrompt::Ask, 1, "declined");
  expect_locked(KeyringPrompt::UnlessDeclined, 1, "a repeated check after the decline");
  expect_locked(KeyringPrompt::Ask, 2, "the next dictation asks again");
  EXPECT_EQ(token_error_text(TokenUnavailable::KeyringLocked), "err:error.keyring_locked");
  EXPECT_EQ(log_count("warning|voxlane_lib::session|The session token is sealed with a key in a keyring that stays "
                      "locked (the unlock was declined); the session is kept"),
            1)
      << "one warning while the keyring says the same";

  keys_->available = false;  // no keyring answers: the same, never a sign-out
  expect_locked(KeyringPrompt::Ask, 2, "no keyring");
  keys_->available = true;

  keys_->accept_unlock = true;
  EXPECT_EQ(token_for_request(KeyringPrompt::Ask, kIssuer), "tok-sealed");
  EXPECT_EQ(keys_->prompts, 3);
  // Unlocked, a later decline is remembered afresh, not the old one.
  keys_->locked = true;
  keys_->accept_unlock = false;
  expect_locked(KeyringPrompt::UnlessDeclined, 4, "the first check after a new lock");
}

// The dashboard asks every two seconds while the keyring stays locked: the warning is written when
// what the keyring says changes (locked, then declined, then locked again after a key was read),
// not at every request.
TEST_F(SessionStore, TheLockedKeyringWarningIsWrittenOncePerChange) {
  ASSERT_TRUE(save_token("tok-sealed", kIssuer));
  keys_->locked = true;
  struct Step {
    KeyringPrompt prompt;
    bool locked;
    int warnings;  // after the step
  };
  const Step steps[] = {
      {KeyringPrompt::DontAsk, true, 1},       {KeyringPrompt::DontAsk, true, 1},
      {KeyringPrompt::DontAsk, true, 1},       {KeyringPrompt::Ask, true, 2},
      {KeyringPrompt::UnlessDeclined, true, 2}, {KeyringPrompt::DontAsk, true, 3},
      {KeyringPrompt::DontAsk, true, 3},       {KeyringPrompt::DontAsk, false, 3},
      {KeyringPrompt::DontAsk, true, 4},       {KeyringPrompt::DontAsk, true, 4},
  };
  int i = 0;
  for (const auto& step : steps) {
    keys_->locked = step.locked;
    EXPECT_EQ(token_for_request(step.prompt, kIssuer).has_value(), !step.locked) << i;
    EXPECT_EQ(log_count("keyring that stays locked"), step.warnings) << i++;
  }
}

// A request says when it starts waiting for the keyring's unlock (the dashboard tells the user
// meanwhile): only when it does wait, for a prompt of its own or one already open.
TEST_F(SessionStore, ARequestSaysWhenItWaitsForTheUnlock) {
  ASSERT_TRUE(save_token("tok-sealed", kIssuer));
  int told = 0;
  auto tell = [&told] { ++told; };
  keys_->locked = true;
  EXPECT_FALSE(token_for_request(KeyringPrompt::DontAsk, kIssuer, tell));
  EXPECT_EQ(told, 0) << "background work never waits";
  EXPECT_FALSE(token_for_request(KeyringPrompt::Ask, kIssuer, tell));
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(token_for_request(KeyringPrompt::UnlessDeclined, kIssuer, tell));
  EXPECT_EQ(told, 1) << "no prompt after the decline";
  keys_->locked = false;
  EXPECT_EQ(token_for_request(KeyringPrompt::Ask, kIssuer, tell), "tok-sealed");
  EXPECT_EQ(told, 1) << "an open keyring needs no wait";
}

// Requests that need the same locked keyring at once each say they wait, and go on with the answer
// of the one prompt the key store shows (it joins them; nothing on this side opens a second).
TEST_F(SessionStore, OneUnlockPromptAtATime) {
  ASSERT_TRUE(save_token("tok-sealed", kIssuer));
  keys_->locked = true;
  keys_->accept_unlock = true;
  // The prompt stays open until the second request has found the keyring locked itself, and a
  // little longer: a second prompt (a fourth lookup) would be opened meanwhile.
  keys_->during_prompt = [this] {
    auto lookups = [this] {
      std::lock_guard lk(keys_->mu);
      return keys_->lookups;
    };
    for (int i = 0; i < 2000 && lookups() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 40 && lookups() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::expected<std::string, TokenUnavailable> a, b;
  std::atomic<int> told = 0;
  auto tell = [&told] { ++told; };
  std::thread first([&] { a = token_for_request(KeyringPrompt::Ask, kIssuer, tell); });
  std::thread second([&] { b = token_for_request(KeyringPrompt::Ask, kIssuer, tell); });
  first.join();
  second.join();
  EXPECT_EQ(a, "tok-sealed");
  EXPECT_EQ(b, "tok-sealed");
  EXPECT_EQ(keys_->prompts, 1);
  EXPECT_EQ(told, 2);
}

// A request that waits for the keyring's prompt can find the key gone or another one there: the
// session it read is over, but a sign-in during the wait stored a new one (under a new key, or in
// a private file while the keyring was locked), and that one stays and is used.
TEST_F(SessionStore, ASessionSignedInDuringTheKeyringsPromptSurvivesIt) {
  struct Case {
    const char* name;
    std::function<void(MemoryKeyStore&)> meanwhile;  // the keyring's change, before the new sign-in
  };
  const Case cases[] = {
      {"the key is gone (new session in a private file)", [](MemoryKeyStore& k) { k.stored.reset(); }},
      {"another key (new session sealed with it)",
       [](MemoryKeyStore& k) {
         k.stored = std::string(32, '\x07');
         k.locked = false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delete_session();
    keys_->locked = false;
    keys_->stored.reset();
    ASSERT_TRUE(save_token("tok-old", kIssuer));
    ASSERT_TRUE(save_email("old@example.com"));
    keys_->locked = true;
    keys_->accept_unlock = true;
    keys_->during_prompt = [&] {
      {
        std::lock_guard lk(keys_->mu);
        c.meanwhile(*keys_);
      }
      ASSERT_TRUE(save_token("tok-new", kIssuer));
      ASSERT_TRUE(save_email("new@example.com"));
    };
    EXPECT_EQ(token_for_request(KeyringPrompt::Ask, kIssuer), "tok-new");
    keys_->during_prompt = nullptr;
    EXPECT_EQ(load_token(), "tok-new");
    EXPECT_EQ(load_email(), "new@example.com");
    EXPECT_EQ(log_count("but the token file has changed since (a sign-in or a sign-out): it is left as it is"),
              &c - cases + 1);
  }
  // Without a sign-in meanwhile, the session that cannot open ends.
  keys_->locked = true;
  keys_->during_prompt = [this] {
    std::lock_guard lk(keys_->mu);
    keys_->stored.reset();
  };
  EXPECT_EQ(token_for_request(KeyringPrompt::Ask, kIssuer).error(), TokenUnavailable::Unopenable);
  EXPECT_FALSE(fs::exists(session_token_path()));
  EXPECT_FALSE(load_email());
}

TEST_F(SessionStore, WithoutSecretServiceStoresAPrivateFileAndWarnsOnce) {
  keys_->available = false;
  ASSERT_TRUE(save_token("t1", kIssuer));
  ASSERT_TRUE(save_token("t2", kIssuer));
  EXPECT_TRUE(read_text(session_token_path()).starts_with("t2\n")) << "the token itself, then its server";
  EXPECT_EQ(mode_of(session_token_path()), 0600u);
  EXPECT_EQ(load_token(), "t2");
  EXPECT_EQ(log_count("access control only, not encrypted: no Secret Service answered"), 1);
}

// A locked keyring at sign-in is not asked to unlock (the save may run where nothing may wait):
// the token is a private file, and the log says why. Once the keyring is open, the next use seals it.
TEST_F(SessionStore, ALockedKeyringAtSaveKeepsThePrivateFileWithoutAPromptUntilItOpens) {
  keys_->locked = true;
  ASSERT_TRUE(save_token("t1", kIssuer));
  const std::string kept = read_text(session_token_path());
  EXPECT_NE(kept.find("t1"), std::string::npos);
  EXPECT_FALSE(kept.starts_with("vxl-sealed-1:"));
  EXPECT_EQ(mode_of(session_token_path()), 0600u);
  EXPECT_TRUE(has_stored_token());
  EXPECT_EQ(token_for_request(KeyringPrompt::Ask, kIssuer), "t1");
  EXPECT_EQ(read_text(session_token_path()), kept);
  EXPECT_EQ(keys_->prompts, 0);
  EXPECT_EQ(log_count("not encrypted: the default keyring is locked"), 1);

  keys_->locked = false;
  EXPECT_EQ(load_token(), "t1");
  EXPECT_TRUE(read_text(session_token_path()).starts_with("vxl-sealed-1:"));
  EXPECT_EQ(session_issuer(), kIssuer) << "sealing keeps the server the token is for";
  EXPECT_EQ(load_token(), "t1");
  EXPECT_EQ(keys_->prompts, 0);
}

// The token file names the server that issued the token, and only that server gets it (its origin
// with trailing "/" is the same server); the session is kept meanwhile. A file whose server cannot
// be read can go nowhere, and the session ends.
TEST_F(SessionStore, TheTokenGoesOnlyToTheServerItsFileNames) {
  for (const bool sealed : {true, false}) {
    SCOPED_TRACE(sealed ? "sealed" : "a private file");
    keys_->available = sealed;
    ASSERT_TRUE(save_token("tok", kIssuer));
    const struct {
      std::string server_url;
      bool usable;
    } cases[] = {{kIssuer, true},
                 {std::string(kIssuer) + "//", true},
                 {"https://other.test", false},
                 {std::string(kIssuer) + ":443", false},
                 {"", true}};  // no server: nothing is sent anywhere (the requests say so)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.server_url);
      EXPECT_EQ(has_session_for(c.server_url), c.usable);
      const auto got = token_for_request(KeyringPrompt::Ask, c.server_url);
      if (c.usable) EXPECT_EQ(got, "tok");
      else EXPECT_EQ(got.error(), TokenUnavailable::OtherServer);
    }
    EXPECT_EQ(session_issuer(), kIssuer);
    EXPECT_TRUE(has_stored_token());
    EXPECT_EQ(load_token(), "tok");
  }
  for (const char* damaged : {"", "\x1b[2J"}) {
    write_text(session_token_path(), std::string("tok\nvxl-issuer-1:") + damaged);
    EXPECT_FALSE(has_stored_token());
    EXPECT_FALSE(has_session_for(kIssuer));
    EXPECT_TRUE(fs::exists(session_token_path())) << "a look changes nothing";
    EXPECT_EQ(token_for_request(KeyringPrompt::DontAsk, kIssuer).error(), TokenUnavailable::Unopenable);
    EXPECT_FALSE(fs::exists(session_token_path())) << "a request ends it";
  }
}

TEST_F(SessionStore, SaveFailsWhenTheFolderCannotBeMade) {
  fs::create_directories(data_dir().parent_path());
  write_text(data_dir(), "a file where the folder should be");
  auto r = save_token("t", kIssuer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to save token: ")) << r.error();
  auto e = save_email("e");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("Failed to save email: ")) << e.error();
}

TEST_F(SessionStore, DeleteRemovesBothFilesAndLogsOnlyForTheToken) {
  delete_session();  // nothing there: nothing happens
  EXPECT_EQ(log_count("Session token deleted"), 0);

  write_text(session_email_path(), "me@example.com");
  delete_session();
  EXPECT_FALSE(fs::exists(session_email_path()));
  EXPECT_EQ(log_count("Session token deleted"), 0);

  ASSERT_TRUE(save_token("t", kIssuer));
  ASSERT_TRUE(save_email("me@example.com"));
  delete_session();
  EXPECT_FALSE(fs::exists(session_token_path()));
  EXPECT_FALSE(fs::exists(session_email_path()));
  EXPECT_EQ(log_count("Session token deleted from \"" + session_token_path().string() + "\""), 1);
  EXPECT_FALSE(load_token());
}

// Copies of the token and e-mail left by writes killed half-way (other processes, older hidden
// names too) do not outlive the sign-out.
TEST_F(SessionStore, SignOutRemovesLeftoverCopiesOfTheSessionFiles) {
  const std::string other = std::to_string(voxlane::testing::ended_pid());
  const fs::path dir = session_token_path().parent_path();
  const std::vector<std::string> copies = {"session_token.tmp-" + other + "-42", "..session_token.tmp-" + other + "-7",
                                           "session_email.tmp-" + other + "-9", "..session_email.tmp-" + other + "-1"};
  for (const auto& n : copies) write_text(dir / n, "copy");
  write_text(dir / "config.toml", "[api]\n");
  delete_session();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
}
