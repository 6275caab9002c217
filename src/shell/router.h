#pragma once
// The route of a page call, without GTK: the bridge's message is read, the calling window's
// permission checked, and the call handed to a built-in operation of the shell or to a page
// command, whose answer goes back through a one-shot reply. The GTK shell only carries strings
// to it; tests drive it directly.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/operations.h"
#include "shell/shell.h"

namespace voxlane::shell {

// The one-shot answer to a page; may be called from any thread.
using Reply = std::function<void(const CommandResult&)>;
// The shell's own operations (operations.h), their arguments read; run on the routing thread.
using BuiltinHandler = std::function<CommandResult(std::string_view label, const op::Operation& operation)>;
using PermissionCheck = std::function<bool(std::string_view label, std::string_view name)>;

struct PageCall {
  std::string label;        // the calling window
  bool own_origin = false;  // the page came from the program's private origin
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  bool raw_bytes = false;  // the page sent bytes in place of an argument object
};

// Reads the bridge's message, {"cmd": name, "args": {...}} or {"cmd": name, "bytes": [...]}
// (absent or null args: an empty object). Anything else is "Malformed call".
std::expected<PageCall, std::string> parse_page_message(std::string_view label, bool own_origin,
                                                        std::string_view message);

// Reads the arguments of the built-in operation `name` (one of op::kAll): "event" is text for
// event.listen and event.unlisten, "width" and "height" are numbers of at least 1 for
// window.set_size, the rest take none. Anything else is refused with its reason
// ("invalid args: ...").
std::expected<op::Operation, std::string> read_operation(std::string_view name, const nlohmann::json& args);

class Router {
 public:
  Router(PermissionCheck allows, BuiltinHandler builtin);

  // The page commands and where their asynchronous ones run; may be given after start-up (until
  // then every command name is unknown).
  void set_commands(CommandTable table, AsyncRunner runner);

  // Answers `reply` exactly once: before returning for built-ins, refusals and synchronous
  // commands, from the runner's thread for asynchronous ones. A built-in whose arguments do not
  // read reaches no handler.
  void route(PageCall call, Reply reply);
  void route_message(std::string_view label, bool own_origin, std::string_view message, Reply reply);

 private:
  struct Commands {
    CommandTable table;
    AsyncRunner runner;
  };
  std::shared_ptr<const Commands> commands();

  PermissionCheck allows_;
  BuiltinHandler builtin_;
  std::mutex mu_;  // guards commands_
  std::shared_ptr<const Commands> commands_ = std::make_shared<Commands>();
};

// Runs one command body, turning an escaping exception into its failure text.
CommandResult run_command(const Command& command, const nlohmann::json& args, const CallContext& ctx);

}  // namespace voxlane::shell
