#pragma once
// The program's private origin, which the page views serve every page from: what a served page
// is, the origin's scheme and name, and the policy sent with every page. No GTK or WebKit here, so
// that whoever fills the pages in (the program, tests) needs neither.
#include <string>
#include <string_view>

namespace voxlane::shell {

struct ServedPage {
  std::string content_type;
  std::string body;
};

// Scheme and host of the private origin every page is served from.
inline constexpr std::string_view kPageScheme = "voxlane-app";
inline constexpr std::string_view kPageOrigin = "voxlane-app://localhost";
// Sent with every served page: only the program's own origin; no inline or remote script.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; media-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-src 'none'; frame-ancestors 'none'";

}  // namespace voxlane::shell
