/*
 * Helpers around the desktop session: they pick links out of program arguments, write and read the
 * autostart entry, turn shortcut text into an X11 mask and keysym, and prepare a private folder.
 * Autostart keeps no on/off state in memory; each query or change goes to the entry file, so edits
 * made by other programs are seen. Failures come back as texts for the caller.
 */
#include "shell/services.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/files.h"

namespace voxlane::shell {

namespace fs = std::filesystem;

std::vector<std::string> deep_links_in(std::span<const std::string> args, std::span<const std::string> schemes) {
  std::vector<std::string> out;
  for (const auto& a : args)
    for (const auto& s : schemes)
      if (a.size() > s.size() + 3 && a.starts_with(s) && a.compare(s.size(), 3, "://") == 0) {
        out.push_back(a);
        // Stops at the first matching scheme, so an argument is listed once even if a scheme is
        // repeated.
        break;
      }
  return out;
}

// Works in two passes, quoting first and string escapes second. A "$" becomes \$ and then \\$, and
// a single backslash ends up as four.
std::string desktop_exec_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A lone percent sign would start a field code in Exec, so it is doubled.
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  // The Desktop Entry string escapes apply on top: each backslash is written twice.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

Autostart::Autostart(std::string name, fs::path executable, fs::path config_home)
    : name_(std::move(name)), executable_(std::move(executable)), config_home_(std::move(config_home)) {}

fs::path Autostart::default_config_home() {
  // A relative or empty value is ignored. With HOME unset or empty too, the result is /.config.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config";
}

fs::path Autostart::file() const { return config_home_ / "autostart" / (name_ + ".desktop"); }

std::string Autostart::entry() const {
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ +
         "\nExec=" + desktop_exec_quote(executable_.string()) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

fs::path autostart_executable(const fs::path& started_as) {
  if (const char* launcher = std::getenv("VOXLANE_AUTOSTART_EXEC"); launcher && *launcher == '/') return launcher;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? started_as : exe;
}

std::expected<bool, std::string> Autostart::enabled() const {
  auto text = files::read_file(file());
  if (!text) {
    // Only a missing file means "off"; other read failures are reported, so an unreadable entry is
    // not mistaken for a disabled one.
    if (text.error().kind == files::ReadError::NotFound) return false;
    return std::unexpected(text.error().message);
  }
  // Only the [Desktop Entry] group counts; keys are case-sensitive.
  bool in_entry = false;
  std::size_t pos = 0;
  const std::string& t = *text;
  // The bound includes t.size(), so a text ending in a newline gives one last empty line, and the
  // break on npos ends the loop.
  while (pos <= t.size()) {
    auto end = t.find('\n', pos);
    std::string_view line(t.data() + pos, (end == std::string::npos ? t.size() : end) - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Any other group header ends the entry group, so the same keys under an action group have no
    // effect.
    if (line.starts_with("[")) in_entry = line == "[Desktop Entry]";
    else if (in_entry && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")) return false;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return true;
}

// Rewrites the whole entry, which also turns on one that was hidden or switched off.
std::expected<void, std::string> Autostart::enable() const {
  std::error_code ec;
  fs::create_directories(file().parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file().parent_path().string() + ": " + ec.message());
  return files::atomic_write(file(), entry(), 0644);
}

std::expected<void, std::string> Autostart::disable() const {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  fs::remove(file(), ec);
  if (ec) return std::unexpected("cannot remove " + file().string() + ": " + ec.message());
  return {};
}

// Splits at each "+"; the last part is the key and those before it are modifiers.
// "Ctrl+Shift+Space" gives ControlMask | ShiftMask, 4 | 1 = 5, and the keysym of "space".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator acc;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    // In "Ctrl++" the second search starts at 5 and finds the plus at 5, the last of 6 characters.
    // "Ctrl+" instead leaves an empty last part, refused below as having no key.
    auto plus = text.find('+', start);
    // A trailing "+" key ("Ctrl++") is the plus key itself.
    if (plus == start && plus + 1 == text.size() && !parts.empty()) {
      parts.emplace_back("+");
      break;
    }
    parts.emplace_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    unsigned bit = 0;
    if (m == "ctrl" || m == "control") bit = ControlMask;
    else if (m == "shift") bit = ShiftMask;
    else if (m == "alt") bit = Mod1Mask;
    else if (m == "super" || m == "meta") bit = Mod4Mask;
    else return std::unexpected("unknown modifier \"" + parts[i] + "\" in \"" + std::string(text) + "\"");
    // Compares bits rather than names, so "Ctrl+Control+A" is also a repeat.
    if (acc.modifiers & bit) return std::unexpected("modifier repeated in \"" + std::string(text) + "\"");
    acc.modifiers |= bit;
  }
  const std::string key = parts.back();
  if (key.empty()) return std::unexpected("no key in \"" + std::string(text) + "\"");
  std::string name = key;
  // X names these keys in lower case. A single letter is lowered too, so "A" and "a" give the same
  // keysym and Shift counts only as a modifier.
  if (key == "+" || lower(key) == "plus") name = "plus";
  else if (key.size() == 1) name = lower(key);
  else if (lower(key) == "space") name = "space";
  KeySym sym = XStringToKeysym(name.c_str());
  if (sym == NoSymbol && key.size() > 1) {
    // "f5" -> "F5"
    std::string alt = key;
    // Keysym names are case-sensitive, and only the first letter is raised here: "return" is found
    // as "Return", but "page_up" becomes "Page_up" and is not found.
    alt[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(alt[0])));
    sym = XStringToKeysym(alt.c_str());
  }
  if (sym == NoSymbol) return std::unexpected("unknown key \"" + key + "\" in \"" + std::string(text) + "\"");
  acc.keysym = sym;
  return acc;
}

std::expected<void, std::string> ensure_owned_private_dir(const fs::path& dir) {
  // An existing folder is accepted here and judged by the checks below; its mode is never changed.
  // Only the last path component is created, so the parent must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(files::sys_error("cannot create " + dir.string(), errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a proper
  // folder.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(files::sys_error("cannot inspect " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  // Any group or other bit is enough to refuse: 0750 & 077 leaves 050.
  if ((st.st_mode & 077) != 0) return std::unexpected(dir.string() + " is open to other users");
  return {};
}

std::expected<fs::path, std::string> private_runtime_dir() {
  fs::path dir;
  // The /tmp name carries the user id, keeping users apart. It is chosen only when the variable
  // gives no absolute path; a folder that fails the check is an error, not a reason to try /tmp.
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') dir = fs::path(x) / "voxlane";
  else dir = "/tmp/voxlane-" + std::to_string(::geteuid());
  if (auto ok = ensure_owned_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

}  // namespace voxlane::shell
