/*
 * Registers the program as the desktop's opener for the links of a URL scheme.
 * register_link_handler_at_start() gathers the paths and desktop names and logs the outcome;
 * register_link_handler() picks a program path that can stand on an Exec line, writes the desktop
 * entry, then puts that entry first in the mimeapps.list files. Files are written only where their
 * content differs, so a repeated start with unchanged settings finds nothing to do.
 */
#include "shell/url_handler.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "shell/services.h"

namespace voxlane::shell {

namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a;b;" gives a, b and an empty piece, and an empty text gives one empty
// piece. Callers have to skip or drop them.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The text of `file`, empty when it does not exist.
std::expected<std::string, std::string> read_or_empty(const fs::path& file) {
  auto text = files::read_file(file);
  if (text) return std::move(*text);
  if (text.error().kind == files::ReadError::NotFound) return std::string();
  return std::unexpected("cannot read " + file.string() + ": " + text.error().message);
}

// Replaces `file` with `text` unless it already holds it; true when it wrote.
std::expected<bool, std::string> write_if_changed(const fs::path& file, const std::string& text) {
  auto old = read_or_empty(file);
  if (!old) return std::unexpected(old.error());
  // A missing file reads as empty text, so only the existence check tells it from a file that is
  // already empty.
  if (*old == text && fs::exists(file)) return false;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
  // A new file gets 0644; an existing one passes its own permission bits on to its replacement.
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 0777;
  if (auto ok = files::atomic_write(file, text, mode); !ok) return std::unexpected(ok.error());
  return true;
}

// The file a mimeapps.list's new text goes to: the list itself, or for a symbolic link (a dotfiles
// setup) the file it leads to, replaced there so that the link stays a link. The reason instead
// when the list is to be left as the user made it: read-only, or a link that leads nowhere.
std::expected<fs::path, std::string> list_file_to_write(const fs::path& list) {
  struct stat st {};
  if (::lstat(list.c_str(), &st) != 0) return list;  // a new list; any other failure shows on writing
  fs::path file = list;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // Read only to name the link's target in the message. canonical() sets ec anew, and the stat()
    // after it puts the target's mode into st, so the read-only test below judges the target and
    // not the link.
    const fs::path to = fs::read_symlink(list, ec);
    file = fs::canonical(list, ec);
    if (ec || ::stat(file.c_str(), &st) != 0)
      return std::unexpected("it is a symbolic link to " + to.string() + ", which leads to no file" +
                             (ec ? " (" + ec.message() + ")" : std::string()));
  }
  // Read-only means no write bit for anyone: 0444 is left alone, 0644 is not.
  if ((st.st_mode & 0222) == 0) return std::unexpected(std::string("it is read-only"));
  return file;
}

// Points `link` at `target` (replacing whatever is there in one step); true when it changed.
std::expected<bool, std::string> ensure_symlink(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target && !ec) return false;
  fs::create_directories(link.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + link.parent_path().string() + ": " + ec.message());
  fs::permissions(link.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path tmp = link.parent_path() / files::temp_name_for(link);
  // A leftover under the temporary name would make create_symlink() fail.
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (ec) return std::unexpected("cannot create the link " + tmp.string() + ": " + ec.message());
  // rename() replaces the link itself and not what it points to, in one step, so a link opener
  // finds either the old link or the new one.
  fs::rename(tmp, link, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected("cannot replace " + link.string() + ": " + ec.message());
  }
  return true;
}

}  // namespace

std::string LinkHandler::desktop_id() const { return scheme + "-url-handler.desktop"; }
fs::path LinkHandler::entry_file() const { return data_home / "applications" / desktop_id(); }
fs::path LinkHandler::launcher_link() const { return data_home / scheme / "link-handler"; }

fs::path default_data_home() {
  // A relative value is ignored, as the XDG base directory rules ask. With HOME unset or empty
  // too, the result is /.local/share.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local/share";
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::unexpected("cannot read /proc/self/exe: " + ec.message());
  // A rebuild replaces the file under the running program; the path still names the program.
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  return fs::path(exe);
}

// Whether the path can stand on an Exec line without quoting. A percent sign is refused because it
// starts a field code there, as are blanks, quotes and other ASCII characters outside the list.
// Bytes from 0x80 up pass, since the whole path has been checked as UTF-8 by then: /opt/my app/x
// fails, /opt/café/x passes.
bool plain_exec_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return false;
  return std::all_of(path.begin(), path.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || std::isalnum(c) || std::string_view("/._-+,:@=").find(ch) != std::string_view::npos;
  });
}

// The program path goes in as it is, so it must have passed plain_exec_path(). The opener puts the
// link in place of %u.
std::string link_handler_entry(const LinkHandler& h, const fs::path& program) {
  return "[Desktop Entry]\nType=Application\nName=" + h.app_name + "\nComment=Opens " + h.scheme +
         ":// links\nExec=" + program.string() + " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" +
         h.scheme + ";\n";
}

// Returns the list with desktop_id as the first default for mime and the earlier choices after it,
// without repeats. With the id n.desktop, the line m=a.desktop;n.desktop; becomes
// m=n.desktop;a.desktop; and a second pass yields the same text, by which the caller sees that
// nothing is left to do.
std::string with_default_application(std::string_view list, std::string_view mime, std::string_view desktop_id) {
  std::vector<std::string> lines = split(list, '\n');
  // The final newline yields an empty last piece; if it stayed, the output would gain a blank line
  // on each pass.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  constexpr std::string_view group = "[Default Applications]";
  // Every line of the key in every [Default Applications] group: a reader merges repeated groups
  // and takes the last line of a repeated key, so one left behind would outvote ours.
  std::optional<std::size_t> group_at;
  std::vector<std::size_t> key_at;
  bool in_group = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trimmed(lines[i]);
    if (line.starts_with("[")) {
      // Any other header ends the group, so the same key under another group is left as it is.
      in_group = line == group;
      if (in_group && !group_at) group_at = i;
    } else if (in_group) {
      const auto eq = line.find('=');
      if (eq != std::string_view::npos && trimmed(line.substr(0, eq)) == mime) key_at.push_back(i);
    }
  }
  // Starting with our id puts it first and lets the search below drop an older mention of it.
  std::vector<std::string> ids{std::string(desktop_id)};
  for (const std::size_t at : key_at) {
    const std::string& old = lines[at];
    for (const auto& id : split(old.substr(old.find('=') + 1), ';'))
      if (const auto t = trimmed(id); !t.empty() && std::find(ids.begin(), ids.end(), t) == ids.end())
        ids.emplace_back(t);
  }
  std::string line = std::string(mime) + "=";
  for (const auto& id : ids) line += id + ";";
  if (!key_at.empty()) {
    lines[key_at.front()] = line;
    for (auto it = key_at.rbegin(); it + 1 != key_at.rend(); ++it)
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*it));
  } else if (group_at) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*group_at) + 1, line);
  } else {
    // A blank line sets the new group off from the text before it; an empty list gets none.
    if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(group);
    lines.push_back(line);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An error return stops the work where it stands, with the earlier files already written. A list
// that is read-only or a dead link is only noted in left_alone, and the remaining lists still get
// their turn. The entry is written before the lists, because they refer to it by name.
std::expected<LinkHandlerRegistration, std::string> register_link_handler(const LinkHandler& h) {
  LinkHandlerRegistration result;
  result.program = h.executable;
  std::error_code ec;
  if (!plain_exec_path(h.executable.string())) {
    // The entry then names a link in the data folder instead, which must pass the same test, as
    // the data folder's own path may hold a blank.
    const fs::path link = h.launcher_link();
    if (!plain_exec_path(link.string()))
      return std::unexpected("neither " + h.executable.string() + " nor " + link.string() +
                             " can stand unquoted on a desktop entry's Exec line, which every link opener runs; "
                             "move the program to a folder whose path has no blanks, quotes or shell characters");
    auto made = ensure_symlink(link, h.executable);
    if (!made) return std::unexpected(made.error());
    result.program = link;
    result.changed = *made;
  } else if (fs::is_symlink(fs::symlink_status(h.launcher_link(), ec))) {
    fs::remove(h.launcher_link(), ec);  // left by an earlier start from another path
  }

  auto wrote = write_if_changed(h.entry_file(), link_handler_entry(h, result.program));
  if (!wrote) return std::unexpected(wrote.error());
  result.changed |= *wrote;

  // The user's list, and the desktop-specific ones that exist: those come first for their desktop.
  std::vector<fs::path> lists{h.config_home / "mimeapps.list"};
  // For "ubuntu:GNOME" the names tried are ubuntu-mimeapps.list and gnome-mimeapps.list. An empty
  // text gives one empty name, which is skipped.
  for (std::string desktop : split(h.current_desktops, ':')) {
    if (desktop.empty()) continue;
    std::transform(desktop.begin(), desktop.end(), desktop.begin(), [](unsigned char c) { return std::tolower(c); });
    const fs::path specific = h.config_home / (desktop + "-mimeapps.list");
    if (fs::exists(specific, ec)) lists.push_back(specific);
  }
  const std::string mime = "x-scheme-handler/" + h.scheme;
  for (const auto& list : lists) {
    auto old = read_or_empty(list);
    if (!old) return std::unexpected(old.error());
    const std::string text = with_default_application(*old, mime, h.desktop_id());
    // Compared before list_file_to_write(), so a read-only list that already has the entry first
    // is not reported as left alone.
    if (text == *old) continue;
    auto file = list_file_to_write(list);
    if (!file) {
      result.left_alone.push_back(list.string() + ": " + file.error());
      continue;
    }
    auto written = write_if_changed(*file, text);
    if (!written) return std::unexpected(written.error());
    result.changed |= *written;
  }
  return result;
}

// Failures are logged and not returned, so the caller goes on without the handler. A home folder
// that is not given falls back to its default.
void register_link_handler_at_start(const std::string& scheme, const std::string& app_name,
                                    const std::optional<fs::path>& data_home,
                                    const std::optional<fs::path>& config_home) {
  auto log = log::get("voxlane_lib::shell");
  auto exe = running_executable();
  if (!exe) {
    log->warn("Cannot register the {}:// link handler: {}", scheme, exe.error());
    return;
  }
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  LinkHandler h{scheme,
                app_name,
                *exe,
                data_home.value_or(default_data_home()),
                config_home.value_or(Autostart::default_config_home()),
                desktops ? desktops : ""};
  auto done = register_link_handler(h);
  if (!done) {
    log->warn("Cannot register the {}:// link handler: {}", scheme, done.error());
    return;
  }
  for (const auto& why : done->left_alone)
    log->warn("Left the default {}:// handler as the user set it in {}", scheme, why);
  if (done->changed) log->info("Registered the {}:// link handler: {}", scheme, done->program.string());
}

}  // namespace voxlane::shell
