#include "store/settings_address.h"

#include <cstdint>

#include <toml++/toml.h>

#include "common/files.h"
#include "store/config.h"
#include "store/toml_text.h"

namespace voxlane {
namespace {

// The server_url node of a parsed settings root (either form of the [api] table), or none.
const toml::node* server_url_node(const toml::table& root) {
  const toml::node* api = root.get("api");
  if (!api) return nullptr;
  if (auto t = api->as_table()) return t->get("server_url");
  if (auto a = api->as_array()) return a->empty() ? nullptr : a->get(0);
  return nullptr;
}

// The byte offset of a parser position (lines from 1, columns from 1 counted in code points; a
// byte-order mark at the start is not counted).
std::size_t offset_of(std::string_view text, const toml::source_position& p) {
  std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (std::uint32_t line = 1; line < p.line; ++line) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return text.size();
    ++at;
  }
  for (std::uint32_t col = 1; col < p.column && at < text.size(); ++col) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

// The line end the text uses (that of its first line), for the lines added to it.
std::string_view line_end_of(std::string_view text) {
  const auto nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// `text` changed so that it names `value` (a TOML string) as server_url; the reader checks it after.
std::string put_server_url(std::string_view text, const toml::table& root, const std::string& value) {
  std::string out(text);
  const std::string eol(line_end_of(text));
  if (const toml::node* v = server_url_node(root)) {
    const std::size_t begin = offset_of(text, v->source().begin), end = offset_of(text, v->source().end);
    return out.replace(begin, end - begin, value);
  }
  const toml::node* api = root.get("api");
  if (!api) {
    // A table of its own at the end, where it cannot take over keys of another one.
    if (!out.empty() && out.back() != '\n') out += eol;
    if (!out.empty()) out += eol;
    return out + "[api]" + eol + "server_url = " + value + eol;
  }
  const std::size_t at = offset_of(text, api->source().begin);
  if (const toml::array* a = api->as_array())  // the array form, empty: its first value
    return a->empty() && at < out.size() && out[at] == '[' ? out.insert(at + 1, value) : out;
  const toml::table* t = api->as_table();
  if (!t || at >= out.size()) return out;
  if (t->is_inline())  // api = { ... }: its first key
    return out[at] == '{' ? out.insert(at + 1, " server_url = " + value + (t->empty() ? " " : ",")) : out;
  if (out[at] == '[') {  // the table's header: the key goes on the line after it
    std::size_t next = out.find('\n', at);
    if (next == std::string::npos) {
      out += eol;
      next = out.size();
    } else {
      ++next;
    }
    return out.insert(next, "server_url = " + value + eol);
  }
  // A table made by dotted keys (api.model = ...): one more such key, on the line before the first.
  const std::size_t line = out.rfind('\n', at);
  return out.insert(line == std::string::npos ? 0 : line + 1, "api.server_url = " + value + eol);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> given_server_url(std::string_view toml_text) {
  if (auto parsed = Config::parse(toml_text); !parsed) return std::unexpected(parsed.error());
  const toml::table root = toml::parse(toml_text);  // read above: it parses
  const toml::node* v = server_url_node(root);
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(v->value_exact<std::string>().value_or(""));
}

std::expected<std::string, std::string> with_server_url(std::string_view toml_text, std::string_view url) {
  auto before = Config::parse(toml_text);
  if (!before) return std::unexpected(before.error());
  const toml::table root = toml::parse(toml_text);
  std::string out = put_server_url(toml_text, root, toml_text::quote(url));
  // A file the settings reader would refuse is never written.
  if (out.size() > files::kSmallFileLimit)
    return std::unexpected("with the address it would be " + std::to_string(out.size()) + " bytes, more than the " +
                           std::to_string(files::kSmallFileLimit) + " that voxlane reads");
  // Whatever the spelling, the result must read as the same settings with only the address new.
  Config expected = std::move(*before);
  expected.api.server_url = std::string(url);
  auto after = Config::parse(out);
  auto given = after ? given_server_url(out) : std::expected<std::optional<std::string>, std::string>();
  if (!after || *after != expected || !given || *given != std::optional<std::string>(url))
    return std::unexpected(std::string("its server_url cannot be changed in place"));
  return out;
}

}  // namespace voxlane
