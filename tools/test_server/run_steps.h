#pragma once
// The steps of scripts/run that must decide as voxlane itself does: what the settings file gives as
// server_url, pointing it at the loopback test server (voxlane's settings reader and writer), and
// whether a server of this account answers at an address (voxlane's request code, with its owner
// check and without proxies for this machine). Each is one operation of the voxlane-test-server
// program; the return value is the program's exit code.
#include <string>

namespace voxlane::testserver {

// Prints "=" and the server_url the settings file FILE names, or nothing when it names none. Exit
// code 3, with the reason printed instead, when voxlane cannot read the file: it then runs on its
// default settings, and the file is to be left as it is.
int print_settings_server_url(const std::string& file);

// Sets the server_url of FILE to `url` where it stands (a missing file becomes an [api] table with
// it), through voxlane's own atomic settings write; with `check_only` only whether that can be
// done. Exit code 3 (the reason on standard error) when it cannot: nothing is written then.
int point_settings_at(const std::string& file, const std::string& url, bool check_only);

// Exit code 0 when a server of this account answers at `url` (a plain-http loopback origin; for
// "localhost" at each address the name may reach); 2 when a socket of another account could take
// the connection (nothing is sent to it); 1 when nothing answers. Says which on standard output.
int probe_own_server(const std::string& url);

}  // namespace voxlane::testserver
