#pragma once
// Inside the command table: how an area registers its commands, and the answers they share.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/commands/args.h"
#include "core/commands/deps.h"
#include "core/commands/workers.h"
#include "shell/shell.h"

namespace voxlane::core::commands {

using shell::CommandResult;
using Body = std::function<CommandResult(const Args&)>;

class Registry {
 public:
  Registry(shell::CommandTable& table, const CommandDeps& deps, std::shared_ptr<CommandWorkers> workers)
      : deps(deps), workers(std::move(workers)), table_(table) {}

  // A body that runs on the calling (main) thread.
  void sync(std::string name, Body body) { add(std::move(name), std::move(body), false); }
  // A body that runs as a task on the executor.
  void async(std::string name, Body body) { add(std::move(name), std::move(body), true); }

  const CommandDeps& deps;
  std::shared_ptr<CommandWorkers> workers;

 private:
  void add(std::string name, Body body, bool is_async) {
    if (table_.contains(name)) throw std::logic_error("command registered twice: " + name);
    // The workers live as long as any command of the table.
    table_.emplace(name, shell::Command{[name, body = std::move(body), keep = workers](const nlohmann::json& args,
                                                                                       const shell::CallContext& ctx) {
                                          return body(Args(name, args, ctx));
                                        },
                                        is_async});
  }
  shell::CommandTable& table_;
};

inline CommandResult null_reply() { return nlohmann::json(nullptr); }

// Ends a body with the first failure of a step that answers std::expected.
template <class T>
std::unexpected<std::string> failure(const std::expected<T, std::string>& r) {
  return std::unexpected(r.error());
}

void register_settings(Registry& r);
void register_onboarding(Registry& r);
void register_microphone_and_keys(Registry& r);
void register_windows(Registry& r);
void register_logs(Registry& r);
void register_account(Registry& r);
void register_dictionary(Registry& r);
void register_updates(Registry& r);

}  // namespace voxlane::core::commands
