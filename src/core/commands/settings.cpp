// Settings, language and system: the settings snapshot, the setters the pages call, launch at
// sign-in, and opening things outside the program.
#include <optional>
#include <string>

#include "common/json.h"
#include "common/log.h"
#include "core/commands/registry.h"
#include "server/auth.h"
#include "store/config.h"
#include "store/languages.h"

namespace voxlane::core::commands {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("voxlane_lib"); }

// An absent device, null and the empty text all mean the system default.
std::optional<std::string> normalise_device(std::optional<std::string> device) {
  if (device && device->empty()) return std::nullopt;
  return device;
}

bool accepted_url(const std::string& url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

// Builds the reply of cmd_get_config field by field, so a new Config field stays out of the page's
// view until it is added here.
nlohmann::json config_snapshot(const Config& c, bool altgr) {
  nlohmann::json api;
  api["model"] = c.api.model;
  api["server_url"] = c.api.server_url;
  nlohmann::json behavior;
  behavior["language"] = c.behavior.language;
  // An unset device goes out as JSON null, which cmd_save_device takes back as the system default.
  behavior["input_device"] = c.behavior.input_device ? nlohmann::json(*c.behavior.input_device) : nullptr;
  behavior["mute_on_recording"] = c.behavior.mute_on_recording;
  behavior["activation_key"] = c.behavior.activation_key;
  nlohmann::json keyboard;
  keyboard["uses_altgr"] = altgr;
  // Where AltGr types characters the right Alt key is needed for text, so right Control is the
  // default there.
  keyboard["default_activation_key"] = altgr ? "right-control" : "right-alt";
  nlohmann::json out;
  out["api"] = std::move(api);
  out["behavior"] = std::move(behavior);
  out["keyboard"] = std::move(keyboard);
  return out;
}

CommandResult from_status(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

}  // namespace

void register_settings(Registry& r) {
  // Copied, and captured by value below: build_command_table's Registry is a local that is gone by
  // the time a page calls a handler.
  const CommandDeps d = r.deps;

  r.sync("cmd_get_config", [d](const Args&) -> CommandResult {
    const Config c = Config::load();
    const bool altgr = d.desktop && d.desktop->has_altgr();
    return config_snapshot(c, altgr);
  });

  r.sync("cmd_get_platform", [](const Args&) -> CommandResult { return nlohmann::json("linux"); });

  r.sync("cmd_get_languages", [](const Args&) -> CommandResult {
    auto out = nlohmann::json::array();
    // Each language becomes a two-element array such as ["xx", "Name"], since `out` is already an
    // array and not an object.
    for (const auto& l : SUPPORTED_LANGUAGES) out.push_back({std::string(l.code), std::string(l.native_name)});
    return out;
  });

  r.sync("cmd_get_os_language", [](const Args&) -> CommandResult {
    auto lang = system_language();
    return lang ? nlohmann::json(*lang) : nlohmann::json(nullptr);
  });

  r.sync("cmd_get_default_language", [](const Args&) -> CommandResult { return nlohmann::json(default_language()); });

  r.sync("cmd_save_lang", [d](const Args& a) -> CommandResult {
    auto lang = a.text("lang");
    if (!lang) return failure(lang);
    // Stored first: the hook runs only for a language that was saved, and an unbound hook is
    // skipped.
    if (auto saved = save_language(*lang); !saved) return failure(saved);
    if (d.hooks.language_changed) d.hooks.language_changed();
    return null_reply();
  });

  r.sync("cmd_save_device", [d](const Args& a) -> CommandResult {
    // Two layers: the outer one fails on a bad argument, the inner one is empty when no device was
    // named.
    auto device = a.optional_text("device");
    if (!device) return failure(device);
    const auto chosen = normalise_device(std::move(*device));
    // A choice the file could not take changes nothing: the page shows the stored device again,
    // and the next recording uses that one.
    auto saved = save_input_device(chosen);
    if (saved && d.selected_device) lock_recover(*d.selected_device).operator*() = chosen;
    return from_status(saved);
  });

  r.sync("cmd_save_mute", [](const Args& a) -> CommandResult {
    auto mute = a.boolean("mute");
    if (!mute) return failure(mute);
    return from_status(save_mute_on_recording(*mute));
  });

  r.sync("cmd_save_stt_model", [](const Args& a) -> CommandResult {
    auto model = a.text("model");
    if (!model) return failure(model);
    // Empty text passes and goes on to be saved; a name other than this one is refused before
    // anything is written.
    if (!model->empty() && *model != "mai-transcribe-2") return std::unexpected("Unsupported model: " + *model);
    return from_status(save_stt_model(*model));
  });

  r.sync("cmd_save_activation_key", [d](const Args& a) -> CommandResult {
    auto key = a.text("key");
    if (!key) return failure(key);
    // A bad argument or a failed save fails the command. The steps after it apply the key to the
    // running program, and a failed reload is just logged because the key is already stored.
    if (auto saved = save_activation_key(*key); !saved) return failure(saved);
    auto reloaded = d.desktop ? d.desktop->update_activation_key(*key)
                              : std::expected<void, std::string>(std::unexpected(std::string("no key monitor")));
    if (reloaded) {
      // `d.desktop` is not null here: without it `reloaded` holds the "no key monitor" error.
      d.desktop->set_menu_gesture_guard(*key);
      logger()->info("Activation key hot-reloaded to '{}'", *key);
    } else {
      logger()->warn("Hot-reload failed (restart may be needed): {}", reloaded.error());
    }
    return null_reply();
  });

  r.sync("cmd_get_autostart", [d](const Args&) -> CommandResult {
    auto on = d.shell->autostart_enabled();
    // A failed query is answered as false, the same as autostart being off.
    return nlohmann::json(on && *on);
  });

  r.sync("cmd_toggle_autostart", [d](const Args&) -> CommandResult {
    auto on = d.shell->autostart_enabled();
    // The state is read afresh on each call rather than taken from the page; a failed query counts
    // as off and so leads to enabling.
    return from_status(on && *on ? d.shell->disable_autostart() : d.shell->enable_autostart());
  });

  r.sync("cmd_open_url", [](const Args& a) -> CommandResult {
    auto url = a.text("url");
    if (!url) return failure(url);
    if (!accepted_url(*url)) return std::unexpected(std::string("Only http(s) URLs are allowed"));
    return from_status(server::open_url_with_system(*url));
  });

  r.sync("cmd_open_system_settings", [d](const Args& a) -> CommandResult {
    auto pane = a.text("pane");
    if (!pane) return failure(pane);
    return from_status(d.desktop->open_system_settings(*pane));
  });
}

}  // namespace voxlane::core::commands
