#include "store/config.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "common/errors.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "store/languages.h"
#include "store/toml_text.h"

namespace voxlane {
namespace fs = std::filesystem;

namespace {

const char* const kTarget = "voxlane_lib::config";
std::shared_ptr<spdlog::logger> logger() { return log::get(kTarget); }

// CONFIG_LOCK: serialises every read-modify-write of the settings file and the first-run write.
std::mutex& config_lock() {
  static std::mutex m;
  return m;
}

std::atomic<bool> g_sanitised_logged{false};
std::atomic<bool> g_ctrl_migration_logged{false};

std::mutex g_altgr_mu;
std::function<bool()> g_altgr_provider;

// ---- reading -------------------------------------------------------------------------------

struct ReadFailure {
  std::string message;
};

// A table of the file, given either as a TOML table or as an array of its values in field order.
class Fields {
 public:
  Fields(const toml::node* node, std::string name, const char* expected) : name_(std::move(name)) {
    if (!node) return;
    if (auto t = node->as_table()) table_ = t;
    else if (auto a = node->as_array()) array_ = a;
    else
      throw ReadFailure{"invalid type: " + toml_text::describe(*node) + ", expected " + expected + " for key `" +
                        name_ + "`"};
  }
  const toml::node* get(std::size_t index, const char* key) const {
    if (table_) return table_->get(key);
    if (array_ && index < array_->size()) return array_->get(index);
    return nullptr;
  }
  [[noreturn]] void mismatch(const toml::node& n, const char* key, const char* expected) const {
    throw ReadFailure{"invalid type: " + toml_text::describe(n) + ", expected " + expected + " for key `" + name_ +
                      "." + key + "`"};
  }
  std::optional<std::string> string(std::size_t i, const char* key) const {
    const toml::node* n = get(i, key);
    if (!n) return std::nullopt;
    if (auto v = n->value_exact<std::string>()) return *v;
    mismatch(*n, key, "a string");
  }
  std::optional<bool> boolean(std::size_t i, const char* key) const {
    const toml::node* n = get(i, key);
    if (!n) return std::nullopt;
    if (auto v = n->value_exact<bool>()) return *v;
    mismatch(*n, key, "a boolean");
  }
  std::optional<std::uint32_t> u32(std::size_t i, const char* key) const {
    const toml::node* n = get(i, key);
    if (!n) return std::nullopt;
    auto v = n->value_exact<std::int64_t>();
    if (!v) mismatch(*n, key, "u32");
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
      throw ReadFailure{"invalid value: integer `" + std::to_string(*v) + "`, expected u32 for key `" + name_ + "." +
                        key + "`"};
    return static_cast<std::uint32_t>(*v);
  }
  std::optional<double> number(std::size_t i, const char* key) const {
    const toml::node* n = get(i, key);
    if (!n) return std::nullopt;
    if (auto v = n->value_exact<double>()) return *v;
    if (auto v = n->value_exact<std::int64_t>()) return static_cast<double>(*v);
    mismatch(*n, key, "f64");
  }

 private:
  std::string name_;
  const toml::table* table_ = nullptr;
  const toml::array* array_ = nullptr;
};

// Why a web browser would take `url` to another place than this program's URL parser (libcurl's)
// does, or none. A browser reads a backslash as "/" and drops tabs and line ends, where libcurl
// keeps them, and the two split a user name off the host at different "@" signs: the sign-in page
// (handed to the browser) and the requests (sent here) would go to different hosts.
std::optional<std::string> read_differently_by_a_browser(std::string_view url) {
  for (unsigned char ch : url) {
    if (ch == '\\') return "a backslash, which a browser reads as \"/\"";
    if (ch < 0x20 || ch == 0x7F || ch == ' ') return "a space or control character, which a browser drops";
  }
  const auto after_scheme = url.find("://");
  if (after_scheme == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(after_scheme + 3);
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
    return "a user name before an \"@\", which a browser and this program may read as different hosts";
  return std::nullopt;
}

Config read_config(const toml::table& root) {
  Config c;
  const Fields api(root.get("api"), "api", "struct ApiConfig");
  if (auto v = api.string(0, "server_url")) c.api.server_url = *v;
  else c.api.server_url = default_server_url();
  if (auto why = read_differently_by_a_browser(c.api.server_url))
    throw ReadFailure{"invalid value: " + toml_text::debug_quote(c.api.server_url) + " holds " + *why +
                      "; write the server's address plainly for key `api.server_url`"};
  c.api.model = api.string(1, "model").value_or("");

  const Fields b(root.get("behavior"), "behavior", "struct BehaviorConfig");
  auto& beh = c.behavior;
  if (auto v = b.string(0, "language")) beh.language = *v;
  else beh.language = default_language();
  beh.ui_language = b.string(1, "ui_language").value_or("");
  beh.input_device = b.string(2, "input_device");
  beh.mute_on_recording = b.boolean(3, "mute_on_recording").value_or(true);
  beh.onboarding_completed = b.boolean(4, "onboarding_completed").value_or(false);
  beh.onboarding_step = b.u32(5, "onboarding_step").value_or(0);
  beh.pill_position_x = b.number(6, "pill_position_x");
  beh.pill_position_y = b.number(7, "pill_position_y");
  if (auto v = b.string(8, "activation_key")) beh.activation_key = *v;
  else beh.activation_key = default_activation_key();
  return c;
}

// `quiet`: a repeated read that found the file as before says nothing about its migrations again.
void migrate(Config& c, bool quiet = false) {
  auto& b = c.behavior;
  if (b.language == "auto") {
    b.language = default_language();
    if (!quiet) logger()->info("Migrated language from 'auto' to '{}'", b.language);
  }
  if (!b.ui_language.empty() && b.ui_language != b.language) {
    if (!quiet) logger()->info("Migrated language from '{}' to ui_language '{}'", b.language, b.ui_language);
    b.language = b.ui_language;
  }
  b.ui_language.clear();
  std::string model = sanitize_stt_model(c.api.model);
  if (model != c.api.model) {
    if (!g_sanitised_logged.exchange(true))
      logger()->info("Sanitised stt model '{}' -> '{}'", c.api.model, model.empty() ? "(server default)" : model);
    c.api.model = std::move(model);
  }
  if (refused_alone(b.activation_key)) {
    std::string key = default_activation_key();
    if (!g_ctrl_migration_logged.exchange(true))
      logger()->warn("Migrated activation_key from '{}' to '{}': Ctrl on its own re-triggers voxlane on every paste",
                     b.activation_key, key);
    b.activation_key = std::move(key);
  }
}

// ---- loading -------------------------------------------------------------------------------

enum class LoadState { Loaded, FirstRun, Broken };
struct Loaded {
  Config config;
  LoadState state;
};

// A read of the file before its migrations, with the line that tells its outcome (empty after the
// first-run text, whose write has its own line).
struct Read {
  Config config;
  LoadState state;
  spdlog::level::level_enum level = spdlog::level::info;
  std::string line;
};

bool file_missing(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string first_run_text(std::string_view language) {
  return "[api]\n\n[behavior]\nlanguage = " + toml_text::quote(language) + "\n";
}

// Writes the first-run text; the caller holds CONFIG_LOCK and has seen the file missing.
void write_first_run(const fs::path& path) {
  paths::ensure_private_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (auto r = write_config_atomic(path, first_run_text(default_language())); !r) {
    logger()->error("Config write error: {}", r.error());
    return;
  }
  logger()->info("Created default config at {}", path.string());
}

Read read_settings(bool lock_held) {
  const fs::path path = config_path();
  // Only a file that is really not there gets the first-run text; any other failure to look at
  // it is a read error below, and the file stays untouched.
  if (file_missing(path)) {
    if (lock_held) {
      write_first_run(path);
      return {Config::defaults(), LoadState::FirstRun, spdlog::level::info, {}};
    }
    std::unique_lock lk(config_lock());
    if (file_missing(path)) {
      write_first_run(path);
      lk.unlock();
      return {Config::defaults(), LoadState::FirstRun, spdlog::level::info, {}};
    }
  }
  using spdlog::level::err;
  auto text = read_settings_text(path);
  if (!text) return {Config::defaults(), LoadState::Broken, err, "Config read error: " + text.error()};
  auto parsed = Config::parse(*text);
  if (!parsed) return {Config::defaults(), LoadState::Broken, err, "Config parse error: " + parsed.error()};
  return {std::move(*parsed), LoadState::Loaded, spdlog::level::info, "Config loaded from " + path.string()};
}

void log_outcome(const Read& r) {
  if (!r.line.empty()) logger()->log(r.level, "{}", r.line);
}

Loaded migrated(Read r, bool quiet = false) {
  if (r.state == LoadState::Loaded) migrate(r.config, quiet);
  return {std::move(r.config), r.state};
}

Loaded load_impl(bool lock_held) {
  Read r = read_settings(lock_held);
  log_outcome(r);
  return migrated(std::move(r));
}

// A file that could not be read or parsed is set aside before a setter replaces it. Only a
// regular file: anything else at that path is not ours to move, and the write will fail on it.
bool keep_broken_file(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  fs::path kept = path;
  kept += ".broken-" + std::to_string(now_ms());
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    logger()->error("Config write error: cannot keep the unreadable settings file as {}: {}", kept.string(),
                    files::sys_error(errno));
    return false;
  }
  logger()->warn("Kept the unreadable settings file as {}", kept.string());
  return true;
}

// ---- settings written from the defaults ------------------------------------------------------
// A setter that replaces a file it could not read writes the defaults with its one change: that
// file's server_url is not one the user chose. A mark beside it names that file by its identity
// (device, inode, size, modification time); each later setter that finds the same file moves the
// mark to the file it writes, and a file that anyone else changed or put there is the user's own
// again. The caller holds CONFIG_LOCK for all of these.

fs::path defaults_mark_path() {
  fs::path p = config_path();
  p += ".from-defaults";
  return p;
}

std::optional<std::string> file_identity(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
}

// Whether the file that had `identity` (taken before it was read) is one written from the defaults.
bool written_from_defaults(const std::optional<std::string>& identity) {
  if (!identity) return false;
  auto mark = files::read_file(defaults_mark_path(), 4096);
  return mark && *mark == *identity;
}

void mark_written_from_defaults(const fs::path& path, bool from_defaults) {
  const fs::path mark = defaults_mark_path();
  if (!from_defaults) {
    std::error_code ec;
    fs::remove(mark, ec);
    return;
  }
  const auto identity = file_identity(path);
  auto r = identity ? files::atomic_write(mark, *identity, 0600) : std::expected<void, std::string>(std::unexpected(
                                                                       std::string("the written file is not there")));
  if (!r) logger()->error("Config write error: cannot mark the settings as written from the defaults: {}", r.error());
}

// The setter procedure: the file was written, or the failure's text. The caller logs its success
// line after this returns, that is after the lock is released.
template <class Change>
SettingsResult update_config(Change&& change) {
  std::lock_guard lk(config_lock());
  const fs::path path = config_path();
  const auto identity = file_identity(path);
  Loaded loaded = load_impl(true);
  bool from_defaults = loaded.state == LoadState::Broken ||
                       (loaded.state == LoadState::Loaded && written_from_defaults(identity));
  if (loaded.state == LoadState::Broken) {
    // A FIFO, socket or device at the settings path was put there by someone else: leave it.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      logger()->error("Config write error: {} is not a regular file", path.string());
      return std::unexpected(path.string() + " is not a regular file");
    }
    if (!keep_broken_file(path))
      return std::unexpected(std::string("the unreadable settings file cannot be kept aside"));
  }
  const std::string server_before = loaded.config.api.server_url;
  change(loaded.config);
  if (loaded.config.api.server_url != server_before) from_defaults = false;  // named by this change
  if (auto r = write_config_atomic(path, loaded.config.serialize()); !r) {
    logger()->error("Config write error: {}", r.error());
    return std::unexpected(r.error());
  }
  mark_written_from_defaults(path, from_defaults);
  return {};
}

// A setter's answer: the coded failure text for the pages.
SettingsResult setter_result(const SettingsResult& r) {
  if (r) return r;
  return std::unexpected(coded_error("error.settings_save_failed", {r.error()}));
}

// Only keys the key monitor can watch: X delivers no Fn key, so "fn" is refused rather than saved
// as a key that would never fire.
bool is_key_name(std::string_view part) {
  static constexpr std::string_view kNames[] = {
      "capslock",  "left-alt",   "right-alt",   "left-shift",   "right-shift",  "left-control", "right-control",
      "left-meta", "right-meta", "left-option", "right-option", "left-command", "right-command"};
  for (auto n : kNames)
    if (part == n) return true;
  if (part.size() >= 2 && part.size() <= 3 && part[0] == 'f') {
    int n = 0;
    for (char c : part.substr(1)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return part[1] != '0' && n >= 1 && n <= 20;
  }
  return false;
}

}  // namespace

// ---- public --------------------------------------------------------------------------------

fs::path config_path() { return paths::roaming_dir() / "config.toml"; }

std::string default_server_url() { return "https://api.voxlane.app"; }

void set_uses_altgr_provider(std::function<bool()> provider) {
  std::lock_guard lk(g_altgr_mu);
  g_altgr_provider = std::move(provider);
}

bool uses_altgr() {
  std::function<bool()> p;
  {
    std::lock_guard lk(g_altgr_mu);
    p = g_altgr_provider;
  }
  return p ? p() : false;
}

std::string default_activation_key() { return uses_altgr() ? "right-control" : "right-alt"; }

std::string sanitize_stt_model(std::string_view model) {
  if (model == "mai-transcribe-2" || model == "mai-transcribe" || model == "mai-transcribe-1.5")
    return "mai-transcribe-2";
  return "";
}

Config Config::defaults() {
  Config c;
  c.api.server_url = default_server_url();
  c.behavior.language = default_language();
  c.behavior.activation_key = default_activation_key();
  return c;
}

std::expected<Config, std::string> Config::parse(std::string_view toml_text) {
  try {
    const toml::table root = toml::parse(toml_text);
    return read_config(root);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return std::unexpected(std::string(e.description()) + " at line " + std::to_string(src.begin.line) + " column " +
                           std::to_string(src.begin.column));
  } catch (const ReadFailure& f) {
    return std::unexpected(f.message);
  }
}

std::expected<std::string, std::string> read_settings_text(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::unexpected(text.error().message);
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::string Config::serialize() const {
  std::string out = "[api]\n";
  out += "server_url = " + toml_text::quote(api.server_url) + "\n";
  if (!api.model.empty()) out += "model = " + toml_text::quote(api.model) + "\n";
  out += "\n[behavior]\n";
  out += "language = " + toml_text::quote(behavior.language) + "\n";
  if (behavior.input_device) out += "input_device = " + toml_text::quote(*behavior.input_device) + "\n";
  out += std::string("mute_on_recording = ") + (behavior.mute_on_recording ? "true" : "false") + "\n";
  out += std::string("onboarding_completed = ") + (behavior.onboarding_completed ? "true" : "false") + "\n";
  out += "onboarding_step = " + std::to_string(behavior.onboarding_step) + "\n";
  if (behavior.pill_position_x) out += "pill_position_x = " + toml_text::float_value(*behavior.pill_position_x) + "\n";
  if (behavior.pill_position_y) out += "pill_position_y = " + toml_text::float_value(*behavior.pill_position_y) + "\n";
  out += "activation_key = " + toml_text::quote(behavior.activation_key) + "\n";
  return out;
}

Config Config::load() { return load_impl(false).config; }

Config RepeatingConfigLoad::load(bool repeat) {
  Read r = read_settings(false);
  bool same = false;
  {
    std::lock_guard lk(mu_);
    same = repeat && last_ && last_->line == r.line && last_->config == r.config;
    if (r.line.empty()) last_.reset();
    else last_ = Last{r.line, r.config};
  }
  if (!same) log_outcome(r);
  return migrated(std::move(r), same).config;
}

std::optional<Config> Config::load_as_written() {
  std::lock_guard lk(config_lock());
  const auto identity = file_identity(config_path());
  Loaded loaded = load_impl(true);
  if (loaded.state != LoadState::Loaded || written_from_defaults(identity)) return std::nullopt;
  return std::move(loaded.config);
}

std::expected<void, std::string> write_config_atomic(const fs::path& path, std::string_view text) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const std::string tmp =
      path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
  return files::atomic_write(path, text, 0600, tmp);
}

SettingsResult save_language(std::string_view language) {
  auto r = update_config([&](Config& c) { c.behavior.language = std::string(language); });
  if (r) logger()->info("Saved language: {}", language);
  return setter_result(r);
}

SettingsResult save_stt_model(std::string_view model) {
  auto r = update_config([&](Config& c) { c.api.model = std::string(model); });
  if (r) logger()->info("Saved stt model: {}", model.empty() ? std::string_view("(default)") : model);
  return setter_result(r);
}

SettingsResult save_input_device(const std::optional<std::string>& device) {
  auto r = update_config([&](Config& c) { c.behavior.input_device = device; });
  if (r)
    logger()->info("Saved input_device: {}",
                   device ? "Some(" + toml_text::debug_quote(*device) + ")" : std::string("None"));
  return setter_result(r);
}

SettingsResult save_pill_position(double x, double y) {
  auto r = update_config([&](Config& c) {
    c.behavior.pill_position_x = x;
    c.behavior.pill_position_y = y;
  });
  if (r) logger()->info("Saved pill_position: ({}, {})", x, y);
  return setter_result(r);
}

SettingsResult reset_pill_position() {
  auto r = update_config([](Config& c) {
    c.behavior.pill_position_x.reset();
    c.behavior.pill_position_y.reset();
  });
  if (r) logger()->info("Reset pill_position to default");
  return setter_result(r);
}

SettingsResult save_onboarding_step(std::uint32_t step) {
  auto r = update_config([&](Config& c) { c.behavior.onboarding_step = step; });
  if (r) logger()->info("Saved onboarding_step: {}", step);
  return setter_result(r);
}

SettingsResult save_mute_on_recording(bool mute) {
  auto r = update_config([&](Config& c) { c.behavior.mute_on_recording = mute; });
  if (r) logger()->info("Saved mute_on_recording: {}", mute);
  return setter_result(r);
}

SettingsResult save_onboarding_completed(bool completed) {
  auto r = update_config([&](Config& c) {
    c.behavior.onboarding_completed = completed;
    if (completed) c.behavior.onboarding_step = 0;
  });
  if (r) logger()->info("Saved onboarding_completed: {}", completed);
  return setter_result(r);
}

bool valid_activation_key(std::string_view key) {
  const std::string_view t = trim_unicode_space(key);
  if (t.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = t.find('+', start);
    const std::string_view part = t.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (!is_key_name(trim_unicode_space(part))) return false;
    if (plus == std::string_view::npos) return true;
    start = plus + 1;
  }
}

bool refused_alone(std::string_view key) { return trim_unicode_space(key) == kRefusedAloneKey; }

std::expected<void, std::string> refuse_alone_key(std::string_view key) {
  if (refused_alone(key)) return std::unexpected(coded_error("error.activation_key_ctrl_only", {std::string(key)}));
  return {};
}

std::expected<void, std::string> save_activation_key(std::string_view key) {
  const std::string as_received(key);
  if (!valid_activation_key(key)) {
    logger()->warn(
        "Rejected activation_key '{}': contains a non-modifier/non-function key; key monitoring is listen-only "
        "(non-consuming), so a plain key would leak into the focused app on every press. Keeping existing "
        "activation_key.",
        as_received);
    return std::unexpected(coded_error("error.activation_key_invalid", {as_received}));
  }
  if (auto alone = refuse_alone_key(key); !alone) {
    logger()->warn(
        "Rejected activation_key '{}': Ctrl on its own re-triggers voxlane on every paste (the transcript is pasted "
        "as a synthesized Ctrl+V and the key monitor cannot tell it from a real keypress). Keeping existing "
        "activation_key.",
        as_received);
    return alone;
  }
  if (!update_config([&](Config& c) { c.behavior.activation_key = as_received; }).has_value())
    return std::unexpected(coded_error("error.activation_key_save_failed"));
  logger()->info("Saved activation_key: {}", as_received);
  return {};
}

void reset_config_once_flags_for_tests() {
  g_sanitised_logged = false;
  g_ctrl_migration_logged = false;
}

}  // namespace voxlane
