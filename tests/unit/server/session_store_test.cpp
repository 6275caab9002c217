#include <sys/stat.h>
#include <unistd.h>

#include "server/session_store.h"
#include "server_fixture.h"
#include "support/child.h"

namespace fs = std::filesystem;
using namespace voxlane::server;
using voxlane::server::testing::ServerTest;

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

  ASSERT_TRUE(save_token("secret-token"));
  const std::string on_disk = read_text(session_token_path());
  EXPECT_TRUE(on_disk.starts_with("vxl-sealed-1:"));
  EXPECT_EQ(on_disk.find("secret-token"), std::string::npos);
  EXPECT_EQ(mode_of(session_token_path()), 0600u);
  EXPECT_EQ(load_token(), "secret-token");
  EXPECT_EQ(log_count("info|voxlane_lib::session|Session token saved to \"" + session_token_path().string() + "\""), 1);

  // The key is gone (another keyring, another user): the token no longer opens.
  keys_->stored = std::string(32, '\x01');
  EXPECT_FALSE(load_token());
}

TEST_F(SessionStore, WithoutSecretServiceStoresAPrivateFileAndWarnsOnce) {
  keys_->available = false;
  ASSERT_TRUE(save_token("t1"));
  ASSERT_TRUE(save_token("t2"));
  EXPECT_EQ(read_text(session_token_path()), "t2");
  EXPECT_EQ(mode_of(session_token_path()), 0600u);
  EXPECT_EQ(load_token(), "t2");
  EXPECT_EQ(log_count("access control only"), 1);
}

TEST_F(SessionStore, SaveFailsWhenTheFolderCannotBeMade) {
  fs::create_directories(data_dir().parent_path());
  write_text(data_dir(), "a file where the folder should be");
  auto r = save_token("t");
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

  ASSERT_TRUE(save_token("t"));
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
