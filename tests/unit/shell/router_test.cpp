/*
 * Checks how a Router turns a raw JSON message from a window into answers. The fixture builds one
 * from a permission check, a built-in handler, a table of four commands and a runner that queues
 * asynchronous work instead of running it. Tests push messages in, mostly through send, and then
 * look at the answers, at builtins_ and at queued_ to see which path a call took. Refusals are
 * compared with their whole text, so a new wording in the router has to be made here too.
 */
#include "shell/router.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <variant>
#include <thread>
#include <vector>

#include "shell/operations.h"

namespace voxlane::shell {
namespace {

using nlohmann::json;

// Declared ahead of the fixture because the built-in callback in its constructor calls it, while
// the definition stands below the class.
std::string describe(const op::Operation& operation);

// A router over a small table: "echo" answers its arguments and whether they were bytes, "boom"
// throws, "later" is asynchronous. Window "w" may use everything but "denied"; "x" only "echo".
class RouterTest : public ::testing::Test {
 protected:
  // The built-in callback and the runner both capture this and write to vectors that are declared,
  // and so constructed, after router_. That works because they are called only once a message is
  // routed, when the whole fixture exists.
  RouterTest()
      : router_(
            [](std::string_view label, std::string_view name) {
              // This check sees commands and built-ins alike: app.version sent from "x" gets the
              // same ACL refusal as boom.
              if (label == "x") return name == "echo";
              return name != "denied";
            },
            [this](std::string_view label, const op::Operation& operation) -> CommandResult {
              builtins_.push_back(std::string(label) + " " + describe(operation));
              return json("builtin");
            }) {
    CommandTable t;
    t["echo"] = {[](const json& args, const CallContext& ctx) -> CommandResult {
      // Gives back everything the router passed in, so one comparison covers the arguments, the
      // bytes flag and the label.
      return json{{"args", args}, {"bytes", ctx.raw_bytes}, {"label", ctx.label}};
    }};
    t["denied"] = {[](const json&, const CallContext&) -> CommandResult { return json("ran"); }};
    t["boom"] = {[](const json&, const CallContext&) -> CommandResult { throw std::runtime_error("kaput"); }};
    // The trailing true marks the command as asynchronous, which sends it to the runner given to
    // set_commands.
    t["later"] = {[](const json&, const CallContext&) -> CommandResult { return json("done later"); }, true};
    router_.set_commands(std::move(t), [this](std::function<void()> task) {
      // Returning false tells the router that the task was not taken, so the router itself has to
      // answer the call.
      if (refuse_async_) return false;
      queued_.push_back(std::move(task));
      return true;
    });
  }

  // Routes a raw bridge message and returns the answers given before route_message returned.
  std::vector<CommandResult> send(std::string_view message, std::string_view label = "w", bool own_origin = true) {
    std::vector<CommandResult> answers;
    // The callback writes to a local vector, so send fits only calls that are answered before
    // route_message returns. A queued task run later would write to a vector that is gone; the
    // test of a late answer therefore keeps its own.
    router_.route_message(label, own_origin, message, [&](const CommandResult& r) { answers.push_back(r); });
    return answers;
  }

  Router router_;
  std::vector<std::string> builtins_;
  std::vector<std::function<void()>> queued_;
  bool refuse_async_ = false;
};

CommandResult refused(const std::string& text) { return std::unexpected(text); }

// An operation as the built-in handler received it: its name and its arguments.
std::string describe(const op::Operation& operation) {
  // A variant holds one alternative, so at most one of the checks below adds to the name; an
  // operation without details, such as window.center, stays a bare name.
  std::string out(op::name_of(operation));
  if (auto* l = std::get_if<op::Listen>(&operation)) out += " " + l->event;
  if (auto* u = std::get_if<op::Unlisten>(&operation)) out += " " + u->event;
  if (auto* s = std::get_if<op::SetSize>(&operation)) {
    std::ostringstream size;
    // The stream's default number format writes a height given as 0.5e1 as 5, so the expected
    // texts need no decimals.
    size << " " << s->size.width << "x" << s->size.height;
    out += size.str();
  }
  return out;
}

TEST_F(RouterTest, RefusesUnknownForbiddenAndMalformedCallsWithTheirTexts) {
  struct Case {
    std::string message, label;
    bool own_origin;
    CommandResult expected;
  };
  // Names are matched exactly: "Echo" and "echo " are not found. The permission callback lets "w"
  // use names it does not know, so "nope" gets the not-found text and not the ACL one. A foreign
  // origin is refused even for echo, which "w" may use, and an exception's own text becomes the
  // error of the call.
  const Case cases[] = {
      {R"({"cmd":"nope","args":{}})", "w", true, refused("Command nope not found")},
      {R"({"cmd":"Echo","args":{}})", "w", true, refused("Command Echo not found")},
      {R"({"cmd":"echo ","args":{}})", "w", true, refused("Command echo  not found")},
      {R"({"cmd":"denied","args":{}})", "w", true, refused("Command denied not allowed by ACL")},
      {R"({"cmd":"boom","args":{}})", "x", true, refused("Command boom not allowed by ACL")},
      {R"({"cmd":"echo","args":{}})", "w", false, refused("Command echo not allowed by ACL")},
      {R"({"cmd":"app.version"})", "x", true, refused("Command app.version not allowed by ACL")},
      {R"({"args":{}})", "w", true, refused("Malformed call")},
      {R"({"cmd":5})", "w", true, refused("Malformed call")},
      {R"(["echo"])", "w", true, refused("Malformed call")},
      {R"({"cmd":"echo","bytes":"abc"})", "w", true, refused("Malformed call")},
      {"not json", "w", true, refused("Malformed call")},
      {R"({"cmd":"boom"})", "w", true, refused("kaput")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " from " + c.label);
    // Comparing the whole vector also proves that exactly one answer came.
    EXPECT_EQ(send(c.message, c.label, c.own_origin), std::vector<CommandResult>{c.expected});
  }
}

TEST_F(RouterTest, CarriesArgumentsBytesAndTheCallingWindowToTheCommand) {
  struct Case {
    std::string message;
    json args;
    bool bytes;
  };
  // Missing and null arguments both arrive as an empty object, while an array passes through as it
  // is. A call with bytes arrives with null arguments and the bytes flag set.
  const Case cases[] = {
      {R"({"cmd":"echo","args":{"a":1}})", json{{"a", 1}}, false},
      {R"({"cmd":"echo"})", json::object(), false},
      {R"({"cmd":"echo","args":null})", json::object(), false},
      {R"({"cmd":"echo","args":[1]})", json::array({1}), false},
      {R"({"cmd":"echo","bytes":[1,2,255]})", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto answers = send(c.message, "x");
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].has_value()) << answers[0].error();
    // The extra parentheses keep the commas inside the braces from being taken as further macro
    // arguments.
    EXPECT_EQ(*answers[0], (json{{"args", c.args}, {"bytes", c.bytes}, {"label", "x"}}));
  }
}

TEST_F(RouterTest, BuiltInsRunThroughTheShellsCallbackWithTheirArgumentsRead) {
  struct Case {
    std::string message, received;
  };
  // Keys an operation does not use are ignored, and app.version, which takes no arguments, runs
  // even when bytes come with it.
  const Case cases[] = {
      {R"({"cmd":"window.set_size","args":{"width":820,"height":608}})", "w window.set_size 820x608"},
      {R"({"cmd":"window.set_size","args":{"width":1,"height":0.5e1,"extra":true}})", "w window.set_size 1x5"},
      {R"({"cmd":"event.listen","args":{"event":"state-change"}})", "w event.listen state-change"},
      {R"({"cmd":"event.unlisten","args":{"event":""}})", "w event.unlisten "},
      {R"({"cmd":"window.center","args":{"ignored":1}})", "w window.center"},
      {R"({"cmd":"app.version","bytes":[1]})", "w app.version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    builtins_.clear();
    EXPECT_EQ(send(c.message), std::vector<CommandResult>{json("builtin")});
    EXPECT_EQ(builtins_, std::vector<std::string>{c.received});
  }
  // Every operation's name reads to that operation.
  for (std::string_view name : op::kAll) {
    // One object can serve every operation because each reads only its own keys.
    auto read = read_operation(name, json{{"event", "e"}, {"width", 2}, {"height", 3}});
    ASSERT_TRUE(read) << name << ": " << read.error();
    EXPECT_EQ(op::name_of(*read), name);
  }
}

// A built-in's arguments are read before the shell sees the call: what does not read is refused
// with its reason and never reaches the shell.
TEST_F(RouterTest, RefusesBuiltInsWhoseArgumentsDoNotRead) {
  const std::string size = "invalid args: width and height must be positive numbers";
  const std::string event = "invalid args: event must be text";
  // Values are not converted: the text "800" and true are no numbers. A height of 0.99 is refused
  // although it is above zero, while the width of 1 in the test before is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"window.set_size","args":{"width":0,"height":600}})", size},
      {R"({"cmd":"window.set_size","args":{"width":800,"height":-1}})", size},
      {R"({"cmd":"window.set_size","args":{"width":800,"height":0.99}})", size},
      {R"({"cmd":"window.set_size","args":{"width":800}})", size},
      {R"({"cmd":"window.set_size","args":{"width":"800","height":600}})", size},
      {R"({"cmd":"window.set_size","args":{"width":true,"height":600}})", size},
      {R"({"cmd":"window.set_size","args":[800,600]})", size},
      {R"({"cmd":"window.set_size","bytes":[8,6]})", size},
      {R"({"cmd":"window.set_size"})", size},
      {R"({"cmd":"event.listen"})", event},
      {R"({"cmd":"event.listen","args":{"event":7}})", event},
      {R"({"cmd":"event.listen","args":{"event":null}})", event},
      {R"({"cmd":"event.unlisten","args":{"name":"ping"}})", event},
      {R"({"cmd":"event.unlisten","args":"ping"})", event},
  };
  for (const auto& [message, reason] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(send(message), std::vector<CommandResult>{refused(reason)});
  }
  // Checked after all rows, so a single call that slipped through to the handler would show.
  EXPECT_TRUE(builtins_.empty());
}

TEST_F(RouterTest, AsynchronousCommandsAnswerOnceFromTheRunner) {
  std::vector<std::pair<CommandResult, std::thread::id>> answers;
  // Called directly and not through send, because the answer comes later and needs a vector that
  // still exists then.
  router_.route_message("w", true, R"({"cmd":"later"})",
                        [&](const CommandResult& r) { answers.emplace_back(r, std::this_thread::get_id()); });
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(queued_.size(), 1u);
  // A table given later does not touch a call already routed.
  router_.set_commands({}, {});
  // Runs the task on another thread to show that the answer is given where the task runs. The join
  // below also makes it correct to read answers without a lock.
  std::thread worker([&] { queued_[0](); });
  // Taken before the join, since a joined thread no longer reports its id.
  const auto worker_id = worker.get_id();
  worker.join();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, CommandResult(json("done later")));
  EXPECT_EQ(answers[0].second, worker_id);
  // The empty table does count for new calls, so the same name is now unknown.
  EXPECT_EQ(send(R"({"cmd":"later"})"), std::vector<CommandResult>{refused("Command later not found")});
}

TEST_F(RouterTest, AnAsynchronousCallTheRunnerRefusesIsAnsweredAtOnce) {
  refuse_async_ = true;
  // The runner returned false, so the refusal has to arrive within route_message; send would
  // return an empty vector otherwise.
  EXPECT_EQ(send(R"({"cmd":"later"})"),
            std::vector<CommandResult>{refused("Command later could not run: the program is shutting down")});
}

}  // namespace
}  // namespace voxlane::shell
