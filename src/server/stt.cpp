/*
 * Sends one recorded dictation to the configured server as a multipart POST and turns the answer
 * into a transcript or an error text. transcribe_on_stt_runtime runs transcribe on a new thread
 * and waits for it; transcribe loads the settings, skips empty or very short audio, gets the
 * token, then builds and sends the request. A 2xx answer yields its body as text plus diagnostics
 * from two headers. Other statuses go through classify_stt_response, and a 401 also ends the
 * session the token came from.
 */
#include "server/stt.h"

#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <unicode/unistr.h>

#include "common/errors.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/thread.h"
#include "server/dictionary_store.h"
#include "server/http.h"
#include "server/session_store.h"
#include "store/config.h"

namespace voxlane::server {
namespace {

constexpr const char* kTarget = "voxlane_lib::stt";

// Guards g_test_timeout, which a test may set while a request thread reads it; nullopt leaves the
// computed time-out in force.
std::mutex g_test_timeout_mu;
std::optional<std::chrono::milliseconds> g_test_timeout;

}  // namespace

// One byte outside tab and printable ASCII discards the whole value, so the caller sees it as if
// the header were missing.
std::optional<std::string> plain_header_value(const HttpResponse& r, std::string_view name) {
  auto v = r.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return v;
}

std::string answer_body_text(const HttpResponse& r) {
  std::string charset;
  if (auto ct = r.header("content-type")) {
    std::string lower;
    for (char c : *ct) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("charset="); at != std::string::npos) {
      charset = lower.substr(at + 8);
      charset = charset.substr(0, charset.find_first_of("; \t"));
      // For charset="iso-8859-1" the closing quote is at index 11, so 10 characters are kept.
      // Without a closing quote the count is huge and substr stops at the end of the string.
      if (!charset.empty() && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
    }
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return replace_invalid_utf8(r.body);
  icu::UnicodeString u(r.body.data(), static_cast<int32_t>(r.body.size()), charset.c_str());
  // ICU marks the string bogus when it can't open a converter for the charset; the body is then
  // read as UTF-8 with invalid bytes replaced.
  if (u.isBogus()) return replace_invalid_utf8(r.body);
  std::string out;
  u.toUTF8String(out);
  return out;
}

void set_stt_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lk(g_test_timeout_mu);
  g_test_timeout = timeout;
}

// A third of the audio length, rounded up, plus 60 seconds: 10 s of audio gives 4 + 60 = 64. NaN
// and negative lengths count as 0 and give 60.
std::uint64_t stt_timeout_secs(double duration) {
  const double d = std::isnan(duration) ? 0.0 : std::max(duration, 0.0);
  const double up = std::ceil(d / 3.0);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Converting a double too large for the integer type is undefined, so huge and infinite values
  // return the maximum before the cast.
  if (!(up < static_cast<double>(kMax - 60))) return kMax;
  return static_cast<std::uint64_t>(up) + 60;
}

// The two values are judged separately: a bad one leaves its own field unset and does not affect
// the other.
SttDiagnostics parse_stt_diagnostics(const std::optional<std::string>& model,
                                     const std::optional<std::string>& latency) {
  SttDiagnostics d;
  if (model && is_valid_utf8(*model)) d.stt_model = *model;
  if (latency) {
    std::string_view v = *latency;
    if (v.starts_with('+')) v.remove_prefix(1);
    bool ok = !v.empty();
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so n never wraps: 18446744073709551615 is still accepted, while
      // the same number ending in 6 is rejected.
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + digit;
    }
    if (ok) d.stt_latency_ms = n;
  }
  return d;
}

// 2xx and 401 are decided by the status alone, before the body is parsed. A 403 always becomes a
// "blocked:" text, even when its body carries a message; other statuses prefer the server's
// message.
SttClassification classify_stt_response(long status, const std::string& body) {
  using K = SttClassification::Kind;
  if (status >= 200 && status <= 299) return {K::Success, {}};
  if (status == 401) return {K::SessionExpired, coded_error("error.session_expired")};
  const auto value = json::parse(body);
  const bool object = value && value->is_object();
  if (status == 403) {
    if (object && value->contains("code") && (*value)["code"].is_string())
      return {K::Failure, "blocked:" + (*value)["code"].get<std::string>()};
    return {K::Failure, "blocked:UNKNOWN"};
  }
  if (value)
    if (auto message = server_message(*value)) return {K::Failure, std::move(*message)};
  return {K::Failure, "Worker API error (" + std::to_string(status) + "): " + server_text(body)};
}

std::expected<SttResult, std::string> transcribe(std::string audio, double duration) {
  auto log = log::get(kTarget);
  const Config cfg = Config::load();
  // Nothing to transcribe is a success with an empty result, returned before the token is
  // requested, so it can't raise a keyring prompt.
  if (audio.empty()) return SttResult{};
  if (duration < 0.25) {
    log->info("Audio too short ({:.1f}s), skipping STT", duration);
    return SttResult{};
  }
  log->info("Pre-compressed OGG Opus: {} bytes, {:.1f}s", audio.size(), duration);
  // A locked keyring is asked to unlock here: the user is waiting for this dictation.
  SessionRead read;
  const auto token = token_for_request(KeyringPrompt::Ask, cfg.api.server_url, {}, &read);
  if (!token) return std::unexpected(token_error_text(token.error()));
  log->info("STT via Worker proxy");
  // Checked after the token, so a signed-out user is told to log in first, even with no server
  // configured.
  if (cfg.api.server_url.empty()) return std::unexpected(std::string("server_url not configured"));

  HttpRequest req;
  req.method = "POST";
  req.url = server_url_for(cfg.api.server_url, "/transcribe");
  req.headers = {{"Authorization", "Bearer " + *token}};
  req.multipart.push_back({"language", cfg.behavior.language, {}, {}});
  req.multipart.push_back({"file", std::move(audio), "audio.ogg", "audio/ogg"});
  if (std::string prompt = enabled_terms_prompt(); !prompt.empty())
    req.multipart.push_back({"prompt", std::move(prompt), {}, {}});
  if (std::string model = sanitize_stt_model(cfg.api.model); !model.empty())
    req.multipart.push_back({"model", std::move(model), {}, {}});
  const std::uint64_t timeout = stt_timeout_secs(duration);
  // Capping the seconds at a thousandth of long's maximum keeps the multiplication by 1000 below
  // from overflowing.
  constexpr std::uint64_t kMaxSecs = std::numeric_limits<long>::max() / 1000;
  req.timeout = std::chrono::milliseconds(static_cast<long>(std::min(timeout, kMaxSecs)) * 1000);
  {
    std::lock_guard lk(g_test_timeout_mu);
    // Replaces only the request's limit; the time-out log line still shows the computed seconds.
    if (g_test_timeout) req.timeout = *g_test_timeout;
  }

  auto res = send(req);
  if (!res) {
    if (res.error().kind == HttpError::Kind::Timeout) {
      log->error("Worker STT timed out ({}s): {}", timeout, res.error().message);
      return std::unexpected(coded_error("error.timeout"));
    }
    log->error("Worker request error: {}", res.error().message);
    return std::unexpected(res.error().user_text().value_or(coded_error("error.network")));
  }
  if (res->status >= 200 && res->status <= 299) {
    SttDiagnostics diag =
        parse_stt_diagnostics(plain_header_value(*res, "x-stt-model"), plain_header_value(*res, "x-stt-latency-ms"));
    // Latency is logged only along with a model, and a missing one appears as 0 while the result
    // keeps it unset.
    if (diag.stt_model)
      log->info("STT diagnostics: model={} latency={}ms", *diag.stt_model, diag.stt_latency_ms.value_or(0));
    if (res->body_error) return std::unexpected("Response read error: " + *res->body_error);
    return SttResult{std::string(trim_unicode_space_end(answer_body_text(*res))), diag};
  }
  // A body that failed to arrive counts as empty, so the status still decides the outcome and a
  // 401 still ends the session.
  const std::string body = res->body_error ? std::string() : answer_body_text(*res);
  auto c = classify_stt_response(res->status, body);
  if (c.kind == SttClassification::Kind::SessionExpired) end_session_if_unchanged(read);
  return std::unexpected(c.failure);
}

std::expected<SttResult, std::string> transcribe_on_stt_runtime(std::string audio, double duration) {
  // Every request gets a thread of its own: a new dictation never waits for a free worker behind
  // earlier requests that are still running out their long time-outs.
  auto task = std::make_shared<std::packaged_task<std::expected<SttResult, std::string>()>>(
      [a = std::move(audio), duration]() mutable { return transcribe(std::move(a), duration); });
  auto done = task->get_future();
  std::thread worker;
  try {
    worker = threads::start("speech-request", [task] {
      try {
        (*task)();  // the future carries what transcribe throws
      } catch (...) {
        log::get(kTarget)->error("Speech request thread failed");
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to create async runtime: ") + e.what());
  }
  // Blocks the caller until the request ends; get() then returns the result at once or rethrows
  // what transcribe threw.
  worker.join();
  return done.get();
}

}  // namespace voxlane::server
