/*
 * Checks how a dictionary, an ordered list of entries, converts to and from TOML text and JSON.
 * The TOML tests compare exact output, send entries through serialize and then deserialize, and
 * run a table of input texts through the reader. The JSON tests pin the two output forms and the
 * conversion of one server element into an entry. The two readers differ in strictness: one bad
 * entry fails a whole TOML read, while a server element needs just a string term and has its other
 * fields defaulted.
 */
#include <gtest/gtest.h>

#include "store/dictionary.h"

namespace voxlane {
namespace {

// Builds an entry for both inputs and expected values. The default source here is "manual",
// whereas from_server_json falls back to "synced", so expectations for that fallback must spell
// the source out.
DictionaryEntry e(std::string term, bool enabled = true, std::string source = "manual") {
  return {std::move(term), enabled, std::move(source)};
}

// The comparison is byte for byte: an empty list is still written as an explicit key, and a blank
// line separates entries but doesn't follow the last one.
TEST(DictionaryToml, SerialisedForms) {
  EXPECT_EQ(Dictionary{}.serialize().value(), "entries = []\n");
  EXPECT_EQ((Dictionary{{e("Kubernetes"), e("voxlane", false, "synced")}}.serialize().value()),
            "[[entries]]\n"
            "term = \"Kubernetes\"\n"
            "enabled = true\n"
            "source = \"manual\"\n"
            "\n"
            "[[entries]]\n"
            "term = \"voxlane\"\n"
            "enabled = false\n"
            "source = \"synced\"\n");
}

// Quotes, backslashes and control characters can't stand raw in a basic TOML string, so they have
// to be escaped on writing. The last term looks like TOML itself; written raw, it would break the
// text or add an entry, and comparing the whole dictionary catches either.
TEST(DictionaryToml, AwkwardTermsSurviveAWriteAndARead) {
  const Dictionary d{{e("say \"hi\""), e("back\\slash"), e("tab\there"), e("line\nbreak\r\n"), e("ctl\x01\x7f"),
                      e("ünïcødé 日本"), e(""), e("[[entries]]\nterm = \"injected\"")}};
  const auto text = d.serialize();
  ASSERT_TRUE(text);
  const auto back = Dictionary::deserialize(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
}

// Replacement goes by ill-formed sequence, not by byte: FF and FE can't start a character and give
// one U+FFFD each, while E2 82, a three-byte character cut short, gives a single one.
TEST(DictionaryToml, IllFormedUtf8IsReplacedSoTheFileStaysReadable) {
  const auto text = Dictionary{{e("\xFF\xFEterm"), e("ok", true, "s\xE2\x82")}}.serialize();
  ASSERT_TRUE(text);
  const auto back = Dictionary::deserialize(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (Dictionary{{e("\uFFFD\uFFFDterm"), e("ok", true, "s\uFFFD")}}));
}

TEST(DictionaryToml, Reading) {
  // Ten valid entries to put ahead of a bad one, showing that the read then fails as a whole
  // instead of returning the first ten.
  const std::string ten_good = [] {
    std::string s;
    for (int i = 0; i < 10; ++i)
      s += "[[entries]]\nterm = \"t" + std::to_string(i) + "\"\nenabled = true\nsource = \"m\"\n";
    return s;
  }();
  struct Case {
    std::string text;
    std::optional<Dictionary> want;  // nothing: the read fails
  };
  // A missing entries key reads as an empty list, but a key of the wrong type is an error. Entries
  // may be tables or arrays; arrays go by position as term, enabled, source. Surplus keys or
  // elements are ignored, while a missing, mistyped or repeated field fails.
  const std::vector<Case> cases = {
      {"", Dictionary{}},
      {"# only a comment\n\n   \n", Dictionary{}},
      {"other = 1\n[table]\nx = \"y\"\n", Dictionary{}},
      {"entries = []\n", Dictionary{}},
      {"[entries]\nterm = \"a\"\n", std::nullopt},
      {"entries = \"a\"\n", std::nullopt},
      {"entries = 1\n", std::nullopt},
      {"entries = 1979-05-27\n", std::nullopt},
      {ten_good, Dictionary{{e("t0", true, "m"), e("t1", true, "m"), e("t2", true, "m"), e("t3", true, "m"),
                             e("t4", true, "m"), e("t5", true, "m"), e("t6", true, "m"), e("t7", true, "m"),
                             e("t8", true, "m"), e("t9", true, "m")}}},
      {ten_good + "[[entries]]\nterm = \"x\"\nenabled = \"true\"\nsource = \"m\"\n", std::nullopt},
      {ten_good + "[[entries]]\nterm = \"x\"\nenabled = true\n", std::nullopt},
      {"[[entries]]\nterm = \"x\"\nenabled = 1\nsource = \"m\"\n", std::nullopt},
      {"[[entries]]\nterm = 5\nenabled = true\nsource = \"m\"\n", std::nullopt},
      {"[[entries]]\nterm = \"x\"\nenabled = true\nsource = \"m\"\nnote = [1, 2]\n", Dictionary{{e("x", true, "m")}}},
      {"[[entries]]\nTerm = \"x\"\nenabled = true\nsource = \"m\"\n", std::nullopt},
      {"[[entries]]\nterm = \"x\"\nterm = \"y\"\nenabled = true\nsource = \"m\"\n", std::nullopt},
      {"entries = [{ term = \"a\", enabled = false, source = \"s\" }, { source = 'b', term = '''c''', enabled = true "
       "}]\n",
       Dictionary{{e("a", false, "s"), e("c", true, "b")}}},
      {"entries = [[\"a\", true, \"s\"]]\n", Dictionary{{e("a", true, "s")}}},
      {"entries = [[\"a\", true]]\n", std::nullopt},
      {"entries = [[\"a\", true, \"s\", 42]]\n", Dictionary{{e("a", true, "s")}}},
      {"entries = [[true, \"a\", \"s\"]]\n", std::nullopt},
      {"entries = [\"a\"]\n", std::nullopt},
      {"term = \"\"\"multi\nline\"\"\"\n", Dictionary{}},
      {"[[entries]]\nterm = \"\"\"multi\nline\"\"\"\nenabled = true\nsource = 'lit\\eral'\n",
       Dictionary{{e("multi\nline", true, "lit\\eral")}}},
      {"entries = [\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Dictionary::deserialize(c.text);
    if (c.want) {
      // ASSERT leaves the test here, so a failed read is never dereferenced on the next line.
      ASSERT_TRUE(got) << c.text << "\n" << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// Both forms are compared as text, so key order counts: the page form keeps term, enabled, source,
// and the dumped server form has its keys in alphabetical order.
TEST(DictionaryJson, PageAndServerForms) {
  const Dictionary one{{e("Kubernetes")}};
  EXPECT_EQ(one.to_json(), R"({"entries":[{"term":"Kubernetes","enabled":true,"source":"manual"}]})");
  EXPECT_EQ(json::dump(one.to_server_json()),
            R"({"entries":[{"enabled":true,"source":"manual","term":"Kubernetes"}]})");
  EXPECT_EQ(Dictionary{}.to_json(), R"({"entries":[]})");
  EXPECT_EQ(json::dump(Dictionary{}.to_server_json()), R"({"entries":[]})");
  // List order is kept in both forms.
  const Dictionary two{{e("b", false, "x"), e("a")}};
  EXPECT_EQ(two.to_json(),
            R"({"entries":[{"term":"b","enabled":false,"source":"x"},{"term":"a","enabled":true,"source":"manual"}]})");
  EXPECT_EQ(json::dump(two.to_server_json()),
            R"({"entries":[{"enabled":false,"source":"x","term":"b"},{"enabled":true,"source":"manual","term":"a"}]})");
}

TEST(DictionaryJson, FromServerJson) {
  struct Case {
    std::string element;
    std::optional<DictionaryEntry> want;
  };
  // Without a string term the element is rejected. A null, mistyped or absent enabled becomes true
  // and a bad source becomes "synced", so "false" as a string still gives an enabled entry. Empty
  // and space-padded terms are kept unchanged.
  const std::vector<Case> cases = {
      {R"({"term":"a","enabled":false,"source":"manual"})", e("a", false, "manual")},
      {R"({"term":5,"enabled":true})", std::nullopt},
      {R"({"enabled":true})", std::nullopt},
      {R"("a")", std::nullopt},
      {R"(["a",true,"s"])", std::nullopt},
      {R"({"term":"a","enabled":null})", e("a", true, "synced")},
      {R"({"term":"a","enabled":"false","source":7})", e("a", true, "synced")},
      {R"({"term":"a"})", e("a", true, "synced")},
      {R"({"term":""})", e("", true, "synced")},
      {R"({"term":"  spaced  ","source":"team","extra":[1]})", e("  spaced  ", true, "team")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DictionaryEntry::from_server_json(json::parse(c.element).value()), c.want) << c.element;
  }
}

}  // namespace
}  // namespace voxlane
