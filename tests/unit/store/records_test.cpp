/*
 * Pins the JSON forms of the stored records and the decoding of callback URLs. The writing tests
 * compare exact text, so key order and the choice between null and a missing key are part of what
 * they fix. The reading tests expect either a complete value or a failure whose text starts in a
 * given way. Each test builds its own values and shares no state with the others.
 */
#include <gtest/gtest.h>

#include "store/records.h"

namespace voxlane {
namespace {

TEST(ActivityForms, KeysOrderAndOmission) {
  struct Case {
    ActivityEntry entry;
    std::string json;
  };
  LatencyInfo plain{1200, 30, 1100, 70, std::nullopt, std::nullopt};
  LatencyInfo full{5, 6, 7, 8, "mai-transcribe-2", SttDiagnostics{"m-x", 321}};
  // A diagnostics object that is set but empty is written as {}, while an unset one leaves its key
  // out. In half_diag the unset model name is left out of the object and the latency still
  // appears.
  LatencyInfo empty_diag{1, 2, 3, 4, std::nullopt, SttDiagnostics{}};
  LatencyInfo half_diag{1, 2, 3, 4, std::nullopt, SttDiagnostics{std::nullopt, 9}};
  // The "(empty)" row needs the R"j( delimiter because its text contains )" which would end a
  // plain raw string early. In the last row the byte FF is not valid UTF-8 and comes out as
  // U+FFFD, the bytes EF BF BD, so the output stays valid.
  const std::vector<Case> cases = {
      {{1700000000000, "info", "hello", std::nullopt},
       R"({"timestamp":1700000000000,"level":"info","message":"hello"})"},
      {{1, "info", "(empty)", plain},
       R"j({"timestamp":1,"level":"info","message":"(empty)","latency":{"total_ms":1200,"encode_ms":30,"api_ms":1100,"inject_ms":70}})j"},
      {{2, "info", "x", full},
       R"({"timestamp":2,"level":"info","message":"x","latency":{"total_ms":5,"encode_ms":6,"api_ms":7,"inject_ms":8,"model":"mai-transcribe-2","diagnostics":{"stt_model":"m-x","stt_latency_ms":321}}})"},
      {{3, "error", "err:error.network", empty_diag},
       R"({"timestamp":3,"level":"error","message":"err:error.network","latency":{"total_ms":1,"encode_ms":2,"api_ms":3,"inject_ms":4,"diagnostics":{}}})"},
      {{4, "info", "quote \" and \n ü", half_diag},
       R"({"timestamp":4,"level":"info","message":"quote \" and \n ü","latency":{"total_ms":1,"encode_ms":2,"api_ms":3,"inject_ms":4,"diagnostics":{"stt_latency_ms":9}}})"},
      {{5, "info", "bad \xff utf8", std::nullopt},
       "{\"timestamp\":5,\"level\":\"info\",\"message\":\"bad \xEF\xBF\xBD utf8\"}"},
  };
  std::vector<ActivityEntry> list;
  // Built from the expected texts, so the list form has to be the single forms joined by bare
  // commas, in the same order and without spaces.
  std::string joined;
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(c.entry.to_json()), c.json);
    list.push_back(c.entry);
    joined += (joined.empty() ? "" : ",") + c.json;
  }
  EXPECT_EQ(activity_list_json(list), "[" + joined + "]");
  EXPECT_EQ(activity_list_json({}), "[]");
}

TEST(SessionForms, WritingAndStatus) {
  // Unlike the latency fields above, unset optionals are written here as null: banned, source and
  // planLabel keep their keys.
  SessionInfo bare{"a@b.c", "user", true, std::nullopt, "free", std::nullopt, std::nullopt};
  EXPECT_EQ(
      json::dump(bare.to_json()),
      R"({"email":"a@b.c","role":"user","logged_in":true,"banned":null,"plan":"free","source":null,"planLabel":null})");
  SessionInfo full{"x@y", "admin", false, true, "pro", "google", "Pro"};
  EXPECT_EQ(
      json::dump(full.to_json()),
      R"({"email":"x@y","role":"admin","logged_in":false,"banned":true,"plan":"pro","source":"google","planLabel":"Pro"})");
  // The reason and info keys appear only with the state they belong to.
  EXPECT_EQ(json::dump(SessionStatus::unauthenticated().to_json()), R"({"state":"unauthenticated"})");
  EXPECT_EQ(json::dump(SessionStatus::unknown("http 502").to_json()), R"({"state":"unknown","reason":"http 502"})");
  EXPECT_EQ(json::dump(SessionStatus::authenticated(bare).to_json()),
            R"({"state":"authenticated","info":)" + json::dump(bare.to_json()) + "}");
}

TEST(SessionForms, ReadingTheServerAnswer) {
  struct Case {
    std::string body;
    std::optional<SessionInfo> want;
    std::string error;  // the start of the failure text
  };
  // The first body below names neither role nor plan, so "user" and "free" are the values the
  // reader fills in for absent keys.
  const SessionInfo minimal{"a@b.c", "user", true, std::nullopt, "free", std::nullopt, std::nullopt};
  // Defaults apply to absent keys only, so "role":null is a type error, while null is accepted for
  // the optional banned and source. A repeated known key is refused, but a repeated unknown key is
  // ignored like any other unknown key. Rows with neither a wanted value nor an error text check
  // only that reading fails, since an empty prefix matches every message.
  const std::vector<Case> cases = {
      {R"({"email":"a@b.c","logged_in":true})", minimal, ""},
      {" \n{\"logged_in\":true,\"email\":\"a@b.c\",\"extra\":{\"deep\":[1]},\"banned\":null,\"source\":null} \n",
       minimal, ""},
      {R"({"email":"a@b.c","logged_in":true,"extra":1,"extra":2})", minimal, ""},
      {R"({"email":"e","role":"admin","logged_in":false,"banned":true,"plan":"pro","source":"s","planLabel":"Pro"})",
       SessionInfo{"e", "admin", false, true, "pro", "s", "Pro"}, ""},
      {R"({"email":"a@b.c","logged_in":true,"role":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"email":"a@b.c","logged_in":true,"plan":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"email":"a@b.c"})", std::nullopt, "missing field `logged_in`"},
      {R"({"logged_in":true})", std::nullopt, "missing field `email`"},
      {R"({"email":"a@b.c","logged_in":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {R"({"email":5,"logged_in":true})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"email":"a@b.c","logged_in":true,"banned":"no"})", std::nullopt, "invalid type: string"},
      {R"({"email":"a@b.c","logged_in":true,"planLabel":1.5})", std::nullopt, "invalid type: floating point"},
      {R"({"email":"a","email":"b","logged_in":true})", std::nullopt, "duplicate field `email`"},
      {R"({"email":"a","logged_in":true,"planLabel":"x","planLabel":"y"})", std::nullopt,
       "duplicate field `planLabel`"},
      {R"("a@b.c")", std::nullopt, "invalid type: string \"a@b.c\", expected struct SessionInfo"},
      {"null", std::nullopt, "invalid type: null, expected struct SessionInfo"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct SessionInfo"},
      {"[]", std::nullopt, "invalid type: sequence, expected struct SessionInfo"},
      {R"({"email":"a@b.c","logged_in":true} x)", std::nullopt, ""},
      {"<html>", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = SessionInfo::from_json_text(c.body);
    if (c.want) {
      // ASSERT leaves the test on failure, so the next line never dereferences a missing value.
      ASSERT_TRUE(got) << c.body << "\n" << got.error();
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      // Only the start of the message is compared, which leaves the reader free to add more detail
      // after it.
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.body << "\n" << got.error();
    }
  }
  // Hostile nesting is refused before it is built.
  EXPECT_FALSE(SessionInfo::from_json_text(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(OnboardingForms, Reading) {
  struct Case {
    std::string cfg;
    std::optional<OnboardingConfig> want;
    std::string error;
  };
  // Here language and autostart are both required and have no default. An absent input_device and
  // a null one read the same. Unknown keys are skipped, and "ui_language" is one of them: it does
  // not stand in for a missing "language".
  const std::vector<Case> cases = {
      {R"({"language":"de","input_device":"Mic","autostart":true})", OnboardingConfig{"de", "Mic", true}, ""},
      {R"({"language":"de","input_device":null,"autostart":false})", OnboardingConfig{"de", std::nullopt, false}, ""},
      {R"({"autostart":false,"language":"fr","ui_language":"it","x":[1]})", OnboardingConfig{"fr", std::nullopt, false},
       ""},
      {R"({"ui_language":"it","autostart":true})", std::nullopt, "missing field `language`"},
      {R"({"language":"de"})", std::nullopt, "missing field `autostart`"},
      {R"({"language":"de","autostart":"true"})", std::nullopt, "invalid type: string \"true\", expected a boolean"},
      {R"({"language":null,"autostart":true})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"language":"de","autostart":true,"input_device":3})", std::nullopt, "invalid type: integer `3`"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct OnboardingConfig"},
      {R"("de")", std::nullopt, "invalid type: string \"de\", expected struct OnboardingConfig"},
  };
  for (const auto& c : cases) {
    // from_json takes a parsed value, unlike SessionInfo::from_json_text, so these rows concern
    // fields and types and not JSON syntax.
    const auto got = OnboardingConfig::from_json(json::parse(c.cfg).value());
    if (c.want) {
      ASSERT_TRUE(got) << c.cfg << "\n" << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.cfg;
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.cfg << "\n" << got.error();
    }
  }
}

TEST(MicrophoneCheckForm, DetailIsAlwaysWritten) {
  EXPECT_EQ(json::dump(microphone_check_json("ok", std::nullopt)), R"({"status":"ok","detail":null})");
  EXPECT_EQ(json::dump(microphone_check_json("config_error", "no format")),
            R"({"status":"config_error","detail":"no format"})");
}

TEST(QueryPairs, CollectQueryPairs) {
  using Map = std::map<std::string, std::string>;
  // The fragment is cut before pairs are split, so "?a=1#frag&b=2" holds only a, and a "?" after
  // "#" starts no query. Empty pairs are skipped, the first "=" splits a pair and the last value
  // of a repeated key wins. A plain "+" becomes a space but "%2b" stays a plus, so plus signs have
  // to be handled before percent escapes are decoded. In "%E2%82%AC%zz%4" the first three escapes
  // form "€" and the two malformed ones stay as written.
  const std::vector<std::pair<std::string, Map>> cases = {
      {"voxlane://callback?nonce=n1&token=t&email=a%40b.c&plan=pro",
       {{"nonce", "n1"}, {"token", "t"}, {"email", "a@b.c"}, {"plan", "pro"}}},
      {"voxlane://callback?a=1&a=2", {{"a", "2"}}},
      {"voxlane://callback?a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"voxlane://callback?x=hello+world%21&y", {{"x", "hello world!"}, {"y", ""}}},
      {"voxlane://callback?k=a=b", {{"k", "a=b"}}},
      {"voxlane://callback?=v", {{"", "v"}}},
      {"voxlane://callback?e=%E2%82%AC%zz%4", {{"e", "€%zz%4"}}},
      {"voxlane://callback?bad=%FF%C3", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"voxlane://callback?k%2Bey=v%2bv", {{"k+ey", "v+v"}}},
      {"voxlane://callback?a=1#frag&b=2", {{"a", "1"}}},
      {"voxlane://callback#x?a=1", {}},
      {"voxlane://callback", {}},
      {"voxlane://callback?", {}},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(collect_query_pairs(url), want) << url;
}

}  // namespace
}  // namespace voxlane
