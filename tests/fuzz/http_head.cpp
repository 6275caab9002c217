// The head and body of a server answer as libcurl hands them over: header lines in any order and
// shape, then the body as text in the charset the answer names, and the speech diagnostics headers.
// Input: header lines ("\n"-ended), NUL, the body.
#include "common/text.h"
#include "fuzz_util.h"
#include "server/http.h"
#include "server/stt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxlane;
  const auto f = fuzz::fields(fuzz::as_text(data, size), 2);
  server::AnswerHead head;
  std::string_view lines = f[0];
  while (!lines.empty()) {
    const auto nl = lines.find('\n');
    const auto len = nl == std::string_view::npos ? lines.size() : nl + 1;
    head.add_line(lines.substr(0, len));
    lines.remove_prefix(len);
  }
  server::HttpResponse& resp = head.resp;
  resp.body = f[1];

  const std::string text = server::answer_body_text(resp);
  FUZZ_REQUIRE(is_valid_utf8(text), "the body text is UTF-8");
  const auto model = server::plain_header_value(resp, "x-stt-model");
  const auto latency = server::plain_header_value(resp, "x-stt-latency-ms");
  const SttDiagnostics diag = server::parse_stt_diagnostics(model, latency);
  (void)json::dump(diag.to_json());
  (void)server::classify_stt_response(resp.status, text);
  return 0;
}
