#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace voxlane::server {

// The signed-in session: the bearer token and the account's e-mail, two small files in the data
// folder. Nothing is cached; every caller reads the files again, so a deletion takes effect at once.
std::filesystem::path session_token_path();
std::filesystem::path session_email_path();

// The token, or nullopt when the file is missing, unreadable, empty, not UTF-8, or sealed with a
// key that is gone or does not open it. A plain-text file is read as the token itself.
std::optional<std::string> load_token();
// The e-mail exactly as stored, or nullopt when missing, unreadable, empty or not UTF-8.
std::optional<std::string> load_email();

// Both replace their file atomically (0600 in a 0700 folder). The token is sealed with a key kept in
// the Secret Service; without one it is stored as a private file and a warning says so once per run.
// Errors: "Failed to save token: {}" / "Failed to save email: {}".
std::expected<void, std::string> save_token(const std::string& token);
std::expected<void, std::string> save_email(const std::string& email);

// Removes the token file, then the e-mail file. A token file that cannot be removed is emptied
// instead (an empty file reads as signed out), and the failure is logged.
void delete_session();

// Where the key that seals the token lives. The real one is the Secret Service.
class TokenKeyStore {
 public:
  virtual ~TokenKeyStore() = default;
  // The 32-byte key, created and stored first when `create` is set and none exists. nullopt when
  // no keyring answers (or, without `create`, none is stored).
  virtual std::optional<std::string> key(bool create) = 0;
};
std::shared_ptr<TokenKeyStore> secret_service_key_store();
// Tests swap the key store; nullptr goes back to the Secret Service.
void set_token_key_store_for_tests(std::shared_ptr<TokenKeyStore> store);

// Makes the transcript log follow the stored e-mail (its per-user file). Called once at start-up.
void wire_session_into_store();

// Text of a path as log lines show it: in double quotes, escaped.
std::string quoted_path(const std::filesystem::path& p);

}  // namespace voxlane::server
