#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace voxlane {

// The [api] table of config.toml.
struct ApiConfig {
  std::string server_url;  // origin of the speech and account server; empty: not configured
  std::string model;       // speech model; empty: the server's default (written only when set)
  bool operator==(const ApiConfig&) const = default;
};

// The [behavior] table of config.toml.
struct BehaviorConfig {
  std::string language;                     // interface and dictation language code
  std::string ui_language;                  // read only, for the migration; never written
  std::optional<std::string> input_device;  // absent: the system default device
  bool mute_on_recording = true;
  bool onboarding_completed = false;
  std::uint32_t onboarding_step = 0;      // 0: none saved
  std::optional<double> pill_position_x;  // bottom-centre of the pill, logical pixels
  std::optional<double> pill_position_y;
  std::string activation_key;  // key names joined by "+"
  bool operator==(const BehaviorConfig&) const = default;
};

// The whole settings file. Never cached: every consumer calls Config::load.
struct Config {
  ApiConfig api;
  BehaviorConfig behavior;

  // Reads, parses and migrates config.toml. Never fails: a missing file is created with the
  // first-run text, and any read or parse failure gives the built-in defaults for this load.
  static Config load();
  // The settings as the user's file holds them (migrated): nullopt where `load` falls back to the
  // defaults (a file that is missing, cannot be read or cannot be parsed), and for a file that a
  // setter wrote from the defaults in place of one it could not read (its server_url is not the
  // user's choice), until someone else changes or replaces it or a setter names a server. Takes
  // CONFIG_LOCK.
  static std::optional<Config> load_as_written();
  // The built-in defaults of a whole record (asks for the system language and keyboard layout).
  static Config defaults();
  // Reads TOML text by the settings reader's rules; no migrations. The error is the reader's text.
  static std::expected<Config, std::string> parse(std::string_view toml_text);
  // The whole record in the fixed file layout ([api], empty line, [behavior]).
  std::string serialize() const;

  bool operator==(const Config&) const = default;
};

// The loads of a check that repeats while it waits (the dashboard's session check asks every 2 s
// while the keyring stays locked). Each is Config::load, except that a repeat whose outcome (the
// "Config loaded" line or the read or parse error) and settings are those of this object's
// previous load writes no line: a wait that finds nothing new adds nothing to the log, while a
// change of the file, or of its outcome, is logged at the repeat that meets it.
class RepeatingConfigLoad {
 public:
  Config load(bool repeat);

 private:
  struct Last {
    std::string line;
    Config config;  // as read, before its migrations
  };
  std::mutex mu_;
  std::optional<Last> last_;
};

// <roaming data folder>/config.toml
std::filesystem::path config_path();

// The text of the settings file at `path` as Config::load reads it (the same size limit, valid
// UTF-8 only); the error is the reason it cannot be read.
std::expected<std::string, std::string> read_settings_text(const std::filesystem::path& path);
// Replaces `path` with `text` through a temporary file "config.toml.tmp-<pid>-<ns>" beside it
// (fsynced, renamed, folder fsynced; the temporary file is removed on any failure). 0600.
std::expected<void, std::string> write_config_atomic(const std::filesystem::path& path, std::string_view text);

// The model name that a load keeps and the speech request sends: "mai-transcribe-2" for the
// names of that family, else the empty text (the server's default).
std::string sanitize_stt_model(std::string_view model);

std::string default_server_url();
// "right-control" when an installed keyboard layout has AltGr, else "right-alt"; asked anew
// at every call.
std::string default_activation_key();

// Keyboard-layout seam: whether an installed layout has AltGr. The application wires the
// platform's detection in; until then (and in tests that set nothing) the answer is false.
void set_uses_altgr_provider(std::function<bool()> provider);
bool uses_altgr();

// Setters: each takes the settings lock, loads the file, changes its field(s), and replaces the
// whole file. Failures are logged and returned as the coded error text
// "error.settings_save_failed" with the write error as its argument.
using SettingsResult = std::expected<void, std::string>;
SettingsResult save_language(std::string_view language);
SettingsResult save_stt_model(std::string_view model);
SettingsResult save_input_device(const std::optional<std::string>& device);
SettingsResult save_pill_position(double x, double y);
SettingsResult reset_pill_position();
SettingsResult save_onboarding_step(std::uint32_t step);
SettingsResult save_mute_on_recording(bool mute);
SettingsResult save_onboarding_completed(bool completed);  // true also resets onboarding_step to 0
// Whether `key` may be stored as the activation key: "+"-joined modifier, Caps Lock and F1–F20
// names, each trimmed of white space, none empty.
bool valid_activation_key(std::string_view key);
// The one key refused as the activation key on its own: the transcript is pasted with a
// synthesized Ctrl+V, which presses it. The key capture answers it with `refuse_alone_key`'s
// refusal as the key is captured, and the setter refuses it; the pages only show that answer.
inline constexpr std::string_view kRefusedAloneKey = "left-control";
// Whether `key`, trimmed of white space, is that key alone.
bool refused_alone(std::string_view key);
// The coded error "error.activation_key_ctrl_only" (argument: the key as received) for that key
// alone; nothing for any other.
std::expected<void, std::string> refuse_alone_key(std::string_view key);
// Validates and stores the key as received. The error is a coded error text:
// "error.activation_key_invalid" / "error.activation_key_ctrl_only" (argument: the key) or
// "error.activation_key_save_failed".
std::expected<void, std::string> save_activation_key(std::string_view key);

// Tests: forget that the once-per-run migration lines were written.
void reset_config_once_flags_for_tests();

}  // namespace voxlane
