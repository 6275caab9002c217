/*
 * Checks the application's fixed description and its window permissions. The context is built on a
 * thread of its own, whose stack size a test can set to provoke a failure, and comes back as
 * either a context or an error with a kind and a message. Version parsing and the permission table
 * are tested directly, without a context.
 */
#include <gtest/gtest.h>

#include "app/description.h"
#include "shell/operations.h"

namespace voxlane::app {
namespace {

TEST(Description, IdentityAndServiceSettings) {
  auto ctx = build_generated_context_on_own_thread();
  // The lines below dereference `ctx`, so a failed build has to end the test here.
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ(ctx->product_name, "voxlane");
  EXPECT_EQ(ctx->identifier, "com.tarnwell.voxlane");
  EXPECT_EQ(ctx->version.text, "0.7.11");
  EXPECT_EQ(ctx->version.major, 0u);
  EXPECT_EQ(ctx->version.minor, 7u);
  EXPECT_EQ(ctx->version.patch, 11u);
  EXPECT_EQ(ctx->deep_link_schemes, std::vector<std::string>{"voxlane"});
  ASSERT_EQ(ctx->update_endpoints.size(), 1u);
  EXPECT_TRUE(ctx->update_endpoints[0].starts_with("https://"));
  // The placeholders are still unfilled in the context.
  EXPECT_TRUE(ctx->update_endpoints[0].ends_with("/update/{{target}}/{{current_version}}"));
  EXPECT_TRUE(ctx->assets->contains("/lucide.js"));
  // PNG signature of both icons.
  for (auto icon : {ctx->default_window_icon_png, ctx->tray_icon_png}) {
    // Keeps the indexes below in range; a PNG file starts with eight signature bytes, with "PNG"
    // from the second on.
    ASSERT_GT(icon.size(), 8u);
    EXPECT_EQ(icon[1], 'P');
    EXPECT_EQ(icon[2], 'N');
  }
}

TEST(Description, AThreadThatCannotStartIsReported) {
  // A stack of 2^62 bytes is more than a process can map, so the thread cannot be created.
  auto ctx = build_generated_context_on_own_thread(std::size_t(1) << 62);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().kind, BuildFailure::ThreadNotStarted);
  // The text is fixed: it says 8MiB although another size was asked for.
  EXPECT_EQ(ctx.error().message, "unable to create thread with 8MiB stack");
}

// A version is exactly three numbers between dots. "0.07.1" fails for its leading zero, while a
// lone zero, as in "10.0.0", is fine.
TEST(Description, VersionParsing) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0.7.11", true}, {"10.0.0", true}, {"0.7", false},    {"0.7.11.0", false}, {"0.07.1", false},
               {"a.b.c", false}, {"1..2", false},  {"-1.0.0", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
}

// Grants belong to a pair of window and name, so a name allowed in one window can be refused in
// another: the dashboard may set its size, the pill may not.
TEST(Permissions, EachWindowGetsWhatItsPageUses) {
  const auto p = build_window_permissions();
  namespace op = shell::op;
  struct Case {
    const char* label;
    std::string_view name;
    bool allowed;
  } cases[] = {
      {"pill", "cmd_show_pill", true},
      {"pill", op::kStartDragging, true},
      {"pill", op::kEventListen, true},
      {"pill", op::kSetSize, false},
      {"pill", "cmd_logout", false},
      {"dashboard", op::kSetSize, true},
      {"dashboard", op::kCenter, true},
      {"dashboard", op::kSetFocus, true},
      {"dashboard", op::kAppVersion, true},
      {"dashboard", op::kToggleMaximize, true},
      {"dashboard", "cmd_get_usage", true},
      {"dashboard", "cmd_show_pill", false},
      {"login", "cmd_login", true},
      {"login", "cmd_get_config", true},
      {"login", op::kEventListen, true},
      {"login", op::kStartDragging, true},
      {"login", op::kAppVersion, false},
      {"login", "cmd_logout", false},
      {"setup", "cmd_finish_onboarding", true},
      {"setup", "cmd_start_fn_trial", true},
      {"setup", op::kStartDragging, false},
      {"setup", "cmd_open_url", false},
      {"other", "cmd_get_config", false},  // an unknown window gets nothing
      {"other", op::kEventListen, false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.allows(c.label, c.name), c.allowed) << c.label << " " << c.name;
  // Operations outside the shell's own set are granted nowhere.
  for (const auto& name : p.all_names()) {
    // Commands are told from window operations by this prefix; only the operations have to be in
    // kAll.
    if (name.starts_with("cmd_")) continue;
    EXPECT_NE(std::find(op::kAll.begin(), op::kAll.end(), name), op::kAll.end()) << name;
  }
}

}  // namespace
}  // namespace voxlane::app
