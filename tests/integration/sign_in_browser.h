#pragma once
// A stand-in for the user's browser on the loopback server's sign-in page, as an sh script that
// tests put on PATH as xdg-open: it loads the page at "$1", presses its button (the page's form,
// sent with the page's origin as a browser sends it) and has the link the "Signed in" page sends
// the browser on to in $link; `then` (sh lines) does the rest, for example hands $link to voxlane.
#include <filesystem>
#include <fstream>
#include <string>

namespace voxlane::testing {

// The value of the sign-in page's hidden form field `name`.
inline std::string form_field(const std::string& page, const std::string& name) {
  const std::string mark = "name=\"" + name + "\" value=\"";
  const auto at = page.find(mark);
  if (at == std::string::npos) return {};
  const auto begin = at + mark.size();
  return page.substr(begin, page.find('"', begin) - begin);
}

// The link the loopback server's "Signed in" page sends the browser on to (its refresh), with the
// page's HTML escapes undone; empty when the page has none.
inline std::string hand_over_link(const std::string& page) {
  const std::string mark = "http-equiv=\"refresh\" content=\"0;url=";
  const auto at = page.find(mark);
  if (at == std::string::npos) return {};
  const auto begin = at + mark.size();
  std::string link = page.substr(begin, page.find('"', begin) - begin);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""},
                                 {"&lt;", "<"}, {"&gt;", ">"}})
    for (auto p = link.find(from); p != std::string::npos; p = link.find(from, p + to.size()))
      link.replace(p, from.size(), to);
  return link;
}

// A stand-in browser script at `script`.
inline bool write_sign_in_browser(const std::filesystem::path& script, const std::string& then) {
  std::ofstream(script) << "#!/bin/sh\n"
                           "page=$(curl -s --noproxy '*' \"$1\")\n"
                           "origin=${1%%/auth/login*}\n"
                           "field() { printf '%s\\n' \"$page\" | sed -n \"s/.*name=\\\"$1\\\" value=\\\"\\([^\\\"]*\\)\\\".*/\\1/p\"; }\n"
                           "link=$(curl -s --noproxy '*' -H \"Origin: $origin\" \\\n"
                           "  --data-urlencode \"nonce=$(field nonce)\" --data-urlencode \"form_key=$(field form_key)\" \\\n"
                           "  \"$origin/auth/login\" | sed -n 's/.*http-equiv=\"refresh\" content=\"0;url=\\([^\"]*\\)\".*/\\1/p' \\\n"
                           "  | sed 's/&amp;/\\&/g')\n"
                        << then;
  std::error_code ec;
  std::filesystem::permissions(script, std::filesystem::perms::owner_all, ec);
  return !ec && std::filesystem::file_size(script, ec) > 0;
}

}  // namespace voxlane::testing
