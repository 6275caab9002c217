#pragma once
#include <optional>
#include <string>

#include <httplib.h>
#include <sodium.h>

namespace voxlane::testserver {

// The loopback server's sign-in page. Opening it (GET /auth/login?nonce=N) signs nobody in: it
// names the account and shows a button, and only pressing it (the page's own form, POST
// /auth/login) issues a token. A link or an <img> of any web page, or anyone on this machine who
// loads the address, gets the page and nothing else. The form carries a key made from the nonce
// with a secret of this server, which another web page cannot read; a POST that names another web
// origin is refused; and the connection it comes on must belong to the account that runs the
// server (the user's own browser), asked of the kernel for that very socket.
class SignInPage {
 public:
  SignInPage();  // a fresh secret (libsodium must be initialised)

  struct Page {
    std::string html;
    httplib::Headers headers;  // keep it out of frames and caches
  };
  Page page(const std::string& nonce, const std::string& email) const;
  // The answer to a pressed button (200): "Signed in as …" with a link back to voxlane, and a refresh
  // that sends the browser on to `link` by itself, so the tab shows that the sign-in worked.
  static Page signed_in(const std::string& link, const std::string& email);
  // Why the POST `req` with its form fields `form` may not sign in; nullopt when it may. `port`:
  // this server's.
  std::optional<std::string> refusal(const httplib::Request& req, const httplib::Params& form, int port) const;
  // The nonce the form carries (empty when it has none, or two).
  static std::string nonce_of(const httplib::Params& form);

 private:
  std::string form_key(const std::string& nonce) const;
  unsigned char secret_[crypto_auth_KEYBYTES];
};

}  // namespace voxlane::testserver
