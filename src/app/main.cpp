// The voxlane executable: builds the application description, makes sure only one instance runs,
// and starts the desktop shell with the pages. The application core takes this over when it lands:
// it supplies the command table, the windows and the set-up step.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/description.h"
#include "common/log.h"
#include "common/paths.h"
#include "shell/gtk_shell.h"
#include "shell/services.h"

using namespace voxlane;

namespace {

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  auto ctx = app::build_generated_context_on_own_thread();
  if (!ctx) {
    if (ctx.error().kind == app::BuildFailure::ThreadNotStarted) std::fprintf(stderr, "%s\n", ctx.error().message.c_str());
    else std::fprintf(stderr, "Creating the generated application context failed: %s\n", ctx.error().message.c_str());
    return 101;
  }

  // One instance per user: a later start hands its arguments to the running one and ends.
  auto runtime = shell::private_runtime_dir();
  if (!runtime) {
    std::fprintf(stderr, "voxlane: no private runtime folder: %s\n", runtime.error().c_str());
    return 1;
  }
  auto instance = shell::SingleInstance::acquire(*runtime, ctx->identifier);
  if (!instance) {
    std::fprintf(stderr, "voxlane: single-instance check failed: %s\n", instance.error().c_str());
    return 1;
  }
  if ((*instance)->role() == shell::SingleInstance::Role::Secondary) {
    if (auto sent = (*instance)->forward({args, current_dir()}); !sent) {
      std::fprintf(stderr, "voxlane: %s\n", sent.error().c_str());
      return 1;
    }
    return 0;
  }

  const auto log_dir = paths::log_dir();
  if (paths::ensure_private_dir(log_dir)) log::init_file_logging(log_dir / "voxlane.log");

  const app::FrontendAssets* assets = ctx->assets;
  const app::WindowPermissions permissions = ctx->permissions;
  shell::ShellConfig config;
  config.app_name = ctx->product_name;
  config.version = ctx->version.text;
  config.identifier = ctx->identifier;
  config.deep_link_schemes = ctx->deep_link_schemes;
  config.serve = [assets](std::string_view path) -> std::optional<shell::ServedPage> {
    auto served = app::serve_asset(*assets, path);
    if (!served) return std::nullopt;
    return shell::ServedPage{std::move(served->content_type), std::move(served->body)};
  };
  config.allows = [permissions](std::string_view label, std::string_view name) { return permissions.allows(label, name); };
  config.default_icon_png = ctx->default_window_icon_png;
  config.tray_icon_png = ctx->tray_icon_png;
  config.argv = args;
  config.autostart_name = ctx->package_name;
  config.single_instance = std::move(*instance);

  auto built = shell::GtkShell::create(std::move(config));
  if (!built) {
    std::fprintf(stderr, "Building the application failed: %s\n", built.error().c_str());
    return 101;
  }
  auto& shell = **built;
  auto logger = log::get("voxlane_lib");
  shell.on_second_instance([logger](const std::vector<std::string>& argv2, const std::string&) {
    logger->info("Another instance attempted to start. argv: {}", argv2.size());
  });
  shell.run([&shell, logger] {
    shell::WindowDef dashboard;
    dashboard.label = "dashboard";
    dashboard.page = "dashboard.html";
    dashboard.title = "voxlane";
    dashboard.size = {820, 608};
    dashboard.min_size = shell::Size{700, 420};
    dashboard.centered = true;
    dashboard.dark_theme = true;
    dashboard.background = shell::Rgba{15, 15, 15, 255};
    if (auto ok = shell.create_window(dashboard); !ok) logger->error("Failed to open the dashboard: {}", ok.error());
  });
  return 0;
}
