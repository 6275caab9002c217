// The pill, the dashboard, recording control and restart: bodies that live with the windows, the
// dictation and start-up, reached through the hooks of CommandDeps.
#include <string>

#include "core/commands/registry.h"

namespace voxlane::core::commands {

void register_windows(Registry& r) {
  const CommandHooks& h = r.deps.hooks;
  const std::pair<const char*, std::function<void()>> bodies[] = {
      {"cmd_stop_recording", h.stop_recording},     {"cmd_cancel_recording", h.cancel_recording},
      {"cmd_show_pill", h.show_pill_compact},       {"cmd_resize_pill_idle", h.show_pill_compact},
      {"cmd_resize_pill_hover", h.show_pill_hover}, {"cmd_save_pill_position", h.save_pill_position},
      {"cmd_open_dashboard", h.open_dashboard},     {"cmd_open_dashboard_logs", h.open_dashboard_logs},
      {"cmd_restart_app", h.restart_app},
  };
  for (const auto& [name, body] : bodies) {
    r.sync(name, [name = std::string(name), body](const Args&) -> CommandResult {
      // A hook left unbound is a wiring fault: say so instead of pretending it ran.
      if (!body) return std::unexpected(name + " is not available");
      body();
      return null_reply();
    });
  }
  // A reset the settings file could not take is the page's to show.
  r.sync("cmd_reset_pill_position", [body = h.reset_pill_position](const Args&) -> CommandResult {
    if (!body) return std::unexpected(std::string("cmd_reset_pill_position is not available"));
    if (auto reset = body(); !reset) return std::unexpected(reset.error());
    return null_reply();
  });
}

}  // namespace voxlane::core::commands
