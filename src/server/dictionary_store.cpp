#include "server/dictionary_store.h"

#include <algorithm>
#include <map>
#include <mutex>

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
  std::error_code ec;
  fs::remove(unconfirmed_marker(dict), ec);
  if (ec) log::get(kTarget)->warn("Failed to remove {}: {}", quoted_path(unconfirmed_marker(dict)), ec.message());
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

std::unexpected<std::string> unreadable_error(const fs::path& p, const ReadOutcome& r) {
  return std::unexpected(coded_error("error.dictionary_unreadable", {p.string() + ": " + r.problem}));
}

std::unexpected<std::string> save_error(const std::string& why) {
  return std::unexpected(coded_error("error.dictionary_save_failed", {why}));
}

// Writes `dict` over the file whose state `current` is; a broken file is first copied aside, so
// that whatever happens to the write, the user's text is never lost.
DictionaryResult<void> save_locked(const fs::path& p, const Dictionary& dict, const ReadOutcome& current) {
  if (current.state == FileState::Unreadable) {
    log::get(kTarget)->error("Failed to write dictionary: {} could not be read, so it is left as it is: {}",
                             quoted_path(p), current.problem);
    return unreadable_error(p, current);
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
  const fs::path p = dictionary_path();
  ReadOutcome current = read_and_report(p);
  if (current.state != FileState::Ok) {
    log::get(kTarget)->warn("Dictionary not changed: {} cannot be read", quoted_path(p));
    return unreadable_error(p, current);
  }
  auto [write, answer] = change(current.dict);
  if (!write) return answer;
  if (auto noted = note_local_edit(p); !noted) {
    undo_local_edit(p);
    return save_error(noted.error());
  }
  if (auto saved = save_locked(p, current.dict, current); !saved) {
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

Dictionary load_dictionary() { return read_and_report(dictionary_path()).dict; }

DictionaryResult<void> save_dictionary(const Dictionary& dict) {
  std::lock_guard lk(g_file_mu);
  const fs::path p = dictionary_path();
  return save_locked(p, dict, read_and_report(p));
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
  const fs::path p = dictionary_path();
  ReadOutcome r = read_and_report(p);
  return {std::move(r.dict), p.string(), counts(p).edits, r.state != FileState::Ok};
}

void note_dictionary_pushed(const std::string& path, std::uint64_t edits) {
  std::lock_guard lk(g_file_mu);
  auto& c = counts(path);
  c.pushed = std::max(c.pushed, edits);
  drop_marker_if_in_step(path);
}

void forget_dictionary_edits_for_tests() {
  std::lock_guard lk(g_file_mu);
  g_edits.clear();
}

Replacement replace_dictionary_from_server(const Dictionary& dict) {
  std::lock_guard lk(g_file_mu);
  const fs::path p = dictionary_path();
  auto& c = counts(p);
  const ReadOutcome current = read_and_report(p);
  const bool pending = c.edits != c.pushed;
  // Edits in a file that no longer reads as a dictionary can never be sent: the server's list
  // takes its place, and the file is kept aside for the user.
  if (pending && current.state == FileState::Ok) return Replacement::LocalEditsPending;
  if (!save_locked(p, dict, current)) return Replacement::NotWritten;
  if (pending) {
    c.pushed = c.edits;
    drop_marker_if_in_step(p);
  }
  return Replacement::Replaced;
}

}  // namespace voxlane::server
