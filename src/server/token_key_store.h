#pragma once
// Where the key that seals the session token lives: the seam between the session files
// (session_store.h) and the keyring that holds the key (secret_service_key_store.h; tests put keys
// in memory).
#include <expected>
#include <string>

namespace voxlane::server {

// What the keyring said when asked for the key that opens the token.
struct KeyAnswer {
  enum class Kind {
    Found,    // `key` holds it
    Missing,  // the keyring answered, unlocked, and holds no usable key
    Locked,   // the keyring holding it is locked, declined to unlock, or did not answer
  } kind = Kind::Missing;
  std::string key;
  std::string reason;  // why not, for the log
  // Locked because the unlock prompt could not be shown at all (its prompter did not start: no
  // display, a broken install), not because the user declined it.
  bool prompt_not_shown = false;
};

// Why no key can seal a token now. `locked`: the keyring is there but locked, so a token kept in a
// private file meanwhile is sealed once it is open.
struct SealRefusal {
  bool locked = false;
  std::string reason;
};

// Where the key that seals the token lives. The real one is the Secret Service.
class TokenKeyStore {
 public:
  virtual ~TokenKeyStore() = default;
  // The 32-byte key. With `unlock`, a locked keyring is asked to unlock first (the desktop's own
  // prompt); without, it is only reported. One prompt at a time: a call that finds the store's
  // prompt open waits for that prompt's answer and takes it, rather than opening another (this is
  // the one place where requests that need the unlock join).
  virtual KeyAnswer find_key(bool unlock) = 0;
  // A key to seal a new token: the stored one, or a fresh one stored in the default keyring. Never
  // makes a keyring and never prompts; the error says why there is none.
  virtual std::expected<std::string, SealRefusal> sealing_key() = 0;
  // Whether an unlock prompt of ours is on screen (it stays there until the user answers it, also
  // after the request that opened it has given up).
  virtual bool prompt_open() { return false; }
};

}  // namespace voxlane::server
