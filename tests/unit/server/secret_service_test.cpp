// The real Secret Service backend, each case on a private session bus of its own: without any
// Secret Service, and with an unlocked gnome-keyring.
#include <libsecret/secret.h>

#include "private_bus.h"
#include "server/session_store.h"
#include "server_fixture.h"

using namespace voxlane::server;

namespace {

class SecretServiceStore : public voxlane::server::testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    set_token_key_store_for_tests(nullptr);  // the real libsecret backend
  }
  // Forgets libsecret's connection, as a new run of the program starts without one.
  static void restart_reader() { secret_service_disconnect(); }

  // Locks the default collection (nothing can unlock it again here: no prompt can appear).
  static void lock_default_collection() {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    ASSERT_TRUE(svc) << (err ? err->message : "");
    SecretCollection* col =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    ASSERT_TRUE(col) << (err ? err->message : "");
    GList* list = g_list_append(nullptr, col);
    GList* locked = nullptr;
    secret_service_lock_sync(svc, list, nullptr, &locked, &err);
    EXPECT_EQ(g_list_length(locked), 1u) << (err ? err->message : "");
    if (err) g_error_free(err);
    g_list_free_full(locked, g_object_unref);
    g_list_free(list);
    g_object_unref(col);
    g_object_unref(svc);
  }
};

}  // namespace

TEST_F(SecretServiceStore, WithoutAServiceTheTokenIsAPrivateFileWithAWarning) {
  voxlane::server::testing::PrivateBus bus(false);
  EXPECT_FALSE(secret_service_key_store()->key(false));
  EXPECT_FALSE(secret_service_key_store()->key(true));
  ASSERT_TRUE(save_token("tok-real"));
  EXPECT_EQ(read_text(session_token_path()), "tok-real");
  EXPECT_EQ(load_token(), "tok-real");
  EXPECT_EQ(log_count("warning|voxlane_lib::session|No Secret Service answered"), 1);
}

TEST_F(SecretServiceStore, AKeyringSealsTheTokenAcrossRestartsUntilSignOutOrLock) {
  voxlane::server::testing::PrivateBus bus(true);
  ASSERT_TRUE(save_token("tok-sealed"));
  ASSERT_TRUE(save_email("ann@example.com"));
  const std::string sealed = read_text(session_token_path());
  EXPECT_TRUE(sealed.starts_with("vxl-sealed-1:")) << sealed;
  EXPECT_EQ(sealed.find("tok-sealed"), std::string::npos);
  EXPECT_EQ(log_count("No Secret Service answered"), 0);

  restart_reader();
  EXPECT_EQ(load_token(), "tok-sealed");
  const auto key = secret_service_key_store()->key(false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);

  // A second token is sealed with the same key; signing out removes it.
  ASSERT_TRUE(save_token("tok-second"));
  restart_reader();
  EXPECT_EQ(secret_service_key_store()->key(false), key);
  EXPECT_EQ(load_token(), "tok-second");
  delete_session();
  EXPECT_FALSE(load_token());
  EXPECT_FALSE(std::filesystem::exists(session_token_path()));

  // A locked keyring: the sealed token cannot be read (signed out), but its file is kept for when
  // the keyring is unlocked again, and nothing waits for a prompt.
  ASSERT_TRUE(save_token("tok-locked"));
  const std::string kept = read_text(session_token_path());
  lock_default_collection();
  restart_reader();
  EXPECT_FALSE(load_token());
  EXPECT_EQ(read_text(session_token_path()), kept);
}
