#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "common/json.h"

namespace voxlane {

struct DictionaryEntry {
  std::string term;
  bool enabled = true;
  std::string source;  // "manual", "synced" or whatever the server or page supplied
  bool operator==(const DictionaryEntry&) const = default;

  // One element of `entries`: a table (keys term, enabled, source) or an array of the three values.
  static std::expected<DictionaryEntry, std::string> deserialize(const toml::node& value);
  // The page form of one entry: {"term","enabled","source"} in that order.
  json::OrderedJson to_json() const;
  // One element of the server's `entries`: nothing when it is not an object with a string term;
  // `enabled` defaults to true and `source` to "synced" when absent or of another type.
  static std::optional<DictionaryEntry> from_server_json(const json::Json& value);
};

struct Dictionary {
  std::vector<DictionaryEntry> entries;
  bool operator==(const Dictionary&) const = default;

  // The dictionary file's text: [[entries]] tables, or the single line "entries = []".
  std::expected<std::string, std::string> serialize() const;
  // The whole list or an error; never a partial list.
  static std::expected<Dictionary, std::string> deserialize(std::string_view text);
  // The page form, compact: {"entries":[{"term","enabled","source"},...]}.
  std::string to_json() const;
  // The server form: {"entries":[{"enabled","source","term"},...]} (keys in ascending order).
  json::Json to_server_json() const;
};

}  // namespace voxlane
