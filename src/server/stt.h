#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "server/http.h"
#include "store/records.h"

namespace voxlane::server {

struct SttResult {
  std::string text;                           // possibly empty: nothing to paste
  std::optional<SttDiagnostics> diagnostics;  // absent when no request was made
};

// Posts one finished recording (Ogg Opus bytes, duration in seconds) to "/transcribe" with the
// dictation language, the enabled dictionary terms and the speech model. The error is a coded error
// text, "blocked:<code>", the server's own message, or one of the plain texts
// "server_url not configured", "Response read error: {}", "Worker API error ({}): {}".
std::expected<SttResult, std::string> transcribe(std::string audio, double duration);

// Time-out of a speech request in seconds: 60 + ceil(max(duration, 0) / 3), a duration that is not
// a number counting as 0, saturating instead of overflowing.
std::uint64_t stt_timeout_secs(double duration);

SttDiagnostics parse_stt_diagnostics(const std::optional<std::string>& model,
                                     const std::optional<std::string>& latency);

// A header of the answer, only when every byte of its value is visible ASCII, a blank or a tab.
std::optional<std::string> plain_header_value(const HttpResponse& r, std::string_view name);
// The answer's body as UTF-8 text, decoded with the charset its content type names (UTF-8 when it
// names none or one that is unknown); what does not decode becomes U+FFFD.
std::string answer_body_text(const HttpResponse& r);

struct SttClassification {
  enum class Kind { Success, SessionExpired, Failure } kind;
  std::string failure;  // the error text of a Failure
};
SttClassification classify_stt_response(long status, const std::string& body);

// Runs `transcribe` on a thread of its own while the caller waits, so that requests in flight never
// delay one another. When no thread can be started, fails at once with
// "Failed to create async runtime: {}".
std::expected<SttResult, std::string> transcribe_on_stt_runtime(std::string audio, double duration);

// Tests: a shorter time-out in place of the computed one (the log line still names the computed
// seconds); nullopt goes back.
void set_stt_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout);

}  // namespace voxlane::server
