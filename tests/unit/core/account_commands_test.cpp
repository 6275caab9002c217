// The account and dictionary commands against the loopback test server, through the router: the
// asynchronous ones as tasks that each answer their own call.
#include <any>
#include <functional>
#include <future>
#include <memory>

#include "command_fakes.h"
#include "server/dictionary_store.h"
#include "server/dictionary_sync.h"
#include "support/limits.h"
#include "test_server/test_server.h"

namespace voxlane::core::testing {
namespace {

namespace fs = std::filesystem;
using testserver::Reply;

// A key store that refuses both requests, so the tests do not depend on a Secret Service of the
// desktop. `sign_in` expects a token to be saved even so.
class NoKeyStore final : public server::TokenKeyStore {
 public:
  server::KeyAnswer find_key(bool) override { return {server::KeyAnswer::Kind::Locked, {}, "no Secret Service"}; }
  std::expected<std::string, server::SealRefusal> sealing_key() override { return std::unexpected(server::SealRefusal{false, "none here"}); }
};

class AccountCommandsTest : public CommandsTest {
 protected:
  // Points the saved settings at the loopback server before a command runs. A fatal failure here
  // makes gtest skip the test body.
  void SetUp() override {
    CommandsTest::SetUp();
    server::set_token_key_store_for_tests(std::make_shared<NoKeyStore>());
    Config c = Config::defaults();
    c.api.server_url = server_.url();
    paths::ensure_private_dir(config_path().parent_path());
    ASSERT_TRUE(write_config_atomic(config_path(), c.serialize()));
  }
  void TearDown() override {
    // The key store is set through a free function and would outlast this fixture, so it is reset
    // before the base class cleans up.
    server::set_token_key_store_for_tests(nullptr);
    CommandsTest::TearDown();
  }
  // Makes the token known on both sides: the server accepts it, and the client has it on disk
  // together with the server's address. Tests that start signed out call this later or not at all.
  // A failed ASSERT leaves this helper but not the calling test.
  void sign_in() {
    server_.add_token("tok-1", {"ann@example.com", "pro", true, json::object()});
    ASSERT_TRUE(server::save_token("tok-1", server_.url()));
    ASSERT_TRUE(server::save_email("ann@example.com"));
  }

  testserver::TestServer server_;
};

TEST_F(AccountCommandsTest, TwoSessionStatusCallsInFlightAreEachAnswered) {
  sign_in();
  // The first answer is held back, so the second call runs while the first waits.
  auto slow = Reply::json(200, {{"email", "ann@example.com"}, {"role", "user"}, {"logged_in", true}, {"plan", "pro"}});
  slow.stall = std::chrono::milliseconds(200);
  // The held-back reply serves one request, so the other call does not wait for it.
  slow.times = 1;
  server_.script("GET", "/session", slow);
  // `launch::async` forces a thread for each call. With the default policy both could be deferred
  // until `get()` and run one after the other.
  auto first = std::async(std::launch::async, [&] { return call("cmd_get_session_status"); });
  auto second = std::async(std::launch::async, [&] { return call("cmd_get_session_status"); });
  for (auto* f : {&first, &second}) {
    auto status = f->get();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["state"], "authenticated") << status->dump();
  }
  // Two requests show that neither call was answered from the other's reply.
  EXPECT_EQ(server_.requests("GET", "/session").size(), 2u);
  auto session = call("cmd_get_session");
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ((*session)["email"], "ann@example.com");
}

// Goes through three pulls: without a token, with a server failure, and with a 401. The command
// answers null each time, so the difference shows in the requests, the `session-expired` event and
// the token file.
TEST_F(AccountCommandsTest, APullAnsweredUnauthorisedEndsTheSessionAndSaysSoOnce) {
  EXPECT_EQ(call("cmd_sync_dictionary_pull"), CommandResult(json(nullptr)));
  EXPECT_TRUE(server_.requests().empty());  // no token: no request
  sign_in();
  auto down = Reply::json(500, json::object());
  // Limited to one use, so that the 401 scripted below answers the next pull.
  down.times = 1;
  server_.script("GET", "/dictionary", down);
  EXPECT_EQ(call("cmd_sync_dictionary_pull"), CommandResult(json(nullptr)));
  EXPECT_EQ(shell_.count("session-expired"), 0);  // a failure that keeps the session says nothing
  server_.script("GET", "/dictionary", Reply::json(401, json::object()));
  EXPECT_EQ(call("cmd_sync_dictionary_pull"), CommandResult(json(nullptr)));
  EXPECT_EQ(shell_.count("session-expired"), 1);
  EXPECT_FALSE(fs::exists(server::session_token_path()));
  EXPECT_EQ(call("cmd_get_auth_mode"), CommandResult(json{{"mode", "none"}}));
  EXPECT_EQ(call("cmd_get_usage"), CommandResult(std::unexpected(std::string("Not logged in"))));
}

TEST_F(AccountCommandsTest, DictionaryEditsAndSignOut) {
  sign_in();
  EXPECT_EQ(call("cmd_add_dictionary_entry", {{"term", "Voxlane"}}), CommandResult(json(nullptr)));
  // A null source counts as none given: the entry is listed as "manual" below.
  EXPECT_EQ(call("cmd_add_dictionary_entry", {{"term", "Opus"}, {"source", nullptr}}), CommandResult(json(nullptr)));
  // The toggle answers the new state. A new entry starts enabled, so the first toggle gives false.
  EXPECT_EQ(call("cmd_toggle_dictionary_entry", {{"term", "Opus"}}), CommandResult(json(false)));
  EXPECT_EQ(call("cmd_remove_dictionary_entry", {{"term", "Voxlane"}}), CommandResult(json(nullptr)));
  const json list = {{"entries", {{{"term", "Opus"}, {"enabled", false}, {"source", "manual"}}}}};
  EXPECT_EQ(call("cmd_get_dictionary"), CommandResult(list));
  // Every edit that changed the list was pushed; an add of a term already there sends nothing.
  server::wait_for_background_pushes();
  EXPECT_EQ(server_.dictionary("tok-1")["entries"], list["entries"]);
  const auto pushes = server_.requests("PUT", "/dictionary").size();
  // Terms are compared without regard to case, so "opus" is the "Opus" already listed. The answer
  // is null as for a real add, and the count of pushes tells them apart.
  EXPECT_EQ(call("cmd_add_dictionary_entry", {{"term", "opus"}}), CommandResult(json(nullptr)));
  server::wait_for_background_pushes();
  EXPECT_EQ(server_.requests("PUT", "/dictionary").size(), pushes);
  EXPECT_EQ(call("cmd_logout"), CommandResult(json(nullptr)));
  EXPECT_FALSE(fs::exists(server::session_token_path()));
}

// An edit that cannot be made answers why, as a failed settings save does, and sends nothing: no
// list made from a file that could not be read, and no edit reported as done that is not on disk.
TEST_F(AccountCommandsTest, DictionaryEditsThatCannotBeMadeSayWhyAndPushNothing) {
  // Signed in, so that an absent push cannot be put down to a missing token.
  sign_in();
  const std::string stored = "[[entries]]\nterm = \"Alpha\"\nenabled = true\nsource = \"manual\"\n";
  // The quote after Alpha is missing, which makes the file invalid TOML.
  const std::string broken = "[[entries]]\nterm = \"Alpha\nenabled = true\nsource = \"manual\"\n";
  struct Case {
    const char* name;
    std::string text;
    // Returns a guard that keeps the fault in place while it lives. `std::any` lets guards of
    // different types, or none, share this column; it needs a copyable value, hence the
    // `shared_ptr`.
    std::function<std::any()> block;
    std::string error;
  };
  const Case cases[] = {
      {"unclosed string", broken, [] { return std::any(); }, "err:error.dictionary_unreadable|"},
      {"too many open files", stored,
       [] { return std::any(std::make_shared<voxlane::testing::NoFreeDescriptors>()); },
       "err:error.dictionary_unreadable|"},
      {"no space to write", stored, [] { return std::any(std::make_shared<voxlane::testing::NoFileWrites>()); },
       "err:error.dictionary_save_failed|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(server::dictionary_path(), c.text);
    std::vector<CommandResult> answers;
    {
      // The guard ends with this block, before the checks below, which need to open files again.
      const std::any blocked = c.block();
      // Grafana is not in the stored list and Alpha is, so on a readable file each of these three
      // edits would change something and need a save.
      answers.push_back(call("cmd_add_dictionary_entry", {{"term", "Grafana"}}));
      answers.push_back(call("cmd_remove_dictionary_entry", {{"term", "Alpha"}}));
      answers.push_back(call("cmd_toggle_dictionary_entry", {{"term", "Alpha"}}));
    }
    for (const auto& a : answers) {
      ASSERT_FALSE(a.has_value()) << a->dump();
      // Compares the start alone, because the text after the bar is detail that may differ.
      EXPECT_TRUE(a.error().starts_with(c.error)) << a.error();
    }
    server::wait_for_background_pushes();
    EXPECT_TRUE(server_.requests("PUT", "/dictionary").empty());
    // The file must keep its exact text, the broken one too: a failed edit neither repairs nor
    // empties it.
    EXPECT_EQ(read_text(server::dictionary_path()), c.text);
  }
}

}  // namespace
}  // namespace voxlane::core::testing
