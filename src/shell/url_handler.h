#pragma once
// The program as the desktop's handler of its own links ("voxlane://..."): a desktop entry in the
// user's applications folder whose Exec line starts the running executable with the link, set as
// the default handler of x-scheme-handler/SCHEME in the user's mimeapps.list. Written at every
// start, so an executable that was moved, rebuilt elsewhere or started from autostart still
// receives the browser's sign-in callback. No display is needed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxlane::shell {

struct LinkHandler {
  std::string scheme;                 // "voxlane"
  std::string app_name;               // the entry's Name
  std::filesystem::path executable;   // the running program
  std::filesystem::path data_home;    // $XDG_DATA_HOME: applications/ and the launcher link
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME: mimeapps.list
  std::string current_desktops;       // $XDG_CURRENT_DESKTOP: desktop-specific lists that name us too

  // "SCHEME-url-handler.desktop".
  std::string desktop_id() const;
  std::filesystem::path entry_file() const;
  // DATA_HOME/SCHEME/link-handler: a symbolic link to the executable, for a path that cannot stand
  // unquoted on an Exec line.
  std::filesystem::path launcher_link() const;
};

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path default_data_home();

// The running executable (/proc/self/exe, without the " (deleted)" a rebuild leaves there).
std::expected<std::filesystem::path, std::string> running_executable();

// Whether `path` can be an Exec line's program as written, unquoted: an absolute path of letters,
// digits, "/._-+,:@=" and UTF-8 beyond ASCII. Every opener runs such a line, the generic mode of
// xdg-open among them (it cuts the line at blanks, drops backslashes and passes the program through
// the shell unquoted); a quoted program reaches it with its quotes.
bool plain_exec_path(std::string_view path);

// The desktop entry of the handler, with `program` (a plain path) on its Exec line.
std::string link_handler_entry(const LinkHandler& h, const std::filesystem::path& program);

// `list` (a mimeapps.list, possibly empty) with `desktop_id` first among the defaults of `mime` in
// its [Default Applications] group, created when missing. Every other line stays as it was, and
// the handlers named before stay behind ours.
std::string with_default_application(std::string_view list, std::string_view mime, std::string_view desktop_id);

struct LinkHandlerRegistration {
  std::filesystem::path program;  // what the Exec line starts: the executable or the launcher link
  bool changed = false;           // a file was written
  // The lists that would have needed a change and were left as they are: "<list>: <why>".
  std::vector<std::string> left_alone;
};

// Makes sure the entry names the running executable and is the default handler of the scheme.
// Files are replaced atomically and left alone when they already say so. A list that is a
// symbolic link is replaced where the link leads, so the link stays; a read-only list, or a link
// that leads nowhere, is left as it is and named in `left_alone`. An executable whose path
// is not plain is reached through the launcher link; when even that path is not plain, nothing is
// written and the error says why.
std::expected<LinkHandlerRegistration, std::string> register_link_handler(const LinkHandler& h);

// The start-up step of the deep-link service: registers the running executable for `scheme` in the
// user's folders (from the environment unless given) and logs what it did, or why it could not.
void register_link_handler_at_start(const std::string& scheme, const std::string& app_name,
                                    const std::optional<std::filesystem::path>& data_home,
                                    const std::optional<std::filesystem::path>& config_home);

}  // namespace voxlane::shell
