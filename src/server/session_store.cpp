#include "server/session_store.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>
#include <unistd.h>

#include <sodium.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/http.h"
#include "server/secret_service_key_store.h"
#include "server/token_issuer.h"
#include "server/util.h"
#include "store/config.h"
#include "store/toml_text.h"
#include "store/transcript_log.h"

namespace voxlane::server {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "voxlane_lib::session";
// A sealed token file: this prefix, then Base64 of nonce || secretbox(token).
constexpr std::string_view kSealedPrefix = "vxl-sealed-1:";
// A token kept in the private file only because the keyring was locked: this prefix, then the
// token. It is sealed the first time the keyring is open.
constexpr std::string_view kUnsealedPrefix = "vxl-unsealed-1:";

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

// A token or an e-mail is a few hundred bytes; a session file far larger is not one of ours.
constexpr std::size_t kSessionFileLimit = std::size_t{64} << 10;

// The text of a session file, or why there is none.
std::expected<std::string, std::string> read_session_file(const fs::path& p) {
  auto data = files::read_file(p, kSessionFileLimit);
  if (!data) return std::unexpected(data.error().message);
  if (data->empty()) return std::unexpected(std::string("the file is empty"));
  if (!is_valid_utf8(*data)) return std::unexpected(std::string("the file is not valid UTF-8"));
  return std::move(*data);
}

std::optional<std::string> read_text(const fs::path& p) {
  auto text = read_session_file(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The sealed token, or why it could not be sealed.
std::expected<std::string, SealRefusal> seal(const std::string& token) {
  if (!sodium_ready()) return std::unexpected(SealRefusal{false, "the encryption library did not start"});
  auto k = key_store()->sealing_key();
  if (!k) return std::unexpected(k.error());
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                        token.size(), nonce, reinterpret_cast<const unsigned char*>(k->data()));
  sodium_memzero(k->data(), k->size());
  return std::string(kSealedPrefix) + detail::to_base64(out);
}

// The nonce and box of a sealed token file, nullopt when it is not one that could ever open.
std::optional<std::string> sealed_box(std::string_view text) {
  auto bin = detail::from_base64(text.substr(kSealedPrefix.size()));
  if (!bin || bin->size() <= crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  return bin;
}

std::optional<std::string> open_box(const std::string& bin, std::string& key) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(bin.data());
  std::string plain(bin.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int rc = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
      bin.size() - crypto_secretbox_NONCEBYTES, nonce, reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(key.data(), key.size());
  if (rc != 0 || !is_valid_utf8(plain)) return std::nullopt;
  return plain;
}

// The answer of the last unlock prompt: a decline (or no answer) is kept so that the dashboard's
// repeated checks do not ask again after it. Joining a prompt already open is the key store's
// part (TokenKeyStore::find_key).
struct UnlockOutcome {
  std::mutex mu;
  bool declined = false;
  std::string reason;
};
UnlockOutcome g_unlock;

void note_unlock_outcome(bool declined, const std::string& reason) {
  std::lock_guard lk(g_unlock.mu);
  g_unlock.declined = declined;
  g_unlock.reason = reason;
}

// How the last keyring lookup of this thread's request ended its unlock (check_session tells the
// dashboard which).
thread_local UnlockEnd t_unlock_end = UnlockEnd::NotAsked;

KeyAnswer find_key(TokenKeyStore& store, KeyringPrompt prompt, const std::function<void()>& waiting) {
  using K = KeyAnswer::Kind;
  t_unlock_end = UnlockEnd::NotAsked;
  KeyAnswer a = store.find_key(false);
  if (a.kind != K::Locked || prompt == KeyringPrompt::DontAsk) {
    if (a.kind == K::Found) note_unlock_outcome(false, {});
    return a;
  }
  if (prompt == KeyringPrompt::UnlessDeclined) {
    std::lock_guard lk(g_unlock.mu);
    if (g_unlock.declined) return {K::Locked, {}, g_unlock.reason};
  }
  if (waiting) {
    try {
      waiting();
    } catch (const std::exception& e) {
      log::get(kTarget)->error("A request could not tell that it waits for the keyring: {}", e.what());
    }
  }
  try {
    a = store.find_key(true);
  } catch (const std::exception& e) {
    a = {K::Locked, {}, std::string("the keyring failed: ") + e.what()};
  }
  // A prompt that could not be shown is no answer of the user's: the next request asks again.
  note_unlock_outcome(a.kind == K::Locked && !a.prompt_not_shown, a.reason);
  if (a.kind == K::Locked) t_unlock_end = a.prompt_not_shown ? UnlockEnd::NotShown : UnlockEnd::Declined;
  return a;
}

// What the last request found in the keyring: why it stayed locked, or empty when it was not. The
// warning about a locked keyring is written when this changes, not at every request (the
// dashboard asks every two seconds while it waits).
struct KeyringState {
  std::mutex mu;
  std::string locked_reason;
};
KeyringState g_keyring_state;

// Records `locked_reason` (empty: not locked); true when it differs from the last one.
bool note_keyring_state(const std::string& locked_reason) {
  std::lock_guard lk(g_keyring_state.mu);
  if (g_keyring_state.locked_reason == locked_reason) return false;
  g_keyring_state.locked_reason = locked_reason;
  return true;
}

SessionMark mark_of(std::string_view file) {
  SessionMark m{};
  (void)sodium_ready();
  crypto_generichash(m.data(), m.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
  return m;
}

// A sealed token that the keyring's own key cannot open will never open: the session read as
// `file` is over. A session stored since (a sign-in during the keyring's wait) is not that one and
// stays. Whether it ended; false also when the session was signed out meanwhile.
bool end_unopenable_session(const std::string& file, const std::string& why) {
  if (!end_session_if_unchanged(mark_of(file))) {
    log::get(kTarget)->info("The session token read before cannot be opened ({}), but the token file has changed "
                            "since (a sign-in or a sign-out): it is left as it is",
                            why);
    return false;
  }
  log::get(kTarget)->warn("The session token cannot be opened ({}): signed out", why);
  return true;
}

std::expected<void, std::string> write_private(const fs::path& p, std::string_view content) {
  paths::ensure_private_dir(p.parent_path());  // a failure shows in the write below
  return files::atomic_write(p, content, 0600);
}


// Writes of the token file, so that a token sealed after the fact never replaces a newer save or a
// sign-out.
std::mutex g_token_file_mu;

// Replaces the token file with `content` unless it no longer holds `stored` (a newer save or a
// sign-out came first). Whether it was written, or why not.
std::expected<bool, std::string> replace_unless_changed(const std::string& stored, const std::string& content) {
  const fs::path p = session_token_path();
  std::lock_guard lk(g_token_file_mu);
  auto now = read_text(p);
  const bool same = now == stored;
  if (now) sodium_memzero(now->data(), now->size());
  if (!same) return false;
  if (auto r = write_private(p, content); !r) return std::unexpected(r.error());
  return true;
}

// A token kept in the private file because the keyring was locked is sealed as soon as the keyring
// is open and answers without a prompt, unless the file changed meanwhile. `stored` becomes the
// text written, so that the read marks the file as it left it.
void seal_when_open(std::string& stored, const std::string& token, const std::optional<std::string>& issuer) {
  auto sealed = seal(token);
  if (!sealed) return;
  std::string content = detail::stored_session_text(*sealed, issuer);
  auto r = replace_unless_changed(stored, content);
  if (r && *r) std::swap(stored, content);
  sodium_memzero(content.data(), content.size());
  if (!r) log::get(kTarget)->warn("The session token could not be sealed now that the keyring is open: {}", r.error());
  else if (*r) log::get(kTarget)->info("Session token sealed now that the keyring is open: {}", quoted_path(session_token_path()));
}

// Whether a stored form holds a token at all (without opening a sealed one).
bool form_holds_token(std::string_view form) {
  if (form.starts_with(kSealedPrefix)) return sealed_box(form).has_value();
  return form.size() > (form.starts_with(kUnsealedPrefix) ? kUnsealedPrefix.size() : 0);
}

// The token of a stored session (`file`: the token file's whole text, the text written when this
// read seals the token), unsealed here. `superseded` is set when the session turned out unopenable
// but another one was stored meanwhile.
std::expected<std::string, TokenUnavailable> open_token(std::string& file, const detail::StoredSession& s,
                                                        KeyringPrompt prompt, const std::function<void()>& waiting,
                                                        bool& superseded) {
  auto unopenable = [&](const std::string& why) {
    superseded = !end_unopenable_session(file, why);
    return std::unexpected(TokenUnavailable::Unopenable);
  };
  const std::string& form = s.form;
  if (form.starts_with(kUnsealedPrefix)) {
    std::string token = form.substr(kUnsealedPrefix.size());
    if (token.empty()) return std::unexpected(TokenUnavailable::SignedOut);
    seal_when_open(file, token, s.issuer);
    return token;
  }
  if (!form.starts_with(kSealedPrefix)) return form;
  if (!sodium_ready()) return std::unexpected(TokenUnavailable::SignedOut);
  auto box = sealed_box(form);
  if (!box) return unopenable("the sealed file is damaged");
  KeyAnswer key = find_key(*key_store(), prompt, waiting);
  const bool changed = note_keyring_state(key.kind == KeyAnswer::Kind::Locked ? key.reason : std::string());
  switch (key.kind) {
    case KeyAnswer::Kind::Locked:
      if (changed)
        log::get(kTarget)->warn(
            "The session token is sealed with a key in a keyring that stays locked ({}); the "
            "session is kept",
            key.reason);
      return std::unexpected(TokenUnavailable::KeyringLocked);
    case KeyAnswer::Kind::Missing: return unopenable("the keyring answered, unlocked, and " + key.reason);
    case KeyAnswer::Kind::Found:
      if (changed) log::get(kTarget)->info("The keyring that holds the session key is open again");
      break;
  }
  auto plain = open_box(*box, key.key);
  if (!plain || plain->empty()) return unopenable("the keyring's key does not open it");
  return std::move(*plain);
}

// The token file's text and what it holds, whatever server issued it, and the e-mail file read
// just after it.
struct ReadSession {
  std::string file;
  detail::StoredSession stored;
  std::optional<std::string> email;
  explicit ReadSession(std::string text)
      : file(std::move(text)), stored(detail::split_stored_session(file)), email(read_text(session_email_path())) {}
  ReadSession(ReadSession&&) = default;
  ReadSession& operator=(ReadSession&&) = default;
  ~ReadSession() {
    sodium_memzero(file.data(), file.size());
    sodium_memzero(stored.form.data(), stored.form.size());
  }
};
// How a read treats the session files: a request's read may end a session that can never be used
// and write down the server of one from before; a look (the press, the auth mode) changes nothing.
enum class Use { Request, Look };

std::expected<ReadSession, TokenUnavailable> read_session(Use use) {
  auto text = read_text(session_token_path());
  if (!text) return std::unexpected(TokenUnavailable::SignedOut);
  ReadSession r(std::move(*text));
  const char* unusable = nullptr;
  if (r.stored.damaged) unusable = "the server that issued it cannot be read from the file";
  // A sealed token that cannot ever open ends the session, whichever server it is for.
  else if (r.stored.form.starts_with(kSealedPrefix) && !sealed_box(r.stored.form)) unusable = "the sealed file is damaged";
  if (unusable) {
    if (use == Use::Request) end_unopenable_session(r.file, unusable);
    return std::unexpected(TokenUnavailable::Unopenable);
  }
  if (!form_holds_token(r.stored.form)) return std::unexpected(TokenUnavailable::SignedOut);
  return r;
}

// A session stored before sessions named their server takes the one the settings name at its first
// read, but only from a settings file read as written: a broken or missing one falls back to the
// defaults, whose server is not the one the user chose. Whether it now names `base`.
bool name_issuer(ReadSession& r, const std::string& base, Use use) {
  auto written = Config::load_as_written();
  if (!written || server_base(written->api.server_url) != base) return false;
  if (use == Use::Look) return true;  // the next request writes it down
  std::string content = detail::stored_session_text(r.stored.form, base);
  auto replaced = replace_unless_changed(r.file, content);
  if (replaced && *replaced) std::swap(r.file, content);  // the read marks the text it wrote
  sodium_memzero(content.data(), content.size());
  if (!replaced) {
    log::get(kTarget)->warn("The server of the stored session could not be written down: {}", replaced.error());
  } else if (!*replaced) {
    return false;  // a sign-in or sign-out came first: the next read sees it
  } else {
    log::get(kTarget)->info("The stored session named no server; it is now kept for {}, which the settings name",
                            toml_text::debug_quote(base));
  }
  r.stored.issuer = base;
  return true;
}

// The stored session, if it may be used with `server_url` (the settings' own).
std::expected<ReadSession, TokenUnavailable> session_for(std::string_view server_url, Use use) {
  auto r = read_session(use);
  if (!r) return r;
  const std::string base = server_base(server_url);
  // No server named: nothing is sent anywhere, and the callers say so.
  if (base.empty()) return r;
  if (!r->stored.issuer && !name_issuer(*r, base, use)) {
    detail::report_other_server(std::nullopt, base);
    return std::unexpected(TokenUnavailable::OtherServer);
  }
  if (*r->stored.issuer != base) {
    detail::report_other_server(r->stored.issuer, base);
    return std::unexpected(TokenUnavailable::OtherServer);
  }
  detail::report_session_usable();
  return r;
}

}  // namespace

bool keyring_prompt_open() { return key_store()->prompt_open(); }

UnlockEnd last_unlock_end() { return t_unlock_end; }

void set_token_key_store_for_tests(std::shared_ptr<TokenKeyStore> store) {
  {
    std::lock_guard lk(g_store_mu);
    g_store_override = std::move(store);
  }
  note_keyring_state({});
}

std::string quoted_path(const fs::path& p) { return toml_text::debug_quote(p.string()); }

void wire_session_into_store() {
  transcript_log::set_email_provider([] { return load_email(); });
}

fs::path session_token_path() { return paths::roaming_dir() / ".session_token"; }
fs::path session_email_path() { return paths::roaming_dir() / ".session_email"; }

bool has_stored_token() {
  auto text = read_text(session_token_path());
  if (!text) return false;
  const detail::StoredSession s = detail::split_stored_session(std::move(*text));
  return !s.damaged && form_holds_token(s.form);
}

bool has_session_for(std::string_view server_url) { return session_for(server_url, Use::Look).has_value(); }

std::optional<std::string> session_issuer() {
  auto text = read_text(session_token_path());
  if (!text) return std::nullopt;
  detail::StoredSession s = detail::split_stored_session(std::move(*text));
  sodium_memzero(s.form.data(), s.form.size());
  return s.damaged ? std::nullopt : s.issuer;
}

std::expected<std::string, TokenUnavailable> token_for_request(KeyringPrompt prompt, std::string_view server_url,
                                                               const std::function<void()>& waiting,
                                                               SessionRead* read) {
  // A session that turns out unopenable while another was stored meanwhile: the newer one is read.
  return once_more_if_superseded([&](bool& superseded) -> std::expected<std::string, TokenUnavailable> {
    auto r = session_for(server_url, Use::Request);
    if (!r) return std::unexpected(r.error());
    auto token = open_token(r->file, r->stored, prompt, waiting, superseded);
    if (token && read) *read = SessionRead{true, mark_of(r->file), r->email};
    return token;
  });
}

SessionRead session_as_stored() {
  auto text = read_text(session_token_path());
  SessionRead r;
  if (text) {
    r.found = true;
    r.mark = mark_of(*text);
    sodium_memzero(text->data(), text->size());
  }
  r.email = load_email();
  return r;
}

std::string token_error_text(TokenUnavailable why) {
  switch (why) {
    case TokenUnavailable::KeyringLocked: return coded_error("error.keyring_locked");
    case TokenUnavailable::Unopenable: return coded_error("error.session_expired");
    case TokenUnavailable::SignedOut:
    case TokenUnavailable::OtherServer: break;
  }
  return coded_error("dashboard.account.please_log_in");
}

std::optional<std::string> load_token() {
  return once_more_if_superseded([](bool& superseded) -> std::optional<std::string> {
    auto r = read_session(Use::Request);
    if (!r) return std::nullopt;
    auto token = open_token(r->file, r->stored, KeyringPrompt::DontAsk, {}, superseded);
    if (!token) return std::nullopt;
    return std::move(*token);
  });
}

std::optional<std::string> load_email() { return read_text(session_email_path()); }

std::expected<std::optional<std::string>, std::string> email_for_account_files() {
  const fs::path p = session_email_path();
  auto email = read_session_file(p);
  if (email) return std::move(*email);
  if (!has_stored_token()) return std::nullopt;
  return std::unexpected(p.string() + ": the signed-in account's e-mail cannot be read (" + email.error() + ")");
}

bool usable_email(std::string_view email) {
  return !has_control_chars(email) && email.find_first_of("\t\n") == std::string_view::npos;
}

std::expected<void, std::string> save_token(const std::string& token, std::string_view issuer) {
  const fs::path p = session_token_path();
  std::string content;
  const std::string base = server_base(issuer);
  const std::optional<std::string> named = base.empty() ? std::nullopt : std::optional(base);
  if (auto sealed = seal(token)) {
    content = detail::stored_session_text(*sealed, named);
  } else {
    log::warn_once(kTarget, "session-token-unsealed",
                   "The session token is kept in a private file (0600), protected by access control only, not "
                   "encrypted: " +
                       sealed.error().reason);
    content = detail::stored_session_text(sealed.error().locked ? std::string(kUnsealedPrefix) + token : token, named);
  }
  std::unique_lock lk(g_token_file_mu);
  auto r = write_private(p, content);
  lk.unlock();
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

bool save_email_if_unchanged(const SessionRead& read, const std::string& email) {
  if (!read.found) return false;
  std::lock_guard lk(g_token_file_mu);
  auto now = read_text(session_token_path());
  const bool same = now && mark_of(*now) == read.mark;
  if (now) sodium_memzero(now->data(), now->size());
  if (!same) return false;
  (void)save_email(email);  // a failed write is as any save_email's: the caller goes on
  return true;
}

namespace {

// What removing the session files did, for the log.
struct Removal {
  bool existed = false;
  int failed = 0;  // errno of a failed removal of the token file
  bool emptied = false;
};

// Removes the token file, then the e-mail file; the caller holds g_token_file_mu, so that a sign-in
// (whose token save takes it) never lands between the two.
Removal remove_session_files() {
  const fs::path tp = session_token_path();
  std::error_code ec;
  Removal r;
  r.existed = fs::exists(fs::symlink_status(tp, ec));
  if (r.existed && ::unlink(tp.c_str()) != 0) {
    r.failed = errno;
    // Leave nothing usable behind: an empty token file reads as signed out.
    r.emptied = files::UniqueFd(::open(tp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW)).valid();
  }
  const fs::path ep = session_email_path();
  if (fs::exists(fs::symlink_status(ep, ec))) ::unlink(ep.c_str());
  return r;
}

void report_removal(const Removal& r) {
  const fs::path tp = session_token_path();
  if (r.failed)
    log::get(kTarget)->warn("Session token file could not be removed ({}); {}", files::sys_error(r.failed),
                            r.emptied ? "emptied it instead" : "it could not be emptied either");
  if (r.existed) log::get(kTarget)->info("Session token deleted from {}", quoted_path(tp));
  // Copies of the token and e-mail that killed writes left behind go with them.
  files::remove_stale_temp_files(tp);
  files::remove_stale_temp_files(session_email_path());
}

}  // namespace

void delete_session() {
  std::unique_lock lk(g_token_file_mu);
  const Removal r = remove_session_files();
  lk.unlock();
  report_removal(r);
}

bool end_session_if_unchanged(const SessionMark& read) {
  std::unique_lock lk(g_token_file_mu);
  auto now = read_text(session_token_path());
  const bool same = now && mark_of(*now) == read;
  if (now) sodium_memzero(now->data(), now->size());
  if (!same) return false;
  const Removal r = remove_session_files();
  lk.unlock();
  report_removal(r);
  return true;
}

bool end_session_if_unchanged(const SessionRead& read) {
  if (read.found) return end_session_if_unchanged(read.mark);
  std::unique_lock lk(g_token_file_mu);
  auto now = read_text(session_token_path());
  if (now) {
    sodium_memzero(now->data(), now->size());
    return false;
  }
  const Removal r = remove_session_files();
  lk.unlock();
  report_removal(r);
  return true;
}

}  // namespace voxlane::server
