#include <unistd.h>

#include <functional>

#include "server/dictionary_store.h"
#include "server/dictionary_sync.h"
#include "server_it.h"

using namespace voxlane;
using namespace voxlane::server;
using testserver::Reply;
using J = nlohmann::json;
using DictionarySync = voxlane::server::testing::ServerIt;

namespace fs = std::filesystem;

namespace {
// The contents of the dictionary files kept aside as broken.
std::vector<std::string> kept_aside() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dictionary_path().parent_path()))
    if (e.path().filename().string().starts_with(dictionary_path().filename().string() + ".broken-"))
      out.push_back(voxlane::testing::read_text(e.path()));
  return out;
}
// Edits as the dashboard's commands make them: the push starts when the list changed.
void add_term(std::string_view term) {
  if (auto added = add_dictionary_entry(term, "manual"); added && *added) start_background_push();
}
void remove_term(std::string_view term) {
  if (remove_dictionary_entry(term)) start_background_push();
}
void toggle_term(std::string_view term) {
  if (toggle_dictionary_entry(term)) start_background_push();
}
}  // namespace

TEST_F(DictionarySync, PushSendsTheListByteForByteOnThePerCallClient) {
  configure();
  sign_in();
  add_term("Alpha");
  wait_for_background_pushes();
  remove_term("alpha");
  wait_for_background_pushes();
  auto puts = server.requests("PUT", "/dictionary");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, R"({"entries":[{"enabled":true,"source":"manual","term":"Alpha"}]})");
  EXPECT_EQ(puts[1].body, R"({"entries":[]})");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(puts[0].header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(puts[0].header("User-Agent"));
  EXPECT_EQ(log_count("info|voxlane_lib::dictionary|Dictionary sync: pushed 1 entries to server"), 1);
}

TEST_F(DictionarySync, EditsDuringARunningPushAreSentWhenItEnds) {
  configure();
  sign_in();
  Reply held = Reply::json(200, {{"ok", true}});
  held.hold = true;
  held.times = 1;
  server.script("PUT", "/dictionary", held);
  add_term("one");
  // Wait until the first push is in flight, edit three more times, then let it be answered.
  for (int i = 0; i < 2000 && server.requests("PUT", "/dictionary").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.requests("PUT", "/dictionary").size(), 1u);
  add_term("two");
  add_term("three");
  toggle_term("one");
  server.release_held();
  wait_for_background_pushes();
  // The first push carries the first edit; the next one, sent after it ends, all three later edits.
  // How many more follow depends on when the edits' own push threads ran: each sends the same list.
  auto puts = server.requests("PUT", "/dictionary");
  ASSERT_GE(puts.size(), 2u);
  EXPECT_LE(puts.size(), 4u);
  EXPECT_EQ(J::parse(puts[0].body)["entries"].size(), 1u);
  const J sent = J::parse(puts[1].body);
  EXPECT_EQ(sent["entries"].size(), 3u);
  EXPECT_EQ(sent["entries"][0]["enabled"], false);
  for (std::size_t i = 2; i < puts.size(); ++i) EXPECT_EQ(puts[i].body, puts[1].body);
  EXPECT_EQ(server.dictionary("tok-1")["entries"], sent["entries"]);
}

TEST_F(DictionarySync, PullReplacesTheLocalListFromWellFormedItems) {
  configure();
  sign_in();
  save_dictionary({{{"local", true, "manual"}}});
  server.set_dictionary("tok-1", J::parse(R"({"entries":[
      {"term":"Only"}, {"enabled":true}, {"term":5}, "text",
      {"term":" Spaced ","enabled":false,"source":"web"}, {"term":"Str","enabled":"no","source":3},
      {"term":"Only"}], "updated_at":"2026-01-01"})"));
  pull_dictionary();
  const Dictionary want{
      {{"Only", true, "synced"}, {" Spaced ", false, "web"}, {"Str", true, "synced"}, {"Only", true, "synced"}}};
  EXPECT_EQ(load_dictionary(), want);
  EXPECT_EQ(log_count("Dictionary sync: pulled 4 entries from server"), 1);
}

TEST_F(DictionarySync, EmptyServerListSeedsOrEmptiesByUpdatedAt) {
  configure();
  sign_in();
  const Dictionary local{{{"keep", true, "manual"}}};
  save_dictionary(local);
  server.set_dictionary("tok-1", J::parse(R"({"entries":[]})"));
  pull_dictionary();
  EXPECT_EQ(load_dictionary(), local);
  auto puts = server.requests("PUT", "/dictionary");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"entries":[{"enabled":true,"source":"manual","term":"keep"}]})");

  server.set_dictionary("tok-1", J::parse(R"({"entries":[],"updated_at":"2026-02-02T00:00:00Z"})"));
  pull_dictionary();
  EXPECT_TRUE(load_dictionary().entries.empty());
}

// An unreadable local file is not the user's list: it never seeds the server, and a pull that
// brings entries keeps the file aside before writing them.
TEST_F(DictionarySync, AnUnreadableLocalFileIsNeitherPushedNorLost) {
  configure();
  sign_in();
  const std::string broken = "[[entries]]\nterm = 5\n";
  write_text(dictionary_path(), broken);
  server.set_dictionary("tok-1", J::parse(R"({"entries":[{"term":"remote"}],"updated_at":"2026-01-01"})"));
  push_dictionary();
  EXPECT_TRUE(server.requests("PUT", "/dictionary").empty());
  pull_dictionary();
  EXPECT_EQ(load_dictionary(), (Dictionary{{{"remote", true, "synced"}}}));
  EXPECT_EQ(kept_aside(), std::vector<std::string>{broken});
}

// A new account (the server's list empty, never written) whose local file broke: the file cannot
// seed the server, so the empty list takes its place, the file kept aside, and edits go on.
TEST_F(DictionarySync, ANewAccountStartsFromItsEmptyListWhenTheLocalFileIsBroken) {
  configure();
  sign_in();
  const std::string broken = "[[entries]]\nterm = \"Alpha\nenabled = true\nsource = \"manual\"\n";
  write_text(dictionary_path(), broken);
  pull_dictionary();  // the loopback server's fresh account: {"entries": []}, no "updated_at"
  EXPECT_TRUE(server.requests("PUT", "/dictionary").empty());
  EXPECT_EQ(kept_aside(), std::vector<std::string>{broken});
  EXPECT_EQ(log_count("Dictionary sync: server empty and the local dictionary broken, starting from the empty list"),
            1);
  add_term("Loki");
  wait_for_background_pushes();
  EXPECT_EQ(load_dictionary(), (Dictionary{{{"Loki", true, "manual"}}}));
  ASSERT_EQ(server.requests("PUT", "/dictionary").size(), 1u);
  EXPECT_EQ(server.dictionary("tok-1")["entries"], J::parse(R"([{"enabled":true,"source":"manual","term":"Loki"}])"));
}

// While a session is stored, the account's e-mail names its dictionary. When that file cannot be
// read, the account's dictionary is unknown: the account-less file is not it. Nothing is edited,
// pushed or pulled into either file, and the server's list stays whole.
TEST_F(DictionarySync, ASessionWhoseEmailCannotBeReadLeavesEveryDictionaryAlone) {
  const fs::path email = session_email_path();
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  std::vector<Case> cases = {
      {"missing", [&] { fs::remove(email); }},
      {"a folder",
       [&] {
         fs::remove(email);
         fs::create_directory(email);
       }},
      {"a link that loops",
       [&] {
         fs::remove(email);
         fs::create_symlink(email.filename(), email);
       }},
  };
  if (::geteuid() != 0)  // file modes bind everyone but root
    cases.push_back({"unreadable", [&] { fs::permissions(email, fs::perms::none); }});
  const J three = J::parse(R"([{"term":"Alpha"},{"term":"Beta"},{"term":"Gamma"}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    server.clear_requests();
    log::clear_captured();
    configure();
    sign_in();
    server.set_dictionary("tok-1", {{"entries", three}, {"updated_at", "2026-01-01"}});
    pull_dictionary();
    const fs::path own = dictionary_path();
    const std::string stored = read_text(own);
    ASSERT_EQ(load_dictionary().entries.size(), 3u);

    c.fault();
    const std::string refused = "err:error.dictionary_unreadable|" + email.string() + ": ";
    const auto added = add_dictionary_entry("Loki", "manual");
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with(refused)) << added.error();
    const auto removed = remove_dictionary_entry("Alpha");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with(refused)) << removed.error();
    EXPECT_FALSE(save_dictionary({{{"Loki", true, "manual"}}}));
    EXPECT_TRUE(load_dictionary().entries.empty());
    push_dictionary();
    pull_dictionary();
    server.set_dictionary("tok-1", J::parse(R"({"entries":[]})"));  // nor does a seeding pull push
    pull_dictionary();

    EXPECT_TRUE(server.requests("PUT", "/dictionary").empty());
    EXPECT_FALSE(fs::exists(data_dir() / "dictionary.toml"));
    EXPECT_EQ(read_text(own), stored);
    EXPECT_EQ(log_count("warning|voxlane_lib::dictionary|The signed-in account's dictionary is unknown, so nothing "
                        "is read, changed or pushed: " +
                        email.string() + ": the signed-in account's e-mail cannot be read ("),
              1);
  }
}

// The user's list is on the server and in the file, with one edit the server has not confirmed;
// then the file breaks (one unclosed string). An edit now changes nothing, and no push sends a list
// made from the broken file. The next pull brings the server's list back (the file kept aside,
// since its edit cannot be read any more), and edits go on from the whole list.
TEST_F(DictionarySync, AnEditWhileTheFileIsUnreadableNeverShortensTheServersList) {
  configure();
  sign_in();
  server.set_dictionary("tok-1", J::parse(R"({"entries":[{"term":"Alpha"},{"term":"Beta"},{"term":"Gamma"}],
                                              "updated_at":"2026-01-01"})"));
  pull_dictionary();
  ASSERT_EQ(load_dictionary().entries.size(), 3u);
  Reply down = Reply::json(503, {{"message", "down"}});
  down.times = 1;
  server.script("PUT", "/dictionary", down);
  add_term("Delta");
  wait_for_background_pushes();
  ASSERT_EQ(server.requests("PUT", "/dictionary").size(), 1u);
  write_text(dictionary_path(), "[[entries]]\nterm = \"Alpha\nenabled = true\nsource = \"synced\"\n");

  (void)add_dictionary_entry("Grafana", "manual");
  push_dictionary();
  EXPECT_EQ(server.requests("PUT", "/dictionary").size(), 1u);  // only the failed one before the break
  EXPECT_EQ(server.dictionary("tok-1")["entries"].size(), 3u);

  pull_dictionary();
  EXPECT_EQ(load_dictionary().entries.size(), 3u);
  EXPECT_EQ(log_count("warning|voxlane_lib::dictionary|Kept the unreadable dictionary file as "), 1);
  add_term("Grafana");
  wait_for_background_pushes();
  const auto puts = server.requests("PUT", "/dictionary");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(J::parse(puts[1].body)["entries"].size(), 4u);
  EXPECT_EQ(server.dictionary("tok-1")["entries"][3]["term"], "Grafana");
}

TEST_F(DictionarySync, PullLeavesTheListOnBadAnswers) {
  configure();
  sign_in();
  const Dictionary local{{{"keep", true, "manual"}}};
  save_dictionary(local);
  struct Case {
    const char* name;
    Reply reply;
    const char* log;
  };
  const Case cases[] = {
      {"500", Reply::json(500, {{"message", "x"}}),
       "warning|voxlane_lib::dictionary|Dictionary sync: pull failed with status 500 Internal Server Error"},
      {"malformed JSON", Reply::text(200, "{\"entries\": ["), "Dictionary sync: failed to parse response: "},
      {"entries not a list", Reply::json(200, {{"entries", {{"term", "x"}}}}), nullptr},
      {"not an object", Reply::json(200, J::array({1, 2})), nullptr},
  };
  for (const auto& c : cases) {
    server.clear_scripts();
    server.script("GET", "/dictionary", c.reply);
    log::clear_captured();
    pull_dictionary();
    EXPECT_EQ(load_dictionary(), local) << c.name;
    if (c.log) {
      EXPECT_EQ(log_count(c.log), 1) << c.name;
    }
  }
  EXPECT_TRUE(load_token());
}

// Two runs over one data folder: an edit whose push failed in the first run is still pushed, not
// dropped, by the first pull of the second.
TEST_F(DictionarySync, PullKeepsEditsTheServerHasNotConfirmedAcrossARestart) {
  configure();
  sign_in();
  server.set_dictionary("tok-1", J::parse(R"({"entries":[{"term":"server"}],"updated_at":"x"})"));
  Reply down = Reply::json(503, {{"message", "down"}});
  down.times = 1;
  server.script("PUT", "/dictionary", down);
  add_term("unsent");
  wait_for_background_pushes();
  EXPECT_EQ(log_count("Dictionary sync: push failed with status 503 Service Unavailable"), 1);

  forget_dictionary_edits_for_tests();  // the restart
  pull_dictionary();                    // must not drop "unsent": it pushes the local list instead
  ASSERT_EQ(load_dictionary().entries.size(), 1u);
  EXPECT_EQ(load_dictionary().entries[0].term, "unsent");
  EXPECT_EQ(server.dictionary("tok-1")["entries"][0]["term"], "unsent");

  // Confirmed now, and a file in step reads so after a restart too (as files of older versions do):
  // the server's list wins.
  forget_dictionary_edits_for_tests();
  server.set_dictionary("tok-1", J::parse(R"({"entries":[{"term":"from elsewhere"}],"updated_at":"y"})"));
  pull_dictionary();
  EXPECT_EQ(load_dictionary().entries[0].term, "from elsewhere");
  for (const auto& e : std::filesystem::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().string().ends_with(".unconfirmed")) << e.path();
}

TEST_F(DictionarySync, Answer401OnEitherDirectionEndsTheSession) {
  for (const char* method : {"PUT", "GET"}) {
    configure();
    sign_in();
    server.clear_scripts();
    server.script(method, "/dictionary", Reply::json(401, {{"message", "expired"}}));
    if (std::string(method) == "PUT") {
      push_dictionary();
      EXPECT_EQ(log_count("Dictionary sync: 401 on push, clearing local token"), 1);
    } else {
      pull_dictionary();
      EXPECT_EQ(log_count("Dictionary sync: 401 from server, clearing local token"), 1);
    }
    EXPECT_TRUE(signed_out()) << method;
  }
}

TEST_F(DictionarySync, WithoutATokenNothingIsSent) {
  configure();
  save_dictionary({{{"a", true, "manual"}}});
  push_dictionary();
  pull_dictionary();
  add_term("b");
  wait_for_background_pushes();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DictionarySync, EmptyServerUrlFailsAsASendFailure) {
  configure(std::string(""));
  sign_in();
  pull_dictionary();
  push_dictionary();
  EXPECT_EQ(log_count("Dictionary sync: pull request failed: "), 1);
  EXPECT_EQ(log_count("Dictionary sync: push request failed: "), 1);
}
