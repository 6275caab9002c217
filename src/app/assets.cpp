/*
 * Turns a request path into a decompressed body and its content type, using the embedded asset
 * table. serve_asset normalises the path and tries candidate keys through get, which finds the
 * entry by hash and unpacks it. The key that answered, not the requested path, then goes to
 * content_type_for with the body. Nothing here changes the table, so calls share no mutable state.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "app/asset_hash.h"

namespace voxlane::app {

const AssetEntry* FrontendAssets::find(std::string_view key) const {
  const AssetTable& t = *table_;
  // Both counts are used as divisors in the hashing below, so an empty table has to return first.
  if (t.slot_count == 0 || t.bucket_count == 0) return nullptr;
  const AssetSlotHash h = asset_slot_hash(key, t.seed, t.bucket_count);
  // With 8 slots, displacement 10 splits into 1 and 2, so h1 = 5 and h2 = 3 give (5 + 1 * 3 + 2) %
  // 8 = slot 2.
  const AssetEntry& e = t.slots[asset_slot(h, t.displacement[h.bucket], t.slot_count)];
  // An unknown key also hashes to some slot, so only this comparison tells a hit from a miss.
  if (e.key == nullptr || key != std::string_view(e.key)) return nullptr;
  return &e;
}

std::optional<std::string> FrontendAssets::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  std::string out(e->raw_size, '\0');
  size_t n = out.size();
  // A raw size of zero still needs a writable pointer for the decoder.
  char spare = 0;
  auto* dst = reinterpret_cast<uint8_t*>(out.empty() ? &spare : out.data());
  // n goes in as the buffer's capacity and comes back as the bytes written, so a stream shorter
  // than raw_size is rejected too.
  if (BrotliDecoderDecompress(e->size, e->data, &n, dst) != BROTLI_DECODER_RESULT_SUCCESS || n != e->raw_size)
    return std::nullopt;
  return out;
}

std::vector<std::string> FrontendAssets::keys() const {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < table_->slot_count; ++i)
    if (table_->slots[i].key != nullptr) out.emplace_back(table_->slots[i].key);
  // Slots lie in hash order; sorting makes the result independent of the seed.
  std::sort(out.begin(), out.end());
  return out;
}

const FrontendAssets& frontend_assets() {
  static const FrontendAssets assets(generated::frontend_table);
  return assets;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a trailing "%4" is copied literally. "%2F" gives
    // 2 * 16 + 15 = 47, a slash. Output is not scanned again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // Only s is lowered, so prefix must already be lower case.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool looks_like_html(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  for (std::string_view sig : {"<!doctype html", "<html", "<head", "<body", "<title", "<script", "<!--"})
    if (starts_with_nocase(body, sig)) return true;
  return false;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

std::string content_type_for(std::string_view path, std::string_view body) {
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  if (looks_like_html(body)) return "text/html";
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view request_path) {
  std::string_view raw = request_path;
  // Runs before decoding, so an escaped slash at the end survives. "/" becomes empty here and then
  // index.html.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  const std::string base = "/" + path;
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (auto body = assets.get(key)) {
      // The type must be worked out before the body is moved into the result.
      std::string type = content_type_for(key, *body);
      return ServedAsset{key, std::move(type), std::move(*body)};
    }
  }
  return std::nullopt;
}

}  // namespace voxlane::app
