/*
 * Checks how a request path becomes a packed file. A small fixture table with known keys shows the
 * lookup, the fallbacks and the choice of content type; a copy of it with one damaged entry shows
 * what a failed read leads to. The program's own table is then compared with the sources listed in
 * its manifest, and the scripts its pages load are looked up in it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "app/assets.h"
#include "common/files.h"

namespace voxlane::app::generated {
extern const AssetTable fixture_table;
}

namespace voxlane::app {
namespace {

// Built on the first call and then shared; the tests only read it.
const FrontendAssets& fixture() {
  static const FrontendAssets a(generated::fixture_table);
  return a;
}

TEST(Assets, RequestsResolveThroughTheFallbackOrderWithTheirContentTypes) {
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/dashboard", "/dashboard.html", "text/html"},   // ".html" fallback
      {"/dashboard/", "/dashboard.html", "text/html"},  // one trailing "/" removed
      {"/docs", "/docs/index.html", "text/html"},       // "/index.html" fallback, HTML by signature
      {"/locales/en.json", "/locales/en.json", "application/json"},
      {"/fonts/inter-400.woff2", "/fonts/inter-400.woff2", "application/font-woff"},  // signature wins
      {"/style.css", "/style.css", "text/css"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/with%20space.js", "/with space.js", "text/javascript"},  // percent escapes decoded
      {"/missing.png", "/index.html", "text/html"},               // in no form: the pill page
      {"/locales/xx.json", "/index.html", "text/html"},
      {"/.hidden", "/index.html", "text/html"},  // dot files are not packed
      {"/%zz", "/index.html", "text/html"},      // malformed escape kept as is
      {"//index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(fixture(), c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    // Comparing with a direct lookup of the expected key ties the body to that key, not just to
    // its type.
    EXPECT_EQ(served->body, *fixture().get(c.key)) << c.request;
  }
}

TEST(Assets, LookupIsExactAndAnEmptyFileIsFound) {
  // The eight different keys in the request cases above, and "/empty.txt".
  EXPECT_EQ(fixture().size(), 9u);
  // The empty string, which serve_asset answers with the pill page, finds nothing here: the
  // fallbacks belong to serving, not to get.
  for (const char* absent : {"index.html", "/INDEX.HTML", "/index.htm", "/index.html ", "/locales", ""})
    EXPECT_FALSE(fixture().get(absent)) << absent;
  // An empty file gives an optional that holds "", which is not the same as an absent one.
  auto empty = fixture().get("/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(serve_asset(fixture(), "/empty.txt")->content_type, "application/octet-stream");
}

TEST(Assets, ACorruptEntryCountsAsMissingAndFallsBackToThePillPage) {
  const AssetTable& t = generated::fixture_table;
  // The fixture table is const and shared, so the damage goes into a copy of its slots.
  std::vector<AssetEntry> slots(t.slots, t.slots + t.slot_count);
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  // The key stays, so the lookup still reaches this entry and fails on its data. A slot may have a
  // null key, which must not be made into a string_view.
  for (auto& s : slots)
    if (s.key && std::string_view(s.key) == "/style.css") s.data = garbage, s.size = sizeof garbage;
  AssetTable broken = t;
  // The table only points at the slots, so the vector has to outlive `assets`.
  broken.slots = slots.data();
  FrontendAssets assets(broken);
  EXPECT_FALSE(assets.get("/style.css"));
  EXPECT_EQ(serve_asset(assets, "/style.css")->key, "/index.html");
}

// Leading blanks and a byte order mark do not hide an HTML signature, but "<b>" is not taken for
// one. Without a signature the extension decides, and without a known extension the type is the
// octet-stream default.
TEST(Assets, ContentTypeFromSignatureThenExtension) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/x.css", "\n  <!DOCTYPE HTML><p>", "text/html"}, {"/x.json", "\xEF\xBB\xBF<html>", "text/html"},
      {"/x.bin", "wOFF....", "application/font-woff"},   {"/x.html", "plain", "text/html"},
      {"/x.js", "<b>not html</b>", "text/javascript"},   {"/x.json", "{}", "application/json"},
      {"/x", "data", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.body), c.type) << c.path << " " << c.body;
}

// Every entry of the program's own table decompresses to its source file, byte for byte.
TEST(Assets, EveryEmbeddedAssetMatchesItsSource) {
  std::ifstream manifest(VOXLANE_ASSET_MANIFEST);
  ASSERT_TRUE(manifest) << VOXLANE_ASSET_MANIFEST;
  std::string line;
  std::size_t n = 0;
  std::vector<std::string> pages;
  while (std::getline(manifest, line)) {
    // A manifest line is the key, a tab and the path of the source file.
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string key = line.substr(0, tab);
    auto source = files::read_file(line.substr(tab + 1));
    ASSERT_TRUE(source) << line;
    auto got = frontend_assets().get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_TRUE(*got == *source) << key;
    if (key.ends_with(".html")) pages.push_back(key);
    ++n;
  }
  // Each listed key was found above, so with distinct keys an equal count means the table holds
  // nothing that the manifest lacks.
  EXPECT_EQ(n, frontend_assets().size());
  // Every script a page loads is packed with it (the dashboard loads one for each of its roles).
  static const std::regex script(R"re(<script src="([^"]+)")re");
  // Makes sure the loop below has the dashboard page to look at, as it would pass over an empty
  // list.
  ASSERT_TRUE(std::ranges::find(pages, "/dashboard.html") != pages.end());
  for (const auto& page : pages) {
    const std::string html = *frontend_assets().get(page);
    // The pages name scripts without the leading "/" that keys have: src="lucide.js" is looked up
    // as "/lucide.js".
    for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it)
      EXPECT_TRUE(frontend_assets().contains("/" + (*it)[1].str())) << page << " loads " << (*it)[1];
  }
  // The script search does not see fonts, so these are checked by name.
  for (const char* key : {"/fonts/inter-400.woff2", "/fonts/inter-500.woff2", "/fonts/inter-600.woff2",
                          "/fonts/inter-latin-ext-400.woff2", "/fonts/inter-latin-ext-600.woff2",
                          "/fonts/inter-vietnamese-500.woff2", "/lucide.js"})
    EXPECT_TRUE(frontend_assets().contains(key)) << key;
  EXPECT_EQ(serve_asset(frontend_assets(), "/fonts/inter-600.woff2")->content_type, "application/font-woff");
  EXPECT_NE(frontend_assets().get("/lucide.js")->find("createIcons"), std::string::npos);
}

}  // namespace
}  // namespace voxlane::app
