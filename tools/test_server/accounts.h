#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace voxlane::testserver {

struct Account {
  std::string email;
  std::string plan = "free";
  bool logged_in = true;
  nlohmann::json extra = nlohmann::json::object();  // further SessionInfo keys
};

// What the server keeps of one account: its profile and its data, whichever of its sessions wrote
// them.
struct AccountRecord {
  Account account;
  nlohmann::json dictionary;  // null: no list stored yet
  nlohmann::json usage;       // null: nothing counted yet
};

// The accounts, by e-mail, and the session tokens that reach them. A token only names its
// account: signing out ends the token and nothing else, and the account's data stays with the
// account. Tokens of the sign-in page are fresh until their first request; at most
// kMaxFreshSignIns stay fresh, and a new one beyond that ends the oldest fresh one. A token that
// has been used, or was given otherwise (`add_token`), stays until it is signed out or its account
// is deleted. Not thread-safe: the server guards it with its own lock.
class AccountBook {
 public:
  static constexpr std::size_t kMaxFreshSignIns = 16;

  // A lasting token of `account` (whose profile replaces the one kept for its e-mail).
  void add_token(const std::string& token, const Account& account);
  // A fresh token of the sign-in page for `account`.
  void add_sign_in(const std::string& token, const Account& account);
  bool has_token(const std::string& token) const;
  // The account that `token` reaches; nullptr for an unknown token.
  AccountRecord* record(const std::string& token);
  const AccountRecord* record(const std::string& token) const;
  // A request came with `token`: a fresh sign-in becomes lasting. Whether the book changed.
  bool use(const std::string& token);
  // Ends `token` alone.
  void sign_out(const std::string& token);
  // Deletes the account that `token` reaches, its data and every token of it.
  void delete_account(const std::string& token);

  // {"accounts": {e-mail: {"account", "dictionary", "usage"}}, "tokens": {token: {"email",
  // "lasting"}}, "fresh_sign_ins": [token, ...]}
  nlohmann::json to_json() const;
  // Reads what to_json wrote. `legacy` reads the form of earlier servers instead, which kept the
  // account, dictionary and usage per token ("tokens", "dictionaries", "usage"): each token becomes
  // a lasting token of its e-mail's account (which of them is the user's own cannot be told, and
  // none may end), the account's dictionary is the newest of its tokens' lists and its usage the
  // sum of their counters. Entries of a wrong type are skipped, and kept as they were: to_json
  // writes them back, with every top-level field this form does not know (a later server's), under
  // their own names (entries of the earlier form that were not read: under "unread_earlier").
  static AccountBook from_json(const nlohmann::json& state, bool legacy);

 private:
  struct Session {
    std::string email;
    bool lasting = false;
  };
  AccountRecord& record_for(const Account& account);
  void forget(const std::string& token);

  std::map<std::string, AccountRecord> accounts_;
  std::map<std::string, Session> tokens_;
  std::deque<std::string> fresh_;  // oldest first
  // What from_json read but did not take: top-level fields, and entries of "accounts" and "tokens".
  nlohmann::json unread_ = nlohmann::json::object();
  nlohmann::json unread_accounts_ = nlohmann::json::object();
  nlohmann::json unread_tokens_ = nlohmann::json::object();
};

nlohmann::json account_json(const Account& a);
Account account_of(const nlohmann::json& j);

}  // namespace voxlane::testserver
