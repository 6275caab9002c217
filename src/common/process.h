#pragma once
// Starting another program without a shell and without waiting for it.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace voxlane::process {

struct DetachedOptions {
  // A session of its own (setsid), so it outlives this process and its terminal; its standard
  // input is /dev/null.
  bool own_session = false;
  // Started through a short-lived intermediate process, so that it is never this process's child
  // (a program that waits for another one while that runs, as xdg-open may for the browser).
  bool orphaned = false;
};

// Takes note of this process's environment as the user started it. Called first in main(), before
// the program sets variables for itself and the web processes it starts (how they render, the
// voice model runtime's telemetry): the programs it starts for the user do not get those.
void keep_user_environment();

// The environment of a program started for the user ("NAME=value" entries): this process's, with
// every variable added or changed since keep_user_environment() as the user had it (left out when
// the user had none); one removed since stays removed. This process's environment as it is when
// keep_user_environment() was never called.
std::vector<std::string> user_environment();

// Starts `argv` (argv[0] looked up on $PATH unless it holds a '/') with the user's environment
// (user_environment) and returns its pid. Its standard output and error are /dev/null: what it
// prints is not this program's output. A thread of its own ("child-reaper") waits for it, so it
// never stays behind as a zombie; an orphaned one is waited for by whoever adopts it. The error is
// the system's text.
std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv, DetachedOptions options = {});

// Starts `argv` as spawn_detached does with `orphaned`, through a short-lived /bin/sh that takes
// argv as its arguments (never as text to interpret) and reports the program's exit status back:
// the status when the program ended within `limit`, nullopt when it still runs then (an opener that
// waits for the browser it started). A program that is not found or cannot be run ends with 127 or
// 126, as the shell reports it. The error is the system's text of a start that failed.
std::expected<std::optional<int>, std::string> start_watched(const std::vector<std::string>& argv,
                                                             std::chrono::milliseconds limit);

// What an exit status of start_watched's program says, for a message: "was not found" (127),
// "could not be run" (126), or "ended with exit status N".
std::string exit_status_text(int status);

// Replaces this process's image with `path`, given `argv` and the user's environment
// (user_environment). Returns only when that failed, with the system's text.
std::string exec_with_user_environment(const std::string& path, const std::vector<std::string>& argv);

}  // namespace voxlane::process
