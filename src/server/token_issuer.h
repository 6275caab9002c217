#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace voxlane::server::detail {

// The token file names the server that issued the token: after the token's own stored form (sealed,
// kept unsealed, or plain) comes a line feed, "vxl-issuer-1:" and the server's origin (server_url
// without its trailing "/"). A file without that line is from before sessions named their server.
struct StoredSession {
  std::string form;                   // the token's stored form
  std::optional<std::string> issuer;  // the origin of the server that issued it
  bool damaged = false;               // the issuer line is there but cannot be read
};
StoredSession split_stored_session(std::string text);
std::string stored_session_text(std::string_view form, const std::optional<std::string>& issuer);

// Say in the log why the stored session is not used with the server the settings name (`named`):
// it was issued by `issuer`, or names no server and the settings could not be read as written. Once
// for each such state, again after the session was usable in between.
void report_other_server(const std::optional<std::string>& issuer, const std::string& named);
void report_session_usable();

}  // namespace voxlane::server::detail
