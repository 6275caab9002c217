#pragma once
// The front end compiled into the program, and how a page request is answered from it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.h"

namespace voxlane::app {

// Read-only map from "/path" to the file's bytes, kept Brotli-compressed; every lookup
// decompresses into a fresh buffer. Safe to use from any thread at once.
class FrontendAssets {
 public:
  explicit FrontendAssets(const AssetTable& table) : table_(&table) {}
  // The decompressed bytes, or nothing for an unknown key or an entry that fails to decompress.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::vector<std::string> keys() const;
  std::size_t size() const { return table_->count; }

 private:
  const AssetEntry* find(std::string_view key) const;
  const AssetTable* table_;
};

// The program's own front end.
const FrontendAssets& frontend_assets();

struct ServedAsset {
  std::string key;  // the entry that answered, e.g. "/dashboard.html"
  std::string content_type;
  std::string body;
};

// Answers a request path of the private origin: one trailing "/" removed, percent escapes decoded,
// empty means "index.html"; then the path, path + ".html", path + "/index.html" and finally
// "/index.html" are tried in that order. Nothing only when not even "/index.html" exists.
std::optional<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view request_path);

// Content type from the content's signature (WOFF2, HTML) when it has one, else from the path's
// extension; "application/octet-stream" when neither says.
std::string content_type_for(std::string_view path, std::string_view body);

// Percent-decoding of a URI path; a malformed escape is kept as it is.
std::string percent_decode(std::string_view s);

}  // namespace voxlane::app
