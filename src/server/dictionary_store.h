#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/dictionary.h"

namespace voxlane::server {

// The comparison key of a term: trimmed of White_Space, NFKC, full lower-casing, katakana folded
// to hiragana. Two terms are the same term when their keys are equal.
std::string normalize_term(std::string_view term);

// "dictionary-<sanitised e-mail>.toml" in the data folder with a stored e-mail, else "dictionary.toml".
// While a session is stored whose e-mail cannot be read (missing, not a file, unreadable), the
// operations below use neither: the account's file is unknown, so they read an empty list, refuse
// every edit and save as unreadable (naming the e-mail file), push nothing and a pull writes nothing.
std::filesystem::path dictionary_path();

// The stored list; empty when the file is missing or unreadable in any way. A file that is there
// but cannot be used is logged once per path and fault.
Dictionary load_dictionary();

// Why an edit or a save did not change the file, as coded text for the pages:
// "err:error.dictionary_unreadable|<path: reason>" when the file is there but cannot be read (then
// nothing is written, so the list it holds is never replaced by an edit of an empty one), and
// "err:error.dictionary_save_failed|<reason>" when the write failed (the file is as it was).
template <class T>
using DictionaryResult = std::expected<T, std::string>;

// Replaces the file atomically. A file that reads but is not a dictionary (not UTF-8, not TOML,
// wrong form) is first copied aside as "<name>.broken-<ms>"; a file that cannot be read at all (an
// I/O or permission error, too many open files, not a regular file) is left where it is and
// nothing is written: the next operation reads it again.
DictionaryResult<void> save_dictionary(const Dictionary& dict);

// Edits. Each that goes ahead saves the list and counts as an edit the server has not confirmed;
// the caller then pushes it (dictionary_sync.h). An add answers whether it added the term (a blank
// term, or one already there by its key, changes nothing); remove and toggle always rewrite the
// list, whether or not an entry matched. While the file cannot be read, no edit is made.
DictionaryResult<bool> add_dictionary_entry(std::string_view term, std::string_view source);
DictionaryResult<void> remove_dictionary_entry(std::string_view term);
DictionaryResult<bool> toggle_dictionary_entry(std::string_view term);

// The enabled terms in stored order joined with ", ".
std::string enabled_terms_prompt();

// Removes the per-user file of `email` (never dictionary.toml).
void delete_dictionary_for_email(std::string_view email);

// For the synchronisation: the list as stored with the number of edits it reflects, the note that
// the server holds the list up to an edit, and the pull's replacement. That state outlives the run:
// while edits are unconfirmed, "<dictionary file>.unconfirmed" lies beside the file (its absence,
// as with files of earlier versions, means the file is in step with the server).
struct DictionarySnapshot {
  Dictionary dict;
  std::string path;
  std::uint64_t edits = 0;
  bool unreadable = false;  // the file is there but cannot be read or used: `dict` is empty
};
DictionarySnapshot snapshot_dictionary();
void note_dictionary_pushed(const std::string& path, std::uint64_t edits);

// The pull's replacement of the local list. It is refused while the file holds edits that the
// server has not confirmed, unless the file no longer reads as a dictionary (its edits cannot be
// sent; it is kept aside as save_dictionary does). A file that cannot be read at all, or a failed
// write, leaves the file as it is.
enum class Replacement { Replaced, LocalEditsPending, NotWritten };
Replacement replace_dictionary_from_server(const Dictionary& dict);
// The server has no list yet (a new account) and the file no longer reads as a dictionary: it
// cannot seed the server, and while it stays no edit can be made. The server's empty list takes its
// place (the file kept aside as save_dictionary does). True when it did; any other file, or a failed
// write, is left as it is.
bool replace_broken_dictionary_with_empty();
// Tests: forget this run's edit counters, as a restart does.
void forget_dictionary_edits_for_tests();

}  // namespace voxlane::server
