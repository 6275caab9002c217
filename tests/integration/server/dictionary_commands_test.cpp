/*
 * Runs the dictionary commands against a test server: edits must show up in the list the page
 * reads, and a manual pull must report a lost session through the event sink.
 */
#include "server/dictionary_commands.h"
#include "server/dictionary_sync.h"
#include "server_it.h"

using namespace voxlane;
using namespace voxlane::server;
using testserver::Reply;
using DictionaryCommands = voxlane::server::testing::ServerIt;

TEST_F(DictionaryCommands, EditThroughThePageForm) {
  configure();
  cmd_add_dictionary_entry("Alpha", std::nullopt);
  cmd_add_dictionary_entry("Beta", "import");
  // The result is the entry's new state: Alpha starts enabled, so one toggle gives false. Terms
  // match whatever their case.
  EXPECT_TRUE(cmd_toggle_dictionary_entry("alpha") == false);
  cmd_remove_dictionary_entry("BETA");
  wait_for_background_pushes();
  // Alpha keeps its first spelling, and its missing source was stored as "manual".
  EXPECT_EQ(cmd_get_dictionary(), R"({"entries":[{"term":"Alpha","enabled":false,"source":"manual"}]})");
}

TEST_F(DictionaryCommands, ManualPullTellsThePagesOnceWhenItLostTheSession) {
  configure();
  RecordingEventSink events;
  cmd_sync_dictionary_pull(events);  // signed out: nothing to lose, nothing said
  EXPECT_TRUE(events.events().empty());

  sign_in();
  server.script("GET", "/dictionary", Reply::json(500, {}));
  cmd_sync_dictionary_pull(events);  // a failure that keeps the session says nothing either
  EXPECT_TRUE(events.events().empty());

  server.clear_scripts();
  server.script("GET", "/dictionary", Reply::json(401, {}));
  cmd_sync_dictionary_pull(events);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].first, "session-expired");
  cmd_sync_dictionary_pull(events);  // no token any more: no request, no event
  EXPECT_EQ(events.events().size(), 1u);
  // The 500 and the 401 make two; the pulls without a token sent none.
  EXPECT_EQ(server.requests("GET", "/dictionary").size(), 2u);
}
