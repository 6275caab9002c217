// The real Secret Service backend on a session bus where no Secret Service answers (the test
// desktop has none): the key store says so at once, and the token falls back to a private file.
#include "server/session_store.h"
#include "server_fixture.h"

using namespace voxlane::server;
using SecretService = voxlane::server::testing::ServerTest;

TEST_F(SecretService, WithoutAServiceTheTokenIsAPrivateFileWithAWarning) {
  set_token_key_store_for_tests(nullptr);  // the real libsecret backend
  EXPECT_FALSE(secret_service_key_store()->key(false));
  EXPECT_FALSE(secret_service_key_store()->key(true));
  ASSERT_TRUE(save_token("tok-real"));
  EXPECT_EQ(read(session_token_path()), "tok-real");
  EXPECT_EQ(load_token(), "tok-real");
  EXPECT_EQ(log_count("warning|voxlane_lib::session|No Secret Service answered"), 1);
}
