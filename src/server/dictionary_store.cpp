#include "server/dictionary_store.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "common/clock.h"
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

void note_local_edit() {
  const fs::path p = dictionary_path();
  auto& c = counts(p);
  ++c.edits;
  paths::ensure_private_dir(p.parent_path());
  if (auto r = files::atomic_write(unconfirmed_marker(p), "edits not yet confirmed by the server\n", 0600); !r)
    log::get(kTarget)->error("Failed to note unconfirmed dictionary edits: {}", r.error());
}

// What the file holds; `problem` says why a file that is there cannot be used (it then counts as
// empty). A missing file is an empty list without a problem.
struct ReadOutcome {
  Dictionary dict;
  std::optional<std::string> problem;
};

ReadOutcome read_dictionary(const fs::path& p) {
  auto text = files::read_file(p);
  if (!text) {
    if (text.error().kind == files::ReadError::NotFound) return {};
    return {{}, text.error().message};
  }
  if (!is_valid_utf8(*text)) return {{}, "stream did not contain valid UTF-8"};
  auto d = Dictionary::deserialize(*text);
  if (!d) return {{}, d.error()};
  return {std::move(*d), std::nullopt};
}

// The list the file holds, or an empty one; a file that cannot be used is reported once per fault.
ReadOutcome read_and_report(const fs::path& p) {
  ReadOutcome r = read_dictionary(p);
  if (r.problem)
    log::warn_once(kTarget, "unreadable-dictionary|" + p.string() + "|" + *r.problem,
                   "Dictionary file " + quoted_path(p) + " cannot be read, so it counts as empty: " + *r.problem);
  return r;
}

void save_locked(const Dictionary& dict) {
  const fs::path p = dictionary_path();
  paths::ensure_private_dir(p.parent_path());
  auto text = dict.serialize();
  if (!text) {
    log::get(kTarget)->error("Failed to serialize dictionary: {}", text.error());
    return;
  }
  if (read_and_report(p).problem) {
    // Never write over a file we could not read: keep it for the user to recover.
    fs::path aside = p;
    aside += ".broken-" + std::to_string(now_ms());
    std::error_code ec;
    fs::rename(p, aside, ec);
    if (ec) {
      log::get(kTarget)->error("Failed to write dictionary: cannot keep the unreadable file as {}: {}",
                               quoted_path(aside), ec.message());
      return;
    }
    log::get(kTarget)->warn("Kept the unreadable dictionary file as {}", quoted_path(aside));
  }
  if (auto r = files::atomic_write(p, *text, 0600); !r)
    log::get(kTarget)->error("Failed to write dictionary: {}", r.error());
}

template <class Change>
auto edit(Change change) {
  std::lock_guard lk(g_file_mu);
  Dictionary d = load_dictionary();
  return change(d);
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

void save_dictionary(const Dictionary& dict) {
  std::lock_guard lk(g_file_mu);
  save_locked(dict);
}

bool add_dictionary_entry(std::string_view term, std::string_view source) {
  const std::string key = normalize_term(term);
  if (key.empty()) return false;
  return edit([&](Dictionary& d) {
    for (const auto& e : d.entries)
      if (normalize_term(e.term) == key) return false;
    d.entries.push_back({std::string(trim_unicode_space(term)), true, std::string(source)});
    note_local_edit();
    save_locked(d);
    return true;
  });
}

void remove_dictionary_entry(std::string_view term) {
  const std::string key = normalize_term(term);
  edit([&](Dictionary& d) {
    std::erase_if(d.entries, [&](const DictionaryEntry& e) { return normalize_term(e.term) == key; });
    note_local_edit();
    save_locked(d);
    return 0;
  });
}

bool toggle_dictionary_entry(std::string_view term) {
  const std::string key = normalize_term(term);
  const bool now = edit([&](Dictionary& d) {
    bool value = false;
    for (auto& e : d.entries) {
      if (normalize_term(e.term) == key) {
        e.enabled = !e.enabled;
        value = e.enabled;
        break;
      }
    }
    note_local_edit();
    save_locked(d);
    return value;
  });
  return now;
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
  return {std::move(r.dict), p.string(), counts(p).edits, r.problem.has_value()};
}

void note_dictionary_pushed(const std::string& path, std::uint64_t edits) {
  std::lock_guard lk(g_file_mu);
  auto& c = counts(path);
  c.pushed = std::max(c.pushed, edits);
  if (c.pushed != c.edits) return;
  std::error_code ec;
  fs::remove(unconfirmed_marker(path), ec);
  if (ec) log::get(kTarget)->warn("Failed to remove {}: {}", quoted_path(unconfirmed_marker(path)), ec.message());
}

void forget_dictionary_edits_for_tests() {
  std::lock_guard lk(g_file_mu);
  g_edits.clear();
}

bool replace_dictionary_from_server(const Dictionary& dict) {
  std::lock_guard lk(g_file_mu);
  const auto& c = counts(dictionary_path());
  if (c.edits != c.pushed) return false;
  save_locked(dict);
  return true;
}

}  // namespace voxlane::server
