#pragma once
// The page commands: every command the pages may call, registered area by area into one table
// of the shell (settings, onboarding, microphone and keys, windows, logs, account, dictionary,
// updates).
#include <memory>

#include "core/commands/deps.h"
#include "shell/shell.h"

namespace voxlane::core {

class CommandWorkers;

// The table of every page command over `deps`. The threads the commands start (microphone test,
// test clip, key trials) belong to `workers` (made here when none is given; tests pass their own
// to wait for them); the table keeps it alive.
shell::CommandTable build_command_table(const CommandDeps& deps, std::shared_ptr<CommandWorkers> workers = nullptr);

// Runs an asynchronous command's task on the executor (the shell's runner of those commands).
shell::AsyncRunner executor_runner(std::shared_ptr<Executor> executor);

}  // namespace voxlane::core
