/*
 * Checks speech-to-text requests end to end, from the timeout and header parsing to the text or
 * error string a caller gets back. The first two tests call pure functions; the rest use a fixture
 * that writes settings, stores a token and plays the server on loopback. A typical test configures
 * and signs in, scripts a reply or sets a transcript, calls transcribe, then compares the result
 * with the requests and log lines recorded. Settings and token issuer have to name the same server
 * for a request to go out, so tests that change one set the other to match.
 */
#include <atomic>
#include <cmath>
#include <thread>
#include <limits>

#include "common/version.h"
#include "server/dictionary_store.h"
#include "server/stt.h"
#include "server_it.h"

using namespace voxlane;
using namespace voxlane::server;
using testserver::Reply;
using Stt = voxlane::server::testing::ServerIt;

namespace {
// The explicit length keeps the embedded NUL: 4 bytes of "OggS", the NUL and 10 bytes of
// "fake-audio" make 15. Without it the string would end after "OggS", and the upload would not be
// tested for binary data.
const std::string kOgg = std::string("OggS\0fake-audio", 15);
}

// The third is rounded up: 3.0 s gives 60 + 1 = 61, while 3.1 s gives 60 + 2 = 62. Negative and
// NaN durations count as zero and leave the base of 60.
TEST(SttTimeout, SixtySecondsPlusAThirdOfTheDurationWithoutOverflow) {
  struct Case {
    double d;
    std::uint64_t want;
  };
  const Case cases[] = {{0.3, 61}, {3.0, 61}, {3.1, 62}, {90, 90}, {3600, 1260}, {-5, 60}, {NAN, 60}, {0, 60}};
  for (const auto& c : cases) EXPECT_EQ(stt_timeout_secs(c.d), c.want) << c.d;
  // Values too large for the integer saturate at its maximum, since converting such a double
  // directly would be undefined behaviour.
  EXPECT_EQ(stt_timeout_secs(INFINITY), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(stt_timeout_secs(1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST(SttDiagnosticsParse, LatencyIsAPlainUnsigned64BitNumber) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::uint64_t> want;
  };
  // One leading plus is accepted, but a sign alone, a unit or a fraction makes the whole value
  // absent rather than partly read. The last two numbers are the largest 64-bit value and one
  // more, which must not wrap to 0.
  const Case cases[] = {{"120", 120},
                        {"+120", 120},
                        {"12ms", {}},
                        {"-5", {}},
                        {"1.5", {}},
                        {"", {}},
                        {"+", {}},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", {}},
                        {std::nullopt, {}}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_stt_diagnostics(std::nullopt, c.in).stt_latency_ms, c.want) << c.in.value_or("<none>");
  EXPECT_EQ(parse_stt_diagnostics("", std::nullopt).stt_model, "");  // present though empty
}

TEST_F(Stt, SendsTheFormInOrderWithPromptAndModelOnlyWhenSet) {
  configure(std::nullopt, "mai-transcribe-1.5", "de");
  sign_in();
  server.set_transcript("hallo");
  // Beta is disabled, so the prompt joins only Alpha and Gamma; where an entry came from makes no
  // difference.
  save_dictionary({{{"Alpha", true, "manual"}, {"Beta", false, "manual"}, {"Gamma", true, "synced"}}});
  ASSERT_TRUE(transcribe(kOgg, 1.0));

  configure(std::nullopt, "some-other-model", "en");
  save_dictionary({{{"Beta", false, "manual"}}});
  ASSERT_TRUE(transcribe(kOgg, 1.0));

  auto reqs = server.requests("POST", "/transcribe");
  ASSERT_EQ(reqs.size(), 2u);
  const auto& full = reqs[0].parts;
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(full[0].name, "language");
  EXPECT_EQ(full[0].data, "de");
  EXPECT_EQ(full[0].content_type, "");
  EXPECT_EQ(full[1].name, "file");
  EXPECT_EQ(full[1].filename, "audio.ogg");
  EXPECT_EQ(full[1].content_type, "audio/ogg");
  EXPECT_EQ(full[1].data, kOgg);
  EXPECT_EQ(full[2].name, "prompt");
  EXPECT_EQ(full[2].data, "Alpha, Gamma");
  EXPECT_EQ(full[3].name, "model");
  // The configured "mai-transcribe-1.5" is sent as "mai-transcribe-2": the model setting is mapped
  // before it goes into the form, not copied.
  EXPECT_EQ(full[3].data, "mai-transcribe-2");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("voxlane-gtk/") + voxlane::kVersion + " (linux; x86_64)");

  const auto& bare = reqs[1].parts;  // no enabled term, model sanitised to the server's default
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].name, "language");
  EXPECT_EQ(bare[1].name, "file");
}

TEST_F(Stt, SkipsWhatNeedsNoRequestAndChecksTheTokenFirst) {
  // An empty string is still a given value, so configure stores an empty address instead of
  // falling back to the test server.
  configure(std::string(""));  // no server either
  auto empty = transcribe("", 5.0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->diagnostics);
  // Empty audio returns before the duration is looked at, so even a claimed 5 s leaves no log
  // line.
  EXPECT_EQ(log_count("Audio too short"), 0);

  auto short_one = transcribe(kOgg, 0.249);
  ASSERT_TRUE(short_one);
  EXPECT_EQ(log_count("info|voxlane_lib::stt|Audio too short (0.2s), skipping STT"), 1);

  auto no_token = transcribe(kOgg, 0.25);  // 0.25 s is sent: it reaches the token check
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error(), "err:dashboard.account.please_log_in");

  // The token's issuer differs from the empty address in the settings, yet the error names the
  // missing address and does not ask for a login.
  ASSERT_TRUE(save_token("tok-1", server.url()));
  auto no_server = transcribe(kOgg, 1.0);
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error(), "server_url not configured");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Stt, TurnsEveryAnswerClassIntoItsResultText) {
  configure();
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> text;   // success text
    std::optional<std::string> error;  // failure text
  };
  // Each case sets either text or error. A 403 reports its code if that is a string, even an empty
  // one, and UNKNOWN otherwise. Other failures show the trimmed message; if nothing readable is
  // left of it, the raw body follows a prefix with the status. Cuts keep 300 characters plus an
  // ellipsis. Only the control characters themselves go, so "[31m" stays once its escape byte is
  // dropped.
  const Case cases[] = {
      {"trailing white space trimmed, leading kept", Reply::text(200, "  Hello there.\n \u3000"), "  Hello there.", {}},
      {"empty body", Reply::text(200, ""), "", {}},
      {"403 with a code", Reply::json(403, {{"code", "DAILY_LIMIT_REACHED"}}), {}, "blocked:DAILY_LIMIT_REACHED"},
      {"403 with an empty code", Reply::json(403, {{"code", ""}}), {}, "blocked:"},
      {"403 with a numeric code", Reply::json(403, {{"code", 7}}), {}, "blocked:UNKNOWN"},
      {"403 html", Reply::text(403, "<html>no</html>"), {}, "blocked:UNKNOWN"},
      {"403 empty", Reply::text(403, ""), {}, "blocked:UNKNOWN"},
      {"500 message trimmed", Reply::json(500, {{"message", "  overloaded \n"}}), {}, "overloaded"},
      {"500 blank message", Reply::json(500, {{"message", "   "}}), {}, R"(Worker API error (500): {"message":"   "})"},
      {"502 without message", Reply::text(502, "bad gateway\n"), {}, "Worker API error (502): bad gateway\n"},
      // A person reads the error in the pill, the activity list and the log: long texts are cut,
      // control characters dropped.
      {"500 with a 20 MB page",
       Reply::text(500, std::string(20u << 20, 'x')),
       {},
       "Worker API error (500): " + std::string(300, 'x') + "\u2026"},
      {"500 with a long message",
       Reply::json(500, {{"message", std::string(5000, 'm')}}),
       {},
       std::string(300, 'm') + "\u2026"},
      {"429 message with controls",
       Reply::json(429, {{"message", " \x1b[31mslow\x07 down\u009b "}}),
       {},
       "[31mslow down"},
      {"500 message of controls only",
       Reply::json(500, {{"message", "\x1b\x07"}}),
       {},
       R"(Worker API error (500): {"message":"\u001b\u0007"})"},
  };
  for (const auto& c : cases) {
    sign_in();
    // Drops the previous case's reply, which has no use limit set here, so that it cannot answer
    // this request.
    server.clear_scripts();
    server.script("POST", "/transcribe", c.reply);
    auto r = transcribe(kOgg, 1.0);
    if (c.text) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->text, *c.text) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
    EXPECT_TRUE(load_token()) << c.name << ": only a 401 ends the session";
  }
}

TEST_F(Stt, ReadsDiagnosticsHeadersOnlyWhenTheyAreVisibleAscii) {
  configure();
  sign_in();
  Reply ok = Reply::text(200, "hi");
  ok.headers = {{"x-stt-model", "whisper-x"}, {"x-stt-latency-ms", "+87"}};
  server.script("POST", "/transcribe", [&] {
    Reply r = ok;
    // Good for one request, so that the second one gets the reply scripted further down.
    r.times = 1;
    return r;
  }());
  auto r = transcribe(kOgg, 1.0);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->diagnostics);
  EXPECT_EQ(r->diagnostics->stt_model, "whisper-x");
  EXPECT_EQ(r->diagnostics->stt_latency_ms, 87u);
  EXPECT_EQ(log_count("STT diagnostics: model=whisper-x latency=87ms"), 1);

  Reply odd = Reply::text(200, "hi");
  // The two bytes after "mod" are UTF-8 outside ASCII. They cost only the model its value; the
  // latency beside it is still read.
  odd.headers = {{"x-stt-model", "mod\xc3\xa9l"}, {"x-stt-latency-ms", "5"}};
  odd.times = 1;
  server.script("POST", "/transcribe", odd);
  auto r2 = transcribe(kOgg, 1.0);
  ASSERT_TRUE(r2);
  ASSERT_TRUE(r2->diagnostics);
  EXPECT_FALSE(r2->diagnostics->stt_model);
  EXPECT_EQ(r2->diagnostics->stt_latency_ms, 5u);
  EXPECT_EQ(log_count("STT diagnostics:"), 1);  // no model: no line
}

TEST_F(Stt, Answer401DeletesTheSessionEvenWhenItsBodyBreaksOff) {
  configure();
  sign_in();
  // The status alone ends the session. The same break in a 200 is a read error, because there the
  // body is the result.
  Reply cut = Reply::json(401, {{"message", "expired, and a long explanation follows"}});
  cut.truncate = true;
  server.script("POST", "/transcribe", cut);
  auto r = transcribe(kOgg, 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "err:error.session_expired");
  EXPECT_TRUE(signed_out());
  auto again = transcribe(kOgg, 1.0);
  EXPECT_EQ(again.error(), "err:dashboard.account.please_log_in");
}

TEST_F(Stt, TellsTimeOutNetworkAndReadErrorsApart) {
  const std::string nobody = testserver::TestServer::refused_url();
  // The issuer must be the refusing address too; otherwise the request would stop at the login
  // error and never try to connect.
  sign_in("tok-1", "ann@example.com", nobody);
  configure(nobody);
  auto refused = transcribe(kOgg, 1.0);
  EXPECT_EQ(refused.error(), "err:error.network");
  EXPECT_EQ(log_count("error|voxlane_lib::stt|Worker request error: "), 1);

  configure();
  ASSERT_TRUE(save_token("tok-1\n", server.url()));  // a token that cannot stand in a header
  auto bad_token = transcribe(kOgg, 1.0);
  EXPECT_EQ(bad_token.error(), "err:error.network");
  EXPECT_TRUE(server.requests().empty());

  sign_in();
  Reply stall = Reply::text(200, "late");
  // Ten times the 300 ms limit set below, so the timeout is certain to come first.
  stall.stall = std::chrono::seconds(3);
  stall.times = 1;
  server.script("POST", "/transcribe", stall);
  set_stt_timeout_for_tests(std::chrono::milliseconds(300));
  auto late = transcribe(kOgg, 1.0);
  // The override outlives the call, so it is reset before the next request, which would otherwise
  // run under 300 ms as well.
  set_stt_timeout_for_tests(std::nullopt);
  EXPECT_EQ(late.error(), "err:error.timeout");
  // The log gives the limit computed from the clip, 60 + 1 for 1.0 s, not the 300 ms override.
  EXPECT_EQ(log_count("error|voxlane_lib::stt|Worker STT timed out (61s): "), 1);

  Reply cut = Reply::text(200, "a sentence that breaks off");
  cut.truncate = true;
  server.script("POST", "/transcribe", cut);
  auto broken = transcribe(kOgg, 1.0);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Response read error: ")) << broken.error();
}

// Two requests still waiting for the server: a third, newer one is answered first.
TEST_F(Stt, ANewRequestNeverWaitsBehindOnesInFlight) {
  configure();
  sign_in();
  server.set_transcript("newest");
  Reply held = Reply::text(200, "stale");
  held.stall = std::chrono::seconds(120);
  // The two older requests use up both held replies, which leaves the transcript "newest" for the
  // third.
  held.times = 2;
  server.script("POST", "/transcribe", held);
  std::atomic<int> stale_done{0};
  std::vector<std::thread> stale;
  for (int i = 0; i < 2; ++i)
    stale.emplace_back([&] {
      (void)transcribe_on_stt_runtime(kOgg, 1.0);
      ++stale_done;
    });
  while (server.requests("POST", "/transcribe").size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent only after the server has recorded both older requests, so they are truly in flight and
  // not merely queued.
  auto newest = transcribe_on_stt_runtime(kOgg, 1.0);
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(newest->text, "newest");
  // Still zero: the newest answer came while both older calls were waiting. The counter is atomic
  // because two threads raise it.
  EXPECT_EQ(stale_done.load(), 0);
  // Has to come before the joins, which would otherwise wait for the older calls to time out.
  server.stop();  // ends the held answers
  for (auto& t : stale) t.join();
}

// The result must come back through the runtime intact when nothing else is in flight.
TEST_F(Stt, RunsOnTheSpeechRuntime) {
  configure();
  sign_in();
  server.set_transcript("from the pool");
  auto r = transcribe_on_stt_runtime(kOgg, 1.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "from the pool");
}
