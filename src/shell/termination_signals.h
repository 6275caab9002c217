#pragma once
// The termination signals as events of the main loop: SIGTERM, SIGINT and SIGHUP through GLib,
// and SIGQUIT, which GLib does not watch, passed on as SIGTERM.
#include <functional>

namespace voxlane::shell {

// From now on `handler` runs on the default main context's loop at each SIGTERM, SIGINT, SIGHUP or
// SIGQUIT, in place of the signal's default ending. Call once, on the thread that runs the loop.
void handle_termination_signals(std::function<void()> handler);

}  // namespace voxlane::shell
