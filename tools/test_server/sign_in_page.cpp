#include "test_server/sign_in_page.h"

#include <strings.h>
#include <unistd.h>

#include "test_server/peer_account.h"

namespace voxlane::testserver {
namespace {

std::string escape_html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// No frame may hold the page (a click inside someone else's page is not the user's), nothing keeps
// it, and its form goes only here, then on to voxlane. The referrer stays on this origin: a policy
// of no referrer at all would have the browser send its form with the origin "null".
httplib::Headers page_headers() {
  return {{"Content-Security-Policy",
           "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' voxlane:; frame-ancestors 'none'; "
           "base-uri 'none'"},
          {"X-Frame-Options", "DENY"},
          {"Cache-Control", "no-store"},
          {"Referrer-Policy", "same-origin"}};
}

const char* kStyle =
    "<style>body{font:16px/1.5 sans-serif;margin:4em auto;max-width:28em;padding:0 1em}"
    "button{font:inherit;padding:.5em 1.5em}</style>";

std::string field(const httplib::Params& form, const char* name) {
  auto [first, last] = form.equal_range(name);
  if (first == last || std::next(first) != last) return {};  // absent, or given twice
  return first->second;
}

}  // namespace

SignInPage::SignInPage() { crypto_auth_keygen(secret_); }

std::string SignInPage::form_key(const std::string& nonce) const {
  unsigned char mac[crypto_auth_BYTES];
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), secret_);
  char hex[2 * crypto_auth_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

SignInPage::Page SignInPage::page(const std::string& nonce, const std::string& email) const {
  return {"<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in to voxlane</title>" +
              std::string(kStyle) +
              "</head><body>\n<h1>Sign in to voxlane</h1>\n<p>The loopback server on this computer signs you in "
              "as <b>" +
              escape_html(email) +
              "</b>.</p>\n<form method=\"post\" action=\"/auth/login\">\n"
              "<input type=\"hidden\" name=\"nonce\" value=\"" +
              escape_html(nonce) +
              "\">\n"
              "<input type=\"hidden\" name=\"form_key\" value=\"" +
              form_key(nonce) +
              "\">\n"
              "<button type=\"submit\" autofocus>Sign in</button>\n</form>\n</body></html>\n",
          page_headers()};
}

SignInPage::Page SignInPage::signed_in(const std::string& link, const std::string& email) {
  // The browser shows this page and goes on to voxlane by itself (a refresh at once, as the page's
  // policy allows no script); the link is there for a browser that asks first or does not follow.
  const std::string to = escape_html(link);
  return {"<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
          "<meta http-equiv=\"refresh\" content=\"0;url=" +
              to + "\"><title>Signed in</title>" + std::string(kStyle) + "</head><body>\n<p>Signed in as <b>" +
              escape_html(email) + "</b>. <a href=\"" + to + "\">Return to voxlane</a></p>\n</body></html>\n",
          page_headers()};
}

std::string SignInPage::nonce_of(const httplib::Params& form) { return field(form, "nonce"); }

std::optional<std::string> SignInPage::refusal(const httplib::Request& req, const httplib::Params& form,
                                               int port) const {
  // Browsers name the page a form was sent from; only this server's own page may sign in.
  if (req.get_header_value_count("Origin") > 1) return "the sign-in names more than one origin";
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    const std::string p = ":" + std::to_string(port);
    if (strcasecmp(origin.c_str(), ("http://127.0.0.1" + p).c_str()) != 0 &&
        strcasecmp(origin.c_str(), ("http://localhost" + p).c_str()) != 0)
      return "a sign-in is taken only from this server's own page, not from " + origin;
  }
  const std::string key = field(form, "form_key");
  const std::string want = form_key(nonce_of(form));
  if (key.size() != want.size() || sodium_memcmp(key.data(), want.data(), want.size()) != 0)
    return "this is not the sign-in page of this server as it runs now: start the sign-in again from voxlane";
  const auto owner = peer_uid(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
  if (!owner) return "the account this connection comes from cannot be told, so nobody is signed in";
  if (*owner != ::geteuid())
    return "only the account that runs this server signs in here (this connection is user id " +
           std::to_string(*owner) + "'s)";
  return std::nullopt;
}

}  // namespace voxlane::testserver
