#include "shell/router.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "shell/operations.h"

namespace voxlane::shell {
namespace {

using nlohmann::json;

// A router over a small table: "echo" answers its arguments and whether they were bytes, "boom"
// throws, "later" is asynchronous. Window "w" may use everything but "denied"; "x" only "echo".
class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : router_(
            [](std::string_view label, std::string_view name) {
              if (label == "x") return name == "echo";
              return name != "denied";
            },
            [this](std::string_view label, std::string_view name, const json& args) -> CommandResult {
              builtins_.push_back(std::string(label) + " " + std::string(name) + " " + args.dump());
              return json("builtin");
            }) {
    CommandTable t;
    t["echo"] = {[](const json& args, const CallContext& ctx) -> CommandResult {
      return json{{"args", args}, {"bytes", ctx.raw_bytes}, {"label", ctx.label}};
    }};
    t["denied"] = {[](const json&, const CallContext&) -> CommandResult { return json("ran"); }};
    t["boom"] = {[](const json&, const CallContext&) -> CommandResult { throw std::runtime_error("kaput"); }};
    t["later"] = {[](const json&, const CallContext&) -> CommandResult { return json("done later"); }, true};
    router_.set_commands(std::move(t), [this](std::function<void()> task) {
      if (refuse_async_) return false;
      queued_.push_back(std::move(task));
      return true;
    });
  }

  // Routes a raw bridge message and returns the answers given before route_message returned.
  std::vector<CommandResult> send(std::string_view message, std::string_view label = "w", bool own_origin = true) {
    std::vector<CommandResult> answers;
    router_.route_message(label, own_origin, message, [&](const CommandResult& r) { answers.push_back(r); });
    return answers;
  }

  Router router_;
  std::vector<std::string> builtins_;
  std::vector<std::function<void()>> queued_;
  bool refuse_async_ = false;
};

CommandResult refused(const std::string& text) { return std::unexpected(text); }

TEST_F(RouterTest, RefusesUnknownForbiddenAndMalformedCallsWithTheirTexts) {
  struct Case {
    std::string message, label;
    bool own_origin;
    CommandResult expected;
  };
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
    EXPECT_EQ(send(c.message, c.label, c.own_origin), std::vector<CommandResult>{c.expected});
  }
}

TEST_F(RouterTest, CarriesArgumentsBytesAndTheCallingWindowToTheCommand) {
  struct Case {
    std::string message;
    json args;
    bool bytes;
  };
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
    EXPECT_EQ(*answers[0], (json{{"args", c.args}, {"bytes", c.bytes}, {"label", "x"}}));
  }
}

TEST_F(RouterTest, BuiltInsRunThroughTheShellsCallback) {
  EXPECT_EQ(send(R"({"cmd":"window.set_size","args":{"width":820,"height":608}})"),
            std::vector<CommandResult>{json("builtin")});
  EXPECT_EQ(builtins_, std::vector<std::string>{R"(w window.set_size {"height":608,"width":820})"});
}

TEST_F(RouterTest, AsynchronousCommandsAnswerOnceFromTheRunner) {
  std::vector<std::pair<CommandResult, std::thread::id>> answers;
  router_.route_message("w", true, R"({"cmd":"later"})",
                        [&](const CommandResult& r) { answers.emplace_back(r, std::this_thread::get_id()); });
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(queued_.size(), 1u);
  // A table given later does not touch a call already routed.
  router_.set_commands({}, {});
  std::thread worker([&] { queued_[0](); });
  const auto worker_id = worker.get_id();
  worker.join();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, CommandResult(json("done later")));
  EXPECT_EQ(answers[0].second, worker_id);
  EXPECT_EQ(send(R"({"cmd":"later"})"), std::vector<CommandResult>{refused("Command later not found")});
}

TEST_F(RouterTest, AnAsynchronousCallTheRunnerRefusesIsAnsweredAtOnce) {
  refuse_async_ = true;
  EXPECT_EQ(send(R"({"cmd":"later"})"),
            std::vector<CommandResult>{refused("Command later could not run: the program is shutting down")});
}

}  // namespace
}  // namespace voxlane::shell
