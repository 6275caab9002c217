#pragma once
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/token_key_store.h"

namespace voxlane::server {

// The signed-in session: the bearer token and the account's e-mail, two small files in the data
// folder. Nothing is cached; every caller reads the files again, so a deletion takes effect at once.
// The token file also names the server that issued the token, and a request carries the token only
// to that server: while the settings name another one (a typo, or a broken settings file that fell
// back to the defaults), the session is kept but not used, as if signed out for that server, and
// the log says why. A session stored before sessions named their server takes the one the settings
// file names at its first request (the user's own file, never defaults that stand in for a broken
// one: see Config::load_as_written).
std::filesystem::path session_token_path();
std::filesystem::path session_email_path();

// Whether a session is stored: a token file with content, sealed or plain, whatever server issued
// it. Reads the file only and never asks the keyring, so it answers at once on any thread (the main
// loop and the key thread included).
bool has_stored_token();
// Whether a session is stored that may be used with `server_url` (the settings' server_url): one
// issued by that server (its origin, trailing "/" removed), one from before sessions named their
// server while the user's own settings file names `server_url` (the next request writes it down),
// or any stored one when `server_url` names no server (then nothing is sent anywhere). Reads the
// session and settings files only: it never writes, seals or removes them (a session that can
// never be used is ended by the next request), never asks the keyring, and may log once why a
// session is not used with that server.
bool has_session_for(std::string_view server_url);
// The origin of the server that issued the stored session; nullopt when none is stored or it does
// not say.
std::optional<std::string> session_issuer();

// The token file as a request read it (a digest of its whole text, not the token): an answer
// that ends the session (a 401) ends that session only, not one signed in while it waited.
using SessionMark = std::array<unsigned char, 32>;

// The session as a request read it: the token file as the read left it (a read that seals a token
// kept unsealed, or writes down the server of a session from before, marks the text it wrote) and
// the e-mail read with it, which names the account's own files. `found` is false when there was
// no token file with content: ending such a session removes only what is left of it (an empty
// token file, a lone e-mail file) while no session has been stored since.
struct SessionRead {
  bool found = false;
  SessionMark mark{};
  std::optional<std::string> email;
};
// The session files as they stand now, without asking the keyring and without writing anything.
SessionRead session_as_stored();

// An answer about a session that was replaced while the request waited (a sign-in landed) says
// nothing about the one stored since: `attempt` sets its flag when that happened, and it is made
// once more, with the newer session. One retry: a session replaced again meanwhile is answered for.
template <class Attempt>
auto once_more_if_superseded(Attempt&& attempt) {
  bool superseded = false;
  auto result = attempt(superseded);
  if (!superseded) return result;
  superseded = false;
  return attempt(superseded);
}

// Why a request has no token to send.
enum class TokenUnavailable {
  SignedOut,      // no token file (or an empty or unreadable one)
  KeyringLocked,  // sealed, and the keyring holding its key stayed locked or did not answer: kept
  Unopenable,     // sealed, and the keyring's key does not open it: the session is deleted
  OtherServer,    // issued by another server than `server_url`, or by an unknown one while the
                  // settings are not the user's own (see Config::load_as_written): kept, not sent
};
// Whether a locked keyring may be asked to unlock (the desktop's own prompt, one at a time).
enum class KeyringPrompt {
  Ask,             // the user is waiting for this request (a dictation, an account action)
  UnlessDeclined,  // as Ask, but not again after the last prompt was declined or went unanswered
  DontAsk,         // background work: a locked keyring is simply reported
};

// The token for a request to `server_url` (the settings' server_url the request is sent to),
// unsealed here. It may wait for the keyring (bounded) and, with a prompt, for the user: call it
// only on worker threads, where the request is sent. `waiting` is called (on this thread, once)
// when the request starts waiting for the locked keyring's unlock: its own prompt or one already
// open. Whenever the keyring is found locked for another reason than the last time, a warning says
// so; a key read since makes the next lock a change again.
// `read`, when given, receives the session the token came from (for end_session_if_unchanged),
// set only when a token is given. A session found unopenable is ended, unless another one was
// stored while the keyring was asked (a sign-in during its prompt): that one is read instead.
std::expected<std::string, TokenUnavailable> token_for_request(KeyringPrompt prompt, std::string_view server_url,
                                                               const std::function<void()>& waiting = {},
                                                               SessionRead* read = nullptr);
// What a request tells its caller when it has no token: the coded "please log in" text for
// SignedOut and OtherServer, the coded "keyring locked" text (the pages say how to unlock it), or
// the coded session expiry for Unopenable.
std::string token_error_text(TokenUnavailable why);
// The stored token whatever server issued it (nothing may be sent with it: requests take
// token_for_request), or nullopt when none can be read without a prompt.
std::optional<std::string> load_token();
// The e-mail exactly as stored, or nullopt when missing, unreadable, empty or not UTF-8.
std::optional<std::string> load_email();
// The e-mail that names the account's own files: the stored one; nullopt when there is none and no
// session is stored either (the account-less files). While a session is stored, an e-mail that
// cannot be read is an error naming the e-mail file and why: the account's files are unknown then,
// and the account-less ones are not the account's.
std::expected<std::optional<std::string>, std::string> email_for_account_files();
// Whether an e-mail address from outside (the sign-in callback, the server's session answer) may be
// stored: well-formed UTF-8 without any control character, tab and line feed included (it names
// the user's files, is shown on the pages and written to the log).
bool usable_email(std::string_view email);

// Both replace their file atomically (0600 in a 0700 folder). The token is sealed with a key kept in
// the Secret Service; where none can be kept (no Secret Service, no default keyring, a locked one:
// saving never makes a keyring and never prompts) it is stored as a private file and a warning
// gives the reason once per run. `issuer`: the server that issued the token (its server_url).
// Errors: "Failed to save token: {}" / "Failed to save email: {}".
std::expected<void, std::string> save_token(const std::string& token, std::string_view issuer);
std::expected<void, std::string> save_email(const std::string& email);
// save_email, but only while the token file still holds the session `read` (an answer about that
// session names its e-mail, not that of one signed in since). False when the session changed; a
// failed write is ignored, as the e-mail refresh ignores it.
bool save_email_if_unchanged(const SessionRead& read, const std::string& email);

// Removes the token file, then the e-mail file. A token file that cannot be removed is emptied
// instead (an empty file reads as signed out), and the failure is logged.
void delete_session();
// delete_session, but only while the token file still holds what the request marked `read` read:
// a session stored since (a sign-in), or none, is left as it is. Whether it removed the session.
bool end_session_if_unchanged(const SessionMark& read);
// The same for a session as read: one that was not `found` is ended (its empty token file and
// lone e-mail file removed) only while there is still no token file with content.
bool end_session_if_unchanged(const SessionRead& read);

// Whether an unlock prompt of ours is on screen or being asked for (the key store's own answer):
// the dashboard, waiting for the keyring, says so rather than only asking for an unlock.
bool keyring_prompt_open();
// How the last request on this thread that found the keyring locked ended with its unlock: not
// asked (background work, a repeat, a Secret Service that did not answer), declined (the user's
// Cancel, or no answer within the limit), or a prompt that could not be shown at all (its prompter
// did not start). A prompt that could not be shown does not count as declined: the next request
// that may prompt asks again.
enum class UnlockEnd { NotAsked, Declined, NotShown };
UnlockEnd last_unlock_end();
// Tests swap the key store; nullptr goes back to the Secret Service. What the last request found in
// the keyring is forgotten.
void set_token_key_store_for_tests(std::shared_ptr<TokenKeyStore> store);

// Makes the transcript log follow the stored e-mail (its per-user file). Called once at start-up.
void wire_session_into_store();

// Text of a path as log lines show it: in double quotes, escaped.
std::string quoted_path(const std::filesystem::path& p);

}  // namespace voxlane::server
