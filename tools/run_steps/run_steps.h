#pragma once
// The steps of scripts/run that must decide as voxlane itself does: what the settings file gives as
// server_url, pointing it at the loopback test server (voxlane's settings reader and writer), and
// whether a server of this account answers at an address (voxlane's request code, with its owner
// check and without proxies for this machine). Each is one operation of the voxlane-run-steps
// program; the return value is the program's exit code.
#include <optional>
#include <string>

namespace voxlane::runsteps {

// Prints "=" and the server_url the settings file FILE names, or nothing when it names none. Exit
// code 3, with the reason printed instead, when voxlane cannot read the file: it then runs on its
// default settings, and the file is to be left as it is.
int print_settings_server_url(const std::string& file);

struct PointOptions {
  // What print_settings_server_url gave when the script decided ("=URL", or empty for none): the
  // file is changed only while it still names that.
  std::string was;
  bool check_only = false;
  // Where to keep a copy of the file as it was before it is changed (none when there was no file).
  std::optional<std::string> keep_as;
};
// Sets the server_url of FILE to `url` where it stands (a missing file becomes an [api] table with
// it), through voxlane's own atomic settings write; with `check_only` only whether that can be
// done. The file is written only while it is still the one that was read: a save made meanwhile is
// never written over. Prints "kept PATH" once the copy is kept, and "mode NNN" when the file it
// replaced had another mode than voxlane's 600. Exit code 3 (the reason on standard error) when it
// cannot be done, 4 when the file changed since the script read it; nothing is written then, and
// no copy is left.
int point_settings_at(const std::string& file, const std::string& url, const PointOptions& options);

// Exit code 0 when a server of this account answers at `url` (a plain-http loopback origin; for
// "localhost" at each address the name may reach); 2 when a socket of another account could take
// the connection (nothing is sent to it); 1 when nothing answers. Says which on standard output.
int probe_own_server(const std::string& url);

}  // namespace voxlane::runsteps
