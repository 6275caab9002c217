/*
 * Builds the JSON that pages receive for activity, session and microphone records, and reads
 * session bodies, onboarding choices and URL queries. The writers fill an OrderedJson, so the
 * order of the assignments is the order of the keys in the output. The two JSON readers first make
 * sure they hold an object, then fetch fields through ObjectReader, returning the first error and
 * filling the result only once the fields have passed. Query parsing is separate and has no error
 * result: malformed escapes stay as literal text.
 */
#include "store/records.h"

#include <algorithm>

#include "common/text.h"

namespace voxlane {

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string mismatch(const json::Json& v, std::string_view expected) { return json::type_mismatch(v, expected); }

// Field readers over an object: a missing key gives `missing`, null is only an absent optional.
struct ObjectReader {
  // Borrowed, not copied: the JSON value must outlive the reader and the pointers that find
  // returns.
  const json::Json& o;

  const json::Json* find(const char* key) const {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  }
  std::expected<std::string, std::string> required_string(const char* key) const {
    const auto* v = find(key);
    if (!v) return fail("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return fail(mismatch(*v, "a string"));
    return v->get<std::string>();
  }
  std::expected<bool, std::string> required_bool(const char* key) const {
    const auto* v = find(key);
    if (!v) return fail("missing field `" + std::string(key) + "`");
    if (!v->is_boolean()) return fail(mismatch(*v, "a boolean"));
    return v->get<bool>();
  }
  // The fallback covers only a missing key. With fallback "user", {} gives "user", but
  // {"role":null} is a type error.
  std::expected<std::string, std::string> string_or(const char* key, const char* fallback) const {
    const auto* v = find(key);
    if (!v) return std::string(fallback);
    if (!v->is_string()) return fail(mismatch(*v, "a string"));
    return v->get<std::string>();
  }
  // Two layers of result: the outer one carries a type error, the inner one is empty when the key
  // is missing or null.
  std::expected<std::optional<std::string>, std::string> optional_string(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail(mismatch(*v, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
  }
  std::expected<std::optional<bool>, std::string> optional_bool(const char* key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return fail(mismatch(*v, "a boolean"));
    return std::optional<bool>{v->get<bool>()};
  }
};

// For keys that stay in the output as null when there is no value. Both arms are wrapped because
// the conditional operator needs a common type.
template <class T>
json::OrderedJson or_null(const std::optional<T>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

// Gives -1 for a character that is not a hex digit; form_decode tests for that before it combines
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 is repaired only after the whole piece is decoded, because one character may span several
// escapes: "%C3%A9" is two bytes but one letter, and checking byte by byte would destroy it. An
// incomplete or non-hex escape such as "%4" or "%zz" is copied as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%4A" this is 4 * 16 + 10 = 74, the letter J.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two digits; the loop's own increment skips the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return replace_invalid_utf8(out);
}

}  // namespace

json::OrderedJson SttDiagnostics::to_json() const {
  // Starts as an explicit object, since a default-constructed value would be written as null when
  // neither field is set.
  json::OrderedJson o = json::OrderedJson::object();
  if (stt_model) o["stt_model"] = *stt_model;
  if (stt_latency_ms) o["stt_latency_ms"] = *stt_latency_ms;
  return o;
}

json::OrderedJson LatencyInfo::to_json() const {
  json::OrderedJson o;
  o["total_ms"] = total_ms;
  o["encode_ms"] = encode_ms;
  o["api_ms"] = api_ms;
  o["inject_ms"] = inject_ms;
  if (model) o["model"] = *model;
  // Diagnostics that are present but hold no values still appear, as an empty object.
  if (diagnostics) o["diagnostics"] = diagnostics->to_json();
  return o;
}

json::OrderedJson ActivityEntry::to_json() const {
  json::OrderedJson o;
  o["timestamp"] = timestamp;
  o["level"] = level;
  o["message"] = message;
  if (latency) o["latency"] = latency->to_json();
  return o;
}

std::string activity_list_json(const std::vector<ActivityEntry>& entries) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& e : entries) arr.push_back(e.to_json());
  return json::dump(arr);
}

json::OrderedJson SessionInfo::to_json() const {
  json::OrderedJson o;
  o["email"] = email;
  o["role"] = role;
  o["logged_in"] = logged_in;
  o["banned"] = or_null(banned);
  o["plan"] = plan;
  o["source"] = or_null(source);
  o["planLabel"] = or_null(planLabel);
  return o;
}

std::expected<SessionInfo, std::string> SessionInfo::from_json_text(std::string_view body) {
  auto parsed = json::parse_with_duplicates(body);
  if (!parsed) return fail(parsed.error());
  const json::Json& o = parsed->value;
  if (!o.is_object()) return fail(mismatch(o, "struct SessionInfo"));
  static constexpr std::string_view kFields[] = {"email", "role", "logged_in", "banned", "plan", "source", "planLabel"};
  // Repeated keys are reported beside the parsed value and checked before the fields are read, so
  // a repeated "email" wins over a missing "logged_in". Repeats of names outside kFields are
  // ignored.
  for (const auto& key : parsed->duplicate_keys) {
    if (std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields))
      return fail("duplicate field `" + key + "`");
  }
  const ObjectReader r{o};
  SessionInfo s;
  auto email = r.required_string("email");
  if (!email) return fail(email.error());
  auto role = r.string_or("role", "user");
  if (!role) return fail(role.error());
  auto logged_in = r.required_bool("logged_in");
  if (!logged_in) return fail(logged_in.error());
  auto banned = r.optional_bool("banned");
  if (!banned) return fail(banned.error());
  auto plan = r.string_or("plan", "free");
  if (!plan) return fail(plan.error());
  auto source = r.optional_string("source");
  if (!source) return fail(source.error());
  auto label = r.optional_string("planLabel");
  if (!label) return fail(label.error());
  s.email = std::move(*email);
  s.role = std::move(*role);
  s.logged_in = *logged_in;
  s.banned = *banned;
  s.plan = std::move(*plan);
  s.source = std::move(*source);
  s.planLabel = std::move(*label);
  return s;
}

json::OrderedJson SessionStatus::to_json() const {
  json::OrderedJson o;
  if (auto a = std::get_if<Authenticated>(&state)) {
    o["state"] = "authenticated";
    o["info"] = a->info.to_json();
  } else if (auto u = std::get_if<Unknown>(&state)) {
    o["state"] = "unknown";
    o["reason"] = u->reason;
  } else {
    o["state"] = "unauthenticated";
    // A plain signed-out state carries no reason, so the two extra keys appear only when a session
    // for another server is kept.
    if (auto k = std::get_if<Unauthenticated>(&state); k && k->other_server) {
      o["reason"] = "other_server";
      o["server"] = k->server.empty() ? json::OrderedJson(nullptr) : json::OrderedJson(k->server);
    }
  }
  return o;
}

std::expected<OnboardingConfig, std::string> OnboardingConfig::from_json(const json::Json& value) {
  if (!value.is_object()) return fail(mismatch(value, "struct OnboardingConfig"));
  const ObjectReader r{value};
  OnboardingConfig c;
  auto language = r.required_string("language");
  if (!language) return fail(language.error());
  auto device = r.optional_string("input_device");
  if (!device) return fail(device.error());
  // Must be present even though the struct has a default of false; only input_device may be
  // missing or null.
  auto autostart = r.required_bool("autostart");
  if (!autostart) return fail(autostart.error());
  c.language = std::move(*language);
  c.input_device = std::move(*device);
  c.autostart = *autostart;
  return c;
}

json::OrderedJson microphone_check_json(std::string_view status, const std::optional<std::string>& detail) {
  json::OrderedJson o;
  o["status"] = std::string(status);
  o["detail"] = or_null(detail);
  return o;
}

std::map<std::string, std::string> collect_query_pairs(std::string_view url) {
  std::map<std::string, std::string> out;
  // The fragment goes first, so a "?" inside it cannot start a query: "page#x?a=1" gives an empty
  // map.
  url = url.substr(0, url.find('#'));
  const auto q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The last piece has to empty the query explicitly: npos + 1 wraps to 0, which would keep the
    // same text and loop forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting comes before decoding, so an escaped "=" or "&" stays part of its key or value.
    // Only the first "=" separates: "a=b=c" gives "b=c", and a bare "a" gives an empty value.
    const auto eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace voxlane
