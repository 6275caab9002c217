#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace voxlane {

// What the speech server reported about one request (headers "x-stt-model", "x-stt-latency-ms").
struct SttDiagnostics {
  std::optional<std::string> stt_model;
  std::optional<std::uint64_t> stt_latency_ms;
  bool operator==(const SttDiagnostics&) const = default;
  json::OrderedJson to_json() const;  // absent values left out; {} when both are absent
};

// Timings of one dictation in milliseconds.
struct LatencyInfo {
  std::uint64_t total_ms = 0;
  std::uint64_t encode_ms = 0;
  std::uint64_t api_ms = 0;
  std::uint64_t inject_ms = 0;
  std::optional<std::string> model;
  std::optional<SttDiagnostics> diagnostics;
  bool operator==(const LatencyInfo&) const = default;
  json::OrderedJson to_json() const;  // absent model/diagnostics left out
};

// One item of the dashboard's activity list.
struct ActivityEntry {
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::string level;            // "info" or "error"
  std::string message;          // transcript, notice, coded error text or server message
  std::optional<LatencyInfo> latency;
  bool operator==(const ActivityEntry&) const = default;
  json::OrderedJson to_json() const;  // absent latency left out
};

// The reply of cmd_get_activity_log: the entries in list order, compact.
std::string activity_list_json(const std::vector<ActivityEntry>& entries);

// The account record of the server's session endpoint.
struct SessionInfo {
  std::string email;
  std::string role = "user";
  bool logged_in = false;
  std::optional<bool> banned;
  std::string plan = "free";
  std::optional<std::string> source;
  std::optional<std::string> planLabel;
  bool operator==(const SessionInfo&) const = default;

  // All seven keys in order, absent optional values as null.
  json::OrderedJson to_json() const;
  // Reads the server's answer body. Errors: "missing field `x`", "duplicate field `x`",
  // "invalid type: ..., expected ...", or the JSON parser's text.
  static std::expected<SessionInfo, std::string> from_json_text(std::string_view body);
};

// What the pages learn about the session.
struct SessionStatus {
  struct Authenticated {
    SessionInfo info;
    bool operator==(const Authenticated&) const = default;
  };
  struct Unauthenticated {
    // A session is kept for another server than the settings name, and not used with this one.
    bool other_server = false;
    std::string server;  // that server's origin; empty when the session does not name it
    bool operator==(const Unauthenticated&) const = default;
  };
  struct Unknown {
    std::string reason;
    bool operator==(const Unknown&) const = default;
  };
  std::variant<Authenticated, Unauthenticated, Unknown> state;
  bool operator==(const SessionStatus&) const = default;

  static SessionStatus authenticated(SessionInfo info) { return {Authenticated{std::move(info)}}; }
  static SessionStatus unauthenticated() { return {Unauthenticated{}}; }
  static SessionStatus other_server(std::string server) { return {Unauthenticated{true, std::move(server)}}; }
  static SessionStatus unknown(std::string reason) { return {Unknown{std::move(reason)}}; }

  // {"state":"authenticated","info":{...}}, {"state":"unauthenticated"}, {"state":"unknown","reason":"..."};
  // a session kept for another server: {"state":"unauthenticated","reason":"other_server","server":
  // "<origin>" or null}
  json::OrderedJson to_json() const;
};

// The setup wizard's choices (argument `cfg` of cmd_save_onboarding_config).
struct OnboardingConfig {
  std::string language;
  std::optional<std::string> input_device;
  bool autostart = false;
  bool operator==(const OnboardingConfig&) const = default;

  // Reads the already parsed argument. Errors: "missing field `x`", "invalid type: ..., expected ...".
  static std::expected<OnboardingConfig, std::string> from_json(const json::Json& value);
};

// The reply of cmd_check_microphone_detail: {"status":...,"detail":null|"..."}.
json::OrderedJson microphone_check_json(std::string_view status, const std::optional<std::string>& detail);

// The decoded query pairs of a URL (application/x-www-form-urlencoded: "+" is a space, percent
// escapes decoded, bad UTF-8 becomes U+FFFD, empty pieces skipped, a repeated key keeps its last
// value). A URL without a query gives an empty map.
std::map<std::string, std::string> collect_query_pairs(std::string_view url);

}  // namespace voxlane
