#pragma once

namespace voxlane::server {

// Sends the stored list to the server (PUT /dictionary). One push runs at a time; a push asked for
// while one runs is sent once that one ends, so the server gets the latest list.
void push_dictionary();

// Fetches the server's list (GET /dictionary) and makes it the local list, unless the local file
// holds edits the server has not confirmed yet (then those are pushed instead). A 401 ends the
// local session. Everything is logged, nothing returned.
void pull_dictionary();

// Starts push_dictionary on a thread of its own that nobody waits for.
void start_background_push();
// Blocks until every background push has ended (tests, shutdown).
void wait_for_background_pushes();

}  // namespace voxlane::server
