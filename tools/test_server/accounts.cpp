/*
 * Keeps account records by e-mail and maps session tokens to those e-mails, so several tokens can
 * share one record. The token map and the queue of fresh tokens must change together, because the
 * queue decides which token is dropped when too many are waiting. The book can be written as JSON
 * and rebuilt from it or from an older per-token form, carrying along entries it could not read.
 */
#include "test_server/accounts.h"

#include <algorithm>
#include <cstdint>

namespace voxlane::testserver {
using nlohmann::json;

json account_json(const Account& a) {
  return {{"email", a.email}, {"plan", a.plan}, {"logged_in", a.logged_in}, {"extra", a.extra}};
}

// A field that is missing or of the wrong type keeps the default of Account: {"plan": 7} gives the
// plan "free" and logged_in true.
Account account_of(const json& j) {
  Account a;
  if (auto it = j.find("email"); it != j.end() && it->is_string()) a.email = *it;
  if (auto it = j.find("plan"); it != j.end() && it->is_string()) a.plan = *it;
  if (auto it = j.find("logged_in"); it != j.end() && it->is_boolean()) a.logged_in = *it;
  if (auto it = j.find("extra"); it != j.end() && it->is_object()) a.extra = *it;
  return a;
}

AccountRecord& AccountBook::record_for(const Account& account) {
  // An unknown e-mail gets a new record here with null dictionary and usage. A known one keeps its
  // data, as only the profile is replaced.
  AccountRecord& r = accounts_[account.email];
  r.account = account;
  return r;
}

void AccountBook::add_token(const std::string& token, const Account& account) {
  record_for(account);
  // A token that was fresh must leave the queue, or a later sign-in could still drop it.
  std::erase(fresh_, token);
  tokens_[token] = {account.email, true};
}

void AccountBook::add_sign_in(const std::string& token, const Account& account) {
  record_for(account);
  tokens_[token] = {account.email, false};
  fresh_.push_back(token);
  // With 16 tokens waiting, the 17th makes the queue too long and the one at the front goes, from
  // the token map as well. Its account stays.
  while (fresh_.size() > kMaxFreshSignIns) {
    tokens_.erase(fresh_.front());
    fresh_.pop_front();
  }
}

bool AccountBook::has_token(const std::string& token) const { return tokens_.count(token) > 0; }

// The pointer leads into the map and stays valid while other accounts come and go, but not after
// delete_account removes this one.
AccountRecord* AccountBook::record(const std::string& token) {
  auto t = tokens_.find(token);
  if (t == tokens_.end()) return nullptr;
  auto a = accounts_.find(t->second.email);
  return a == accounts_.end() ? nullptr : &a->second;
}

const AccountRecord* AccountBook::record(const std::string& token) const {
  // The cast is sound because the other overload only looks things up with find and changes
  // nothing.
  return const_cast<AccountBook*>(this)->record(token);
}

bool AccountBook::use(const std::string& token) {
  auto t = tokens_.find(token);
  // Only the first use of a fresh token gets past this; later uses return false.
  if (t == tokens_.end() || t->second.lasting) return false;
  t->second.lasting = true;
  std::erase(fresh_, token);
  return true;
}

void AccountBook::forget(const std::string& token) {
  tokens_.erase(token);
  std::erase(fresh_, token);
}

void AccountBook::sign_out(const std::string& token) { forget(token); }

void AccountBook::delete_account(const std::string& token) {
  auto t = tokens_.find(token);
  if (t == tokens_.end()) return;
  const std::string email = t->second.email;
  accounts_.erase(email);
  std::vector<std::string> gone;
  // The tokens are gathered first, since forget erases from tokens_ and would break a loop running
  // over it.
  for (const auto& [other, s] : tokens_)
    if (s.email == email) gone.push_back(other);
  for (const auto& g : gone) forget(g);
}

json AccountBook::to_json() const {
  // What was read and not taken goes back as it was; what the book holds under the same name wins.
  json accounts = unread_accounts_, tokens = unread_tokens_;
  for (const auto& [email, r] : accounts_)
    accounts[email] = {{"account", account_json(r.account)}, {"dictionary", r.dictionary}, {"usage", r.usage}};
  for (const auto& [token, s] : tokens_) tokens[token] = {{"email", s.email}, {"lasting", s.lasting}};
  // The unread fields go in first, so that the book's own three fields replace any of the same
  // name.
  json out = unread_;
  out["accounts"] = std::move(accounts);
  out["tokens"] = std::move(tokens);
  out["fresh_sign_ins"] = fresh_;
  return out;
}

namespace {

const json* object_at(const json& state, const char* key) {
  auto it = state.find(key);
  return it != state.end() && it->is_object() ? &*it : nullptr;
}

// Without a readable time the result is empty, which sorts before every other text, so such a list
// never replaces one already taken.
std::string updated_at(const json& dictionary) {
  auto it = dictionary.find("updated_at");
  return it != dictionary.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `counters` with those of `more` added (each a count in milliseconds or requests).
void add_usage(json& counters, const json& more) {
  // Null means nothing was counted yet, so both counters start at zero.
  if (counters.is_null()) counters = {{"total_requests", 0}, {"total_audio_duration_ms", 0}};
  for (const char* k : {"total_requests", "total_audio_duration_ms"})
    if (auto it = more.find(k); it != more.end() && it->is_number_integer())
      counters[k] = counters.value(k, std::int64_t{0}) + it->get<std::int64_t>();
}

}  // namespace

AccountBook AccountBook::from_json(const json& state, bool legacy) {
  AccountBook book;
  if (!state.is_object()) return book;
  // Top-level fields of neither form (a later server's) are kept; so are the form's own fields of
  // a wrong type, which nothing could be read from.
  for (const auto& [key, value] : state.items()) {
    const bool known = legacy ? key == "tokens" || key == "dictionaries" || key == "usage"
                              : key == "accounts" || key == "tokens" || key == "fresh_sign_ins";
    // A known field must also have its expected type: "tokens": 5 counts as unread and is kept as
    // "unread_tokens".
    const bool read = known && (key == "fresh_sign_ins" ? value.is_array() : value.is_object());
    // A field of this form that cannot be read keeps its value under another name: its own name
    // is written anew.
    if (!read && !(legacy && key == "accounts")) book.unread_[known ? "unread_" + key : key] = value;
  }
  if (!legacy) {
    if (const json* accounts = object_at(state, "accounts"))
      for (const auto& [email, r] : accounts->items()) {
        if (!r.is_object()) {
          book.unread_accounts_[email] = r;
          continue;
        }
        AccountRecord& rec = book.accounts_[email];
        rec.account = account_of(r.value("account", json::object()));
        // The key wins over the e-mail inside the profile, because sessions find their account by
        // the key.
        rec.account.email = email;
        rec.dictionary = r.value("dictionary", json());
        rec.usage = r.value("usage", json());
      }
    if (const json* tokens = object_at(state, "tokens"))
      for (const auto& [token, s] : tokens->items()) {
        const auto lasting = s.is_object() ? s.find("lasting") : s.end();
        // The order of these tests matters: "email" may be looked up only once s is known to be an
        // object that has it. A token whose account was not read is set aside too, so sessions
        // taken here point at an existing record.
        if (!s.is_object() || !s.contains("email") || !s["email"].is_string() ||
            !book.accounts_.count(s["email"].get<std::string>()) || (lasting != s.end() && !lasting->is_boolean())) {
          book.unread_tokens_[token] = s;
          continue;
        }
        // A session without "lasting" is taken as lasting, so the limit on fresh sign-ins cannot
        // end it.
        book.tokens_[token] = {s["email"].get<std::string>(), lasting == s.end() || lasting->get<bool>()};
      }
    if (auto it = state.find("fresh_sign_ins"); it != state.end() && it->is_array())
      for (const auto& t : *it) {
        if (!t.is_string()) continue;
        auto s = book.tokens_.find(t.get<std::string>());
        // Unknown and lasting tokens are left out, and so are repeats, which would count twice
        // towards the limit.
        if (s != book.tokens_.end() && !s->second.lasting &&
            std::find(book.fresh_.begin(), book.fresh_.end(), s->first) == book.fresh_.end())
          book.fresh_.push_back(s->first);
      }
    // A fresh token the list does not hold could never be dropped: it is lasting.
    for (auto& [token, s] : book.tokens_)
      if (!s.lasting && std::find(book.fresh_.begin(), book.fresh_.end(), token) == book.fresh_.end()) s.lasting = true;
    // A stored queue of 20 loses its oldest 4 here, along with their tokens.
    while (book.fresh_.size() > kMaxFreshSignIns) {
      book.tokens_.erase(book.fresh_.front());
      book.fresh_.pop_front();
    }
    return book;
  }
  // Entries of the earlier form that cannot be read go back under "unread_earlier", by their field.
  json unread = json::object();
  // Tokens must be read before the dictionaries and usage, which find their account through
  // record(token).
  if (const json* tokens = object_at(state, "tokens"))
    for (const auto& [token, a] : tokens->items()) {
      if (a.is_object()) book.add_token(token, account_of(a));
      else unread["tokens"][token] = a;
    }
  if (const json* dictionaries = object_at(state, "dictionaries"))
    for (const auto& [token, d] : dictionaries->items()) {
      AccountRecord* r = book.record(token);
      if (!r || !d.is_object()) {
        unread["dictionaries"][token] = d;
        continue;
      }
      // Times are compared as text, and on a tie the list taken first stays.
      if (r->dictionary.is_null() || updated_at(d) > updated_at(r->dictionary)) r->dictionary = d;
    }
  if (const json* usage = object_at(state, "usage"))
    for (const auto& [token, u] : usage->items()) {
      AccountRecord* r = book.record(token);
      // Two tokens of one e-mail with 3 and 4 requests leave 7 on their account.
      if (r && u.is_object()) add_usage(r->usage, u);
      else unread["usage"][token] = u;
    }
  // The earlier form has no "accounts" field, and under its own name to_json would write over it,
  // so it is kept with the unread entries.
  if (const json* accounts = object_at(state, "accounts")) unread["accounts"] = *accounts;
  if (!unread.empty()) book.unread_["unread_earlier"] = std::move(unread);
  return book;
}

}  // namespace voxlane::testserver
