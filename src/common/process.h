#pragma once
// Starting another program without a shell and without waiting for it.
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace voxlane::process {

struct DetachedOptions {
  // A session of its own (setsid), so it outlives this process and its terminal; its standard
  // input is /dev/null.
  bool own_session = false;
};

// Starts `argv` (argv[0] looked up on $PATH unless it holds a '/') with this process's
// environment and returns its pid. A thread of its own ("child-reaper") waits for it, so it never
// stays behind as a zombie. The error is the system's text.
std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv, DetachedOptions options = {});

}  // namespace voxlane::process
