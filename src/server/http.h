#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace voxlane::server {

// The server origin: `server_url` with every trailing '/' removed; nothing else is changed.
std::string server_base(std::string_view server_url);

// "voxlane-gtk/<version> (linux; x86_64)", the version from common/version.h.
std::string user_agent();

// "500 Internal Server Error"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

// True when every byte may stand in an HTTP header value (visible ASCII, blank, tab, and bytes
// from 0x80 up); control characters such as a line end are refused.
bool valid_header_value(std::string_view v);

// "localhost" (in any case), 127.x.y.z or [::1]: the only hosts reached over plain http.
bool is_loopback_host(std::string_view host);
// The numeric addresses a loopback host may reach, without brackets: "localhost" is 127.0.0.1 and
// ::1 (in that order); a numeric host is itself. Empty for any other host.
std::vector<std::string> loopback_addresses(std::string_view host);
// `url` once for each of those addresses of its host, as the numeric host ("[::1]" bracketed); `url`
// alone when its host is not a loopback one or it cannot be read as a URL.
std::vector<std::string> urls_of_loopback_addresses(std::string_view url);

// Bodies kept in memory are capped; a larger answer fails as a read error.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
// Of an error answer (a status outside 200 to 299) only this much of the body is read: enough for
// any message a server means a person to see. The rest is not received (the connection is
// dropped) and `body_cut` says so.
inline constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;

struct MultipartField {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::vector<MultipartField> multipart;  // sent as multipart/form-data when not empty
  // Covers the whole exchange, up to the end of the response body.
  std::chrono::milliseconds timeout{30000};
  // The shared client sends the user agent and pools connections; the per-call client does neither.
  bool shared_client = true;
  // Sent in place of the shared client's user agent (the updater names itself).
  std::optional<std::string> user_agent;
  // Called for every received chunk of the body (length, announced total if any). When set, the
  // body is not kept in memory and no cap applies.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
  std::function<bool(std::string_view)> sink;  // receives the body when on_chunk is set; false aborts
  // With on_chunk: a body announced or grown beyond this many bytes fails as a read error.
  std::optional<std::uint64_t> max_sink_bytes;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;
  // Set when the answer's head arrived but its body could not be read whole.
  std::optional<std::string> body_error;
  // Set when an error answer's body was longer than kMaxErrorBodyBytes: `body` holds its start.
  bool body_cut = false;
  std::optional<std::string> header(std::string_view lower_name) const;
};

// The answer's head as it arrives, one header line at a time (line end included or not): a status
// line starts a head, "name: value" lines fill it, and the empty line completes it when its status
// is final (interim 1xx heads are dropped). Content-Length gives `total` when it is a plain number.
struct AnswerHead {
  HttpResponse resp;
  long pending_status = 0;
  bool done = false;
  std::optional<std::uint64_t> total;
  void add_line(std::string_view line);
};

struct HttpError {
  // HeldByOtherAccount: a plain-http loopback address where a socket that can receive the
  // connection belongs to another user id of this machine. NoListenerFound: no such socket was
  // found at all (the kernel's socket tables unreadable, say), so nobody's could be confirmed. In
  // both cases the request was not sent.
  enum class Kind { Timeout, Send, HeldByOtherAccount, NoListenerFound } kind;
  std::string message;  // for the log, in English
  // The coded text for the user when the failure has words of its own (see errors.h), else none.
  std::optional<std::string> user_text() const;
};

// Sends one request and waits for the answer. Only https URLs with an explicit scheme are accepted,
// and http to loopback hosts; redirects are not followed; proxies come from the environment. Over
// plain http to a loopback host, nothing of the request is sent unless every socket that can
// receive the connection belongs to this process's user id (see loopback_owner.h).
std::expected<HttpResponse, HttpError> send(const HttpRequest& req);

// The owner check of `send` for a plain-http loopback URL that is handed to another program (the
// browser's sign-in page) rather than sent: no connection is made, so the listeners alone are
// looked at, for every address the host may reach (loopback_addresses). The refusal when one of
// them is another account's, or when none is this user's. Otherwise the URL to hand over, with its
// host replaced by the first numeric address that was found to be this user's: the program it goes
// to connects where the check looked, not to another address of the name that someone may take
// after it. An https URL or a host on the network comes back as it is (nothing to check there).
std::expected<std::string, HttpError> loopback_hand_over(std::string_view url);

// A text from the server (the message of an error answer, or its body) is cut to this many
// characters: it is shown on the pages and the pill and written to the log.
inline constexpr std::size_t kMaxServerTextChars = 300;
// The "message" text of an error answer's JSON object as a person reads it: without control
// characters, trimmed and cut (readable_excerpt); none when there is no such text or it is blank.
std::optional<std::string> server_message(const nlohmann::json& answer);
// Any other text of the server (a body that is no such object), without control characters, cut.
std::string server_text(std::string_view text);

// The URL of `path` under the server origin.
inline std::string server_url_for(std::string_view server_url, std::string_view path) {
  return server_base(server_url) + std::string(path);
}

}  // namespace voxlane::server
