/*
 * Converts the list of dictionary entries between TOML text, the page's JSON and the server's
 * JSON. Reading TOML is strict: Dictionary::deserialize parses the text, passes each element to
 * DictionaryEntry::deserialize, and gives up on the first error. Reading a server entry is lenient
 * and replaces a bad optional field with a default. Writing TOML builds the text by hand, with
 * strings going through toml_text::quote, so the layout depends on the literals here.
 */
#include "store/dictionary.h"

#include "store/toml_text.h"

namespace voxlane {

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// A null node stands for an absent key, so lookups can be passed in unchecked. value_exact does no
// conversion: `term = 5` fails with "invalid type: integer `5`, expected a string for key `term`".
std::expected<std::string, std::string> string_of(const toml::node* n, const char* key) {
  if (!n) return fail("missing field `" + std::string(key) + "`");
  if (auto v = n->value_exact<std::string>()) return *v;
  return fail("invalid type: " + toml_text::describe(*n) + ", expected a string for key `" + key + "`");
}

std::expected<bool, std::string> bool_of(const toml::node* n, const char* key) {
  if (!n) return fail("missing field `" + std::string(key) + "`");
  if (auto v = n->value_exact<bool>()) return *v;
  return fail("invalid type: " + toml_text::describe(*n) + ", expected a boolean for key `" + key + "`");
}

}  // namespace

// Both accepted forms are reduced to three node pointers, so the same checks serve either one.
// They run in the order term, enabled, source, and the first bad field decides the error.
std::expected<DictionaryEntry, std::string> DictionaryEntry::deserialize(const toml::node& value) {
  const toml::node *term = nullptr, *enabled = nullptr, *source = nullptr;
  if (auto t = value.as_table()) {
    term = t->get("term");
    enabled = t->get("enabled");
    source = t->get("source");
  } else if (auto a = value.as_array()) {
    // Only a short array is refused; elements after the third are ignored. The check keeps a
    // two-element array from being reported as a missing field.
    if (a->size() < 3)
      return fail("invalid length " + std::to_string(a->size()) + ", expected struct DictionaryEntry with 3 elements");
    term = a->get(0);
    enabled = a->get(1);
    source = a->get(2);
  } else {
    return fail("invalid type: " + toml_text::describe(value) + ", expected struct DictionaryEntry");
  }
  DictionaryEntry e;
  auto t = string_of(term, "term");
  if (!t) return fail(t.error());
  auto en = bool_of(enabled, "enabled");
  if (!en) return fail(en.error());
  auto s = string_of(source, "source");
  if (!s) return fail(s.error());
  e.term = std::move(*t);
  e.enabled = *en;
  e.source = std::move(*s);
  return e;
}

json::OrderedJson DictionaryEntry::to_json() const {
  json::OrderedJson o;
  o["term"] = term;
  o["enabled"] = enabled;
  o["source"] = source;
  return o;
}

std::optional<DictionaryEntry> DictionaryEntry::from_server_json(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto term = value.find("term");
  // The term is the one field without a fallback. Only its type is checked, so an empty string is
  // accepted.
  if (term == value.end() || !term->is_string()) return std::nullopt;
  DictionaryEntry e;
  e.term = term->get<std::string>();
  auto enabled = value.find("enabled");
  e.enabled = (enabled != value.end() && enabled->is_boolean()) ? enabled->get<bool>() : true;
  auto source = value.find("source");
  e.source = (source != value.end() && source->is_string()) ? source->get<std::string>() : "synced";
  return e;
}

std::expected<std::string, std::string> Dictionary::serialize() const {
  // The loop below would write nothing for an empty list, so the key is written out here.
  // deserialize reads either text as an empty dictionary.
  if (entries.empty()) return "entries = []\n";
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i > 0) out += "\n";
    out += "[[entries]]\n";
    out += "term = " + toml_text::quote(e.term) + "\n";
    out += std::string("enabled = ") + (e.enabled ? "true" : "false") + "\n";
    out += "source = " + toml_text::quote(e.source) + "\n";
  }
  return out;
}

std::expected<Dictionary, std::string> Dictionary::deserialize(std::string_view text) {
  toml::table root;
  try {
    // The parser reports bad syntax by throwing; the catch turns that into the error value callers
    // expect.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()));
  }
  Dictionary d;
  const toml::node* entries = root.get("entries");
  // Text without the key, such as an empty file, is a valid empty dictionary and not an error.
  if (!entries) return d;
  const toml::array* arr = entries->as_array();
  if (!arr) return fail("invalid type: " + toml_text::describe(*entries) + ", expected a sequence for key `entries`");
  for (const auto& item : *arr) {
    auto e = DictionaryEntry::deserialize(item);
    if (!e) return fail(e.error());
    d.entries.push_back(std::move(*e));
  }
  return d;
}

std::string Dictionary::to_json() const {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  json::OrderedJson o;
  o["entries"] = std::move(list);
  return json::dump(o);
}

json::Json Dictionary::to_server_json() const {
  json::Json list = json::Json::array();
  for (const auto& e : entries) list.push_back({{"term", e.term}, {"enabled", e.enabled}, {"source", e.source}});
  return json::Json{{"entries", std::move(list)}};
}

}  // namespace voxlane
