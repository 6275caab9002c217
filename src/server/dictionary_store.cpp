#include "server/dictionary_store.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "common/clock.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "server/session_store.h"

namespace voxlane::server {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "voxlane_lib::dictionary";

// One read-change-write of the file at a time (edits and the pull's replacement); also guards
// the edit counters below.
std::mutex g_file_mu;

// Per dictionary file: how many edits were made in this run, and up to which edit the server
// has confirmed a push. A pull leaves the file alone while the two differ.
struct EditCount {
  std::uint64_t edits = 0;
  std::uint64_t pushed = 0;
};
std::map<std::string, EditCount> g_edits;

// While the file holds edits the server has not confirmed, a small file beside it says so, so that
// a restart in between does not let the next pull drop them. Without it the file is in step.
fs::path unconfirmed_marker(const fs::path& dict) {
  fs::path p = dict;
  p += ".unconfirmed";
  return p;
}

// The counters of a file, first seen in this run: an unconfirmed edit left by an earlier run
// counts as one edit not pushed.
EditCount& counts(const fs::path& dict) {
  auto [it, fresh] = g_edits.try_emplace(dict.string());
  std::error_code ec;
  if (fresh && fs::exists(fs::symlink_status(unconfirmed_marker(dict), ec))) it->second.edits = 1;
  return it->second;
}

// Notes one more edit of `dict` that the server has not confirmed, on disk first; undone with
// `undo_local_edit` when the edit is not written after all.
std::expected<void, std::string> note_local_edit(const fs::path& dict) {
  ++counts(dict).edits;
  paths::ensure_private_dir(dict.parent_path());
  auto r = files::atomic_write(unconfirmed_marker(dict), "edits not yet confirmed by the server\n", 0600);
  if (!r) log::get(kTarget)->error("Failed to note unconfirmed dictionary edits: {}", r.error());
  return r;
}

void drop_marker_if_in_step(const fs::path& dict) {
  const auto& c = counts(dict);
  if (c.pushed != c.edits) return;
  const fs::path marker = unconfirmed_marker(dict);
  if (::unlink(marker.c_str()) == 0 || errno == ENOENT) return;
  const int err = errno;
  // A read-only folder answers EROFS before it looks whether the file is there: without a marker
  // there is nothing to report.
  struct stat st;
  if (::lstat(marker.c_str(), &st) != 0 && errno == ENOENT) return;
  log::get(kTarget)->warn("Failed to remove {}: {}", quoted_path(marker), files::sys_error(err));
}

void undo_local_edit(const fs::path& dict) {
  --counts(dict).edits;
  drop_marker_if_in_step(dict);
}

// What the file holds. A file that is there and was read but is not a dictionary is `Broken` (it
// counts as empty and may be replaced once kept aside); one that could not be read at all is
// `Unreadable` (it may hold the user's list: it is left alone and read again next time). A missing
// file is an empty list.
enum class FileState { Ok, Broken, Unreadable };
struct ReadOutcome {
  Dictionary dict;
  FileState state = FileState::Ok;
  std::string problem;
  std::string text;  // what a broken file holds, to keep it aside
};

ReadOutcome read_dictionary(const fs::path& p) {
  auto text = files::read_file(p);
  if (!text) {
    if (text.error().kind == files::ReadError::NotFound) return {};
    return {{}, FileState::Unreadable, text.error().message, {}};
  }
  if (!is_valid_utf8(*text)) return {{}, FileState::Broken, "stream did not contain valid UTF-8", std::move(*text)};
  auto d = Dictionary::deserialize(*text);
  if (!d) return {{}, FileState::Broken, d.error(), std::move(*text)};
  return {std::move(*d), FileState::Ok, {}, {}};
}

// The file of the signed-in account, or the account-less one while nobody is signed in. While a
// session is stored whose e-mail cannot be read, the account's file is unknown: there is none, and
// the error says why (naming the e-mail file). The account-less file is not the account's list.
std::expected<fs::path, std::string> account_dictionary_path() {
  auto email = email_for_account_files();
  if (!email) return std::unexpected(email.error());
  if (*email) return paths::roaming_dir() / ("dictionary-" + sanitize_file_component(**email) + ".toml");
  return paths::roaming_dir() / "dictionary.toml";
}

// The file an operation works on and what it holds. Without a known file `path` is empty and the
// state is `Unreadable`, `problem` saying why.
struct Current {
  fs::path path;
  ReadOutcome read;
  bool known() const { return !path.empty(); }
};

// The list the file holds, or an empty one; a file that cannot be used is reported once per fault.
ReadOutcome read_and_report(const fs::path& p) {
  ReadOutcome r = read_dictionary(p);
  if (r.state == FileState::Broken)
    log::warn_once(kTarget, "unreadable-dictionary|" + p.string() + "|" + r.problem,
                   "Dictionary file " + quoted_path(p) + " cannot be read, so it counts as empty: " + r.problem);
  else if (r.state == FileState::Unreadable)
    log::warn_once(kTarget, "unreadable-dictionary|" + p.string() + "|" + r.problem,
                   "Dictionary file " + quoted_path(p) + " could not be read; it is left as it is and read again " +
                       "next time: " + r.problem);
  return r;
}

Current read_current() {
  auto p = account_dictionary_path();
  if (!p) {
    log::warn_once(kTarget, "unknown-dictionary|" + p.error(),
                   "The signed-in account's dictionary is unknown, so nothing is read, changed or pushed: " +
                       p.error());
    return {{}, {{}, FileState::Unreadable, p.error(), {}}};
  }
  ReadOutcome r = read_and_report(*p);
  return {std::move(*p), std::move(r)};
}

std::unexpected<std::string> unreadable_error(const Current& c) {
  return std::unexpected(coded_error("error.dictionary_unreadable",
                                     {c.known() ? c.path.string() + ": " + c.read.problem : c.read.problem}));
}

std::unexpected<std::string> save_error(const std::string& why) {
  return std::unexpected(coded_error("error.dictionary_save_failed", {why}));
}

// Writes `dict` over the file whose state `current` is; a broken file is first copied aside, so
// that whatever happens to the write, the user's text is never lost.
DictionaryResult<void> save_locked(const Current& c, const Dictionary& dict) {
  const fs::path& p = c.path;
  const ReadOutcome& current = c.read;
  if (!c.known()) {
    log::get(kTarget)->error("Failed to write dictionary: {}", current.problem);
    return unreadable_error(c);
  }
  if (current.state == FileState::Unreadable) {
    log::get(kTarget)->error("Failed to write dictionary: {} could not be read, so it is left as it is: {}",
                             quoted_path(p), current.problem);
    return unreadable_error(c);
  }
  paths::ensure_private_dir(p.parent_path());
  auto text = dict.serialize();
  if (!text) {
    log::get(kTarget)->error("Failed to serialize dictionary: {}", text.error());
    return save_error(text.error());
  }
  if (current.state == FileState::Broken) {
    fs::path aside = p;
    aside += ".broken-" + std::to_string(now_ms());
    if (auto kept = files::atomic_write(aside, current.text, 0600); !kept) {
      log::get(kTarget)->error("Failed to write dictionary: cannot keep the unreadable file as {}: {}",
                               quoted_path(aside), kept.error());
      return save_error(kept.error());
    }
    log::get(kTarget)->warn("Kept the unreadable dictionary file as {}", quoted_path(aside));
  }
  if (auto r = files::atomic_write(p, *text, 0600); !r) {
    log::get(kTarget)->error("Failed to write dictionary: {}", r.error());
    return save_error(r.error());
  }
  return {};
}

// One edit under the file lock: reads the list, lets `change` edit it, and writes it when `change`
// says so (its first result), answering its second. Nothing is changed while the file cannot be
// read: an empty list standing in for it would replace the user's list here and on the server.
template <class Change>
auto edit(Change change) -> DictionaryResult<decltype(change(std::declval<Dictionary&>()).second)> {
  std::lock_guard lk(g_file_mu);
  Current current = read_current();
  const fs::path& p = current.path;
  if (current.read.state != FileState::Ok) {
    if (current.known()) log::get(kTarget)->warn("Dictionary not changed: {} cannot be read", quoted_path(p));
    else log::get(kTarget)->warn("Dictionary not changed: {}", current.read.problem);
    return unreadable_error(current);
  }
  auto [write, answer] = change(current.read.dict);
  if (!write) return answer;
  if (auto noted = note_local_edit(p); !noted) {
    undo_local_edit(p);
    return save_error(noted.error());
  }
  if (auto saved = save_locked(current, current.read.dict); !saved) {
    undo_local_edit(p);
    return std::unexpected(saved.error());
  }
  return answer;
}

}  // namespace

std::string normalize_term(std::string_view term) {
  const std::string trimmed(trim_unicode_space(term));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(trimmed);
  if (U_SUCCESS(status)) {
    icu::UnicodeString n = nfkc->normalize(u, status);
    if (U_SUCCESS(status)) u = n;
  }
  u.toLower(icu::Locale::getRoot());
  for (int32_t i = 0; i < u.length(); ++i) {
    const char16_t c = u.charAt(i);
    if (c >= 0x30A1 && c <= 0x30F6) u.setCharAt(i, static_cast<char16_t>(c - 0x60));
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

fs::path dictionary_path() {
  if (auto email = load_email())
    return paths::roaming_dir() / ("dictionary-" + sanitize_file_component(*email) + ".toml");
  return paths::roaming_dir() / "dictionary.toml";
}

Dictionary load_dictionary() { return read_current().read.dict; }

DictionaryResult<void> save_dictionary(const Dictionary& dict) {
  std::lock_guard lk(g_file_mu);
  return save_locked(read_current(), dict);
}

DictionaryResult<bool> add_dictionary_entry(std::string_view term, std::string_view source) {
  const std::string key = normalize_term(term);
  if (key.empty()) return false;
  return edit([&](Dictionary& d) {
    for (const auto& e : d.entries)
      if (normalize_term(e.term) == key) return std::pair{false, false};
    d.entries.push_back({std::string(trim_unicode_space(term)), true, std::string(source)});
    return std::pair{true, true};
  });
}

DictionaryResult<void> remove_dictionary_entry(std::string_view term) {
  const std::string key = normalize_term(term);
  auto r = edit([&](Dictionary& d) {
    std::erase_if(d.entries, [&](const DictionaryEntry& e) { return normalize_term(e.term) == key; });
    return std::pair{true, 0};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

DictionaryResult<bool> toggle_dictionary_entry(std::string_view term) {
  const std::string key = normalize_term(term);
  return edit([&](Dictionary& d) {
    for (auto& e : d.entries) {
      if (normalize_term(e.term) == key) {
        e.enabled = !e.enabled;
        return std::pair{true, e.enabled};
      }
    }
    return std::pair{true, false};
  });
}

std::string enabled_terms_prompt() {
  std::string out;
  for (const auto& e : load_dictionary().entries) {
    if (!e.enabled) continue;
    if (!out.empty()) out += ", ";
    out += e.term;
  }
  return out;
}

void delete_dictionary_for_email(std::string_view email) {
  const fs::path p = paths::roaming_dir() / ("dictionary-" + sanitize_file_component(email) + ".toml");
  std::error_code ec;
  {
    std::lock_guard lk(g_file_mu);
    g_edits.erase(p.string());
    fs::remove(unconfirmed_marker(p), ec);
  }
  if (!fs::exists(fs::symlink_status(p, ec))) return;
  if (fs::remove(p, ec) && !ec) log::get(kTarget)->info("Dictionary deleted: {}", p.string());
  else log::get(kTarget)->warn("Dictionary delete failed ({}): {}", p.string(), ec.message());
}

DictionarySnapshot snapshot_dictionary() {
  std::lock_guard lk(g_file_mu);
  Current c = read_current();
  if (!c.known()) return {{}, {}, 0, true};
  return {std::move(c.read.dict), c.path.string(), counts(c.path).edits, c.read.state != FileState::Ok};
}

void note_dictionary_pushed(const std::string& path, std::uint64_t edits) {
  std::lock_guard lk(g_file_mu);
  auto& c = counts(path);
  c.pushed = std::max(c.pushed, edits);
  drop_marker_if_in_step(path);
}

bool replace_broken_dictionary_with_empty() {
  std::lock_guard lk(g_file_mu);
  const Current current = read_current();
  if (!current.known() || current.read.state != FileState::Broken) return false;
  if (!save_locked(current, {})) return false;
  auto& c = counts(current.path);
  c.pushed = c.edits;
  drop_marker_if_in_step(current.path);
  return true;
}

void forget_dictionary_edits_for_tests() {
  std::lock_guard lk(g_file_mu);
  g_edits.clear();
}

Replacement replace_dictionary_from_server(const Dictionary& dict) {
  std::lock_guard lk(g_file_mu);
  const Current current = read_current();
  if (!current.known()) return Replacement::NotWritten;
  const fs::path& p = current.path;
  auto& c = counts(p);
  const bool pending = c.edits != c.pushed;
  // Edits in a file that no longer reads as a dictionary can never be sent: the server's list
  // takes its place, and the file is kept aside for the user.
  if (pending && current.read.state == FileState::Ok) return Replacement::LocalEditsPending;
  if (!save_locked(current, dict)) return Replacement::NotWritten;
  if (pending) {
    c.pushed = c.edits;
    drop_marker_if_in_step(p);
  }
  return Replacement::Replaced;
}

}  // namespace voxlane::server
