#include "server/session_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <libsecret/secret.h>
#include <sodium.h>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/util.h"
#include "store/toml_text.h"
#include "store/transcript_log.h"

namespace voxlane::server {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "voxlane_lib::session";
// A sealed token file: this prefix, then Base64 of nonce || secretbox(token).
constexpr std::string_view kSealedPrefix = "vxl-sealed-1:";

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.tarnwell.voxlane.SessionKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

class SecretServiceKeyStore final : public TokenKeyStore {
 public:
  std::optional<std::string> key(bool create) override {
    GError* err = nullptr;
    gchar* found = secret_password_lookup_sync(key_schema(), nullptr, &err, "purpose", "session-token", nullptr);
    if (err) {
      g_error_free(err);
      return std::nullopt;
    }
    if (found) {
      auto k = detail::from_base64(found);
      secret_password_free(found);
      if (k && k->size() == crypto_secretbox_KEYBYTES) return k;
      if (!create) return std::nullopt;  // a damaged key is replaced only when saving
    }
    if (!create) return std::nullopt;
    std::string fresh(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    const std::string b64 = detail::to_base64(fresh);
    const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "voxlane session key",
                                                   b64.c_str(), nullptr, &err, "purpose", "session-token", nullptr);
    sodium_memzero(const_cast<char*>(b64.data()), b64.size());
    if (err) g_error_free(err);
    if (!ok) return std::nullopt;
    return fresh;
  }
};

std::mutex g_store_mu;
std::shared_ptr<TokenKeyStore> g_store_override;

std::shared_ptr<TokenKeyStore> key_store() {
  std::lock_guard lk(g_store_mu);
  if (g_store_override) return g_store_override;
  return secret_service_key_store();
}

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::string> read_text(const fs::path& p) {
  auto data = files::read_file(p);
  if (!data || data->empty() || !is_valid_utf8(*data)) return std::nullopt;
  return std::move(*data);
}

std::optional<std::string> seal(const std::string& token) {
  if (!sodium_ready()) return std::nullopt;
  auto k = key_store()->key(true);
  if (!k) return std::nullopt;
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                        token.size(), nonce, reinterpret_cast<const unsigned char*>(k->data()));
  sodium_memzero(k->data(), k->size());
  return std::string(kSealedPrefix) + detail::to_base64(out);
}

std::optional<std::string> unseal(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  auto bin = detail::from_base64(text.substr(kSealedPrefix.size()));
  if (!bin || bin->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  auto k = key_store()->key(false);
  if (!k) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(bin->data());
  std::string plain(bin->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int rc = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
      bin->size() - crypto_secretbox_NONCEBYTES, nonce, reinterpret_cast<const unsigned char*>(k->data()));
  sodium_memzero(k->data(), k->size());
  if (rc != 0 || plain.empty() || !is_valid_utf8(plain)) return std::nullopt;
  return plain;
}

std::expected<void, std::string> write_private(const fs::path& p, std::string_view content) {
  paths::ensure_private_dir(p.parent_path());  // a failure shows in the write below
  return files::atomic_write(p, content, 0600);
}

}  // namespace

std::shared_ptr<TokenKeyStore> secret_service_key_store() {
  static auto store = std::make_shared<SecretServiceKeyStore>();
  return store;
}

void set_token_key_store_for_tests(std::shared_ptr<TokenKeyStore> store) {
  std::lock_guard lk(g_store_mu);
  g_store_override = std::move(store);
}

std::string quoted_path(const fs::path& p) { return toml_text::debug_quote(p.string()); }

void wire_session_into_store() {
  transcript_log::set_email_provider([] { return load_email(); });
}

fs::path session_token_path() { return paths::roaming_dir() / ".session_token"; }
fs::path session_email_path() { return paths::roaming_dir() / ".session_email"; }

std::optional<std::string> load_token() {
  auto text = read_text(session_token_path());
  if (!text) return std::nullopt;
  if (text->starts_with(kSealedPrefix)) return unseal(*text);
  return text;
}

std::optional<std::string> load_email() { return read_text(session_email_path()); }

std::expected<void, std::string> save_token(const std::string& token) {
  const fs::path p = session_token_path();
  std::string content;
  if (auto sealed = seal(token)) {
    content = std::move(*sealed);
  } else {
    log::warn_once(kTarget, "session-token-unsealed",
                   "No Secret Service answered: the session token is kept in a private file (0600), protected "
                   "by access control only, not encrypted");
    content = token;
  }
  auto r = write_private(p, content);
  sodium_memzero(content.data(), content.size());
  if (!r) return std::unexpected("Failed to save token: " + r.error());
  log::get(kTarget)->info("Session token saved to {}", quoted_path(p));
  return {};
}

std::expected<void, std::string> save_email(const std::string& email) {
  auto r = write_private(session_email_path(), email);
  if (!r) return std::unexpected("Failed to save email: " + r.error());
  return {};
}

void delete_session() {
  const fs::path tp = session_token_path();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(tp, ec))) {
    if (::unlink(tp.c_str()) != 0) {
      const int err = errno;
      // Leave nothing usable behind: an empty token file reads as signed out.
      const bool emptied = files::UniqueFd(::open(tp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW)).valid();
      log::get(kTarget)->warn("Session token file could not be removed ({}); {}", files::sys_error(err),
                              emptied ? "emptied it instead" : "it could not be emptied either");
    }
    log::get(kTarget)->info("Session token deleted from {}", quoted_path(tp));
  }
  const fs::path ep = session_email_path();
  if (fs::exists(fs::symlink_status(ep, ec))) ::unlink(ep.c_str());
  // Copies of the token and e-mail that killed writes left behind go with them.
  files::remove_stale_temp_files(tp);
  files::remove_stale_temp_files(ep);
}

}  // namespace voxlane::server
