/*
 * Turns the text of a page's message into an answer. The message is parsed into a call, the call's
 * name is looked up among the built-in operations and the page commands, the window's permission
 * is checked, and only then does a handler or command run. Failures along the way become error
 * texts passed to the same reply. The command table is an immutable snapshot behind a mutex, so it
 * can be replaced while earlier calls still use the old one.
 */
#include "shell/router.h"

#include <algorithm>
#include <optional>

#include "common/json.h"

namespace voxlane::shell {

namespace {

bool is_builtin(std::string_view name) { return std::find(op::kAll.begin(), op::kAll.end(), name) != op::kAll.end(); }

std::unexpected<std::string> refuse(std::string_view name, std::string_view why) {
  return std::unexpected("Command " + std::string(name) + " " + std::string(why));
}

}  // namespace

std::expected<PageCall, std::string> parse_page_message(std::string_view label, bool own_origin,
                                                        std::string_view message) {
  const std::unexpected<std::string> malformed(std::string("Malformed call"));
  // The result is tested before use, and valid JSON that is not an object, such as an array, is
  // refused as well.
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return malformed;
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return malformed;
  PageCall call;
  call.label = std::string(label);
  call.own_origin = own_origin;
  call.name = cmd->get<std::string>();
  // "bytes" wins when a message carries both keys. The command then sees null args and raw_bytes
  // set; the array's elements are not looked at here.
  if (auto bytes = parsed->find("bytes"); bytes != parsed->end()) {
    if (!bytes->is_array()) return malformed;
    call.raw_bytes = true;
    call.args = nullptr;
  } else if (auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
    // Args of another type, such as an array, pass through unchanged, so each reader checks the
    // type itself.
    call.args = std::move(*args);
  }
  return call;
}

std::expected<op::Operation, std::string> read_operation(std::string_view name, const nlohmann::json& args) {
  // Both readers give nullopt for a missing key or a wrong type. The contains test must come
  // first, because indexing a const object needs the key to exist.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  auto at_least_one = [&](const char* key) -> std::optional<double> {
    if (args.is_object() && args.contains(key) && args[key].is_number() && args[key].get<double>() >= 1)
      return args[key].get<double>();
    return std::nullopt;
  };
  if (name == op::kEventListen || name == op::kEventUnlisten) {
    auto event = text("event");
    if (!event) return std::unexpected(std::string("invalid args: event must be text"));
    if (name == op::kEventListen) return op::Listen{std::move(*event)};
    return op::Unlisten{std::move(*event)};
  }
  if (name == op::kSetSize) {
    // A width of 800 with a height of 0.5 is refused as a whole, since both must reach 1.
    auto width = at_least_one("width"), height = at_least_one("height");
    if (!width || !height)
      return std::unexpected(std::string("invalid args: width and height must be positive numbers"));
    return op::SetSize{{*width, *height}};
  }
  if (name == op::kAppVersion) return op::AppVersion{};
  if (name == op::kStartDragging) return op::StartDragging{};
  if (name == op::kToggleMaximize) return op::ToggleMaximize{};
  if (name == op::kCenter) return op::Center{};
  if (name == op::kSetFocus) return op::SetFocus{};
  return refuse(name, "not found");
}

// Used for synchronous and asynchronous commands alike, so a throwing body still yields a result
// for the reply.
CommandResult run_command(const Command& command, const nlohmann::json& args, const CallContext& ctx) {
  try {
    return command.run(args, ctx);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("command failed"));
  }
}

Router::Router(PermissionCheck allows, BuiltinHandler builtin)
    : allows_(std::move(allows)), builtin_(std::move(builtin)) {}

void Router::set_commands(CommandTable table, AsyncRunner runner) {
  auto next = std::make_shared<const Commands>(Commands{std::move(table), std::move(runner)});
  std::lock_guard lk(mu_);
  commands_ = std::move(next);
}

// Hands out a shared copy of the pointer, so callers read the table without holding the lock.
std::shared_ptr<const Router::Commands> Router::commands() {
  std::lock_guard lk(mu_);
  return commands_;
}

void Router::route_message(std::string_view label, bool own_origin, std::string_view message, Reply reply) {
  auto call = parse_page_message(label, own_origin, message);
  if (!call) return reply(std::unexpected(call.error()));
  route(std::move(*call), std::move(reply));
}

void Router::route(PageCall call, Reply reply) {
  // Held to the end of the call: the iterator and the command reference below point into this
  // snapshot, even if set_commands swaps in another.
  const auto cmds = commands();
  const bool builtin = is_builtin(call.name);
  const auto found = cmds->table.find(call.name);
  // An unknown name is answered before permissions are consulted. A built-in name takes precedence
  // over a table command of the same name.
  if (!builtin && found == cmds->table.end()) return reply(refuse(call.name, "not found"));
  // Without a permission check every call is refused, and a page of another origin is refused
  // without asking it.
  if (!call.own_origin || !allows_ || !allows_(call.label, call.name))
    return reply(refuse(call.name, "not allowed by ACL"));
  if (builtin) {
    if (!builtin_) return reply(refuse(call.name, "not found"));
    // Raw bytes count as no arguments: operations that need none still run, while the others fail
    // with their "invalid args" text.
    auto operation = read_operation(call.name, call.raw_bytes ? nlohmann::json::object() : call.args);
    if (!operation) return reply(std::unexpected(operation.error()));
    CommandResult result;
    try {
      result = builtin_(call.label, *operation);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    return reply(result);
  }
  const Command& command = found->second;
  CallContext ctx{call.label, call.raw_bytes};
  if (!command.async) return reply(run_command(command, call.args, ctx));

  // The task keeps the table alive for as long as it runs.
  auto task = [cmds, &command, args = std::move(call.args), ctx, reply]() { reply(run_command(command, args, ctx)); };
  // The task holds its own copy of reply, so this one is still usable here. A runner that returns
  // false must not run the task, or the page would be answered twice.
  if (!cmds->runner || !cmds->runner(std::move(task)))
    reply(refuse(call.name, "could not run: the program is shutting down"));
}

}  // namespace voxlane::shell
