// Requests behind a hostile proxy: one that accepts a CONNECT tunnel and then drops it, and one
// that must never see requests to this machine.
#include <cstdlib>

#include "server/account.h"
#include "server/dictionary_store.h"
#include "server/dictionary_sync.h"
#include "server/http.h"
#include "server/stt.h"
#include "server_it.h"
#include "test_server/proxy.h"

using namespace voxlane;
using namespace voxlane::server;

namespace {

// Sets the proxy variables libcurl reads for the life of the object.
struct ProxyEnv {
  explicit ProxyEnv(const std::string& url) {
    for (const char* name : kNames) ::setenv(name, url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~ProxyEnv() {
    for (const char* name : kNames) ::unsetenv(name);
  }
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY"};
};

class BehindAProxy : public voxlane::server::testing::ServerIt {
 protected:
  testserver::DroppingProxy proxy;
};

}  // namespace

// The proxy's "200 Connection established" is not the server's answer: a tunnel that breaks is a
// network failure for every request, never a 200 with a broken body.
TEST_F(BehindAProxy, ADroppedTunnelIsANetworkFailureNotAnAnswer) {
  configure("https://voxlane.invalid");
  sign_in("tok-1", "ann@example.com", "https://voxlane.invalid");
  ProxyEnv env(proxy.url());

  HttpRequest r;
  r.url = "https://voxlane.invalid/session";
  auto res = send(r);
  ASSERT_FALSE(res) << "status " << res->status;
  EXPECT_EQ(res.error().kind, HttpError::Kind::Send);

  // The edit is not counted as confirmed: the next pull must not replace it.
  ASSERT_EQ(add_dictionary_entry("Kept", "manual"), true);
  push_dictionary();
  EXPECT_EQ(log_count("warning|voxlane_lib::dictionary|Dictionary sync: push request failed: "), 1);
  EXPECT_EQ(replace_dictionary_from_server({}), Replacement::LocalEditsPending);
  EXPECT_EQ(load_dictionary().entries.size(), 1u);

  EXPECT_EQ(transcribe(std::string("OggS\0audio", 10), 1.0).error(), "err:error.network");

  voxlane::server::testing::FakeApp app;
  EXPECT_EQ(cmd_delete_account(app).error(), "err:error.network");
  EXPECT_TRUE(load_token());  // nothing was deleted locally

  for (const auto& line : proxy.request_lines()) EXPECT_TRUE(line.starts_with("CONNECT voxlane.invalid:443 ")) << line;
  EXPECT_GE(proxy.request_lines().size(), 4u);
}

// Requests to this machine go straight there; a configured proxy never sees them (nor the token).
TEST_F(BehindAProxy, LoopbackHostsAreNeverReachedThroughAProxy) {
  ProxyEnv env(proxy.url());
  for (const bool shared : {true, false}) {
    HttpRequest r;
    r.url = server.url() + "/usage";
    r.headers = {{"Authorization", "Bearer tok-secret"}};
    r.shared_client = shared;
    auto res = send(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 401);
  }
  EXPECT_EQ(server.requests("GET", "/usage").size(), 2u);
  EXPECT_TRUE(proxy.request_lines().empty());
}
