/*
 * Performs HTTP requests through libcurl, with rules on where a token may go and how much of an
 * answer is kept. send() checks headers and URL, takes a pooled or fresh handle, sets the options
 * and runs the transfer. Meanwhile libcurl calls on_header and on_body, which fill one Exchange on
 * send()'s stack, and, for plain http to this machine, check_owner, which can stop the request
 * before it is written. send() then turns the curl code and the recorded flags into a response or
 * an error. The handle pool and the share object serve the whole process under mutexes; the other
 * functions deal with loopback addresses and with texts for display.
 */
#include "server/http.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "common/version.h"
#include "server/loopback_owner.h"

namespace voxlane::server {
namespace {

// The libcurl state shared by all threads: one share object with a mutex for each kind of shared
// data, and the pool of idle handles with a mutex of its own.
struct CurlGlobal {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    // libcurl names the kind of data it wants to lock, so a thread in the name cache does not hold
    // up one in the TLS sessions. The access mode is ignored: readers exclude each other too.
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* self) {
          static_cast<CurlGlobal*>(self)->locks[d].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* self) { static_cast<CurlGlobal*>(self)->locks[d].unlock(); });
    // The lock callbacks get this object as `self`, so it must neither move nor be destroyed while
    // the share is in use.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Only what libcurl allows to be used by several threads at once: the name cache and the TLS
    // sessions. Connections stay with the handle of each thread (see thread_handle).
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // Handles of the shared client, each used by one thread at a time. A connection cache is never
  // used by two threads at once (libcurl does not allow it), yet connections are reused.
  std::mutex idle_mu;
  std::vector<CURL*> idle;
  // Limits the idle handles, not those in use: ten requests at once make ten handles, of which
  // eight are kept afterwards and two are closed.
  static constexpr std::size_t kMaxIdle = 8;

  // Takes the handle returned last, whose connections are the likeliest to be still open. With
  // none idle it makes a new one outside the lock; that may be null, which send() checks.
  CURL* take_handle() {
    {
      std::lock_guard lk(idle_mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  // The reset comes before the handle enters the pool, because its options still point at buffers
  // of the finished call. A surplus handle is cleaned up outside the lock, so closing its
  // connections holds up nobody.
  void give_back(CURL* c) {
    curl_easy_reset(c);  // keeps the open connections, forgets every option
    {
      std::lock_guard lk(idle_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
};

// Built once and kept for the life of the process (the shared client's connection pool).
CurlGlobal& curl_global() {
  // The static is initialised once even when several threads arrive together. It is never deleted,
  // so no destructor takes the locks away at exit from a thread still in a transfer.
  static CurlGlobal* g = new CurlGlobal();
  return *g;
}

// Carries the finding out of check_owner, whose return value can only say go on or stop.
struct OwnerCheck {
  owner::Verdict::Kind refused = owner::Verdict::Kind::Own;  // another kind when the request was stopped
  std::string reason;
};

// Called by libcurl once the connection stands (new or reused) and before anything of the request
// is written to it.
int check_owner(void* ud, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* check = static_cast<OwnerCheck*>(ud);
  auto c = owner::check_connection(primary_ip, static_cast<unsigned>(primary_port), local_ip,
                                   static_cast<unsigned>(local_port), ::getuid());
  if (c.verdict.kind == owner::Verdict::Kind::Own) return CURL_PREREQFUNC_OK;
  // The abort makes curl_easy_perform fail with a general code; send() looks at `refused` first to
  // report the real cause.
  check->refused = c.verdict.kind;
  check->reason = std::move(c.reason);
  return CURL_PREREQFUNC_ABORT;
}

// The state of one transfer, shared by the callbacks and send(). A callback can stop libcurl only
// by returning a wrong byte count, so these flags record why it did.
struct Exchange {
  const HttpRequest* req;
  AnswerHead head;
  bool over_cap = false;
  bool error_body_cut = false;
  bool sink_refused = false;
  std::uint64_t sunk = 0;  // body bytes handed to the sink
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// libcurl passes one complete header line per call, including the status line and the blank line
// that closes the head; add_line depends on both. The data is not null-terminated, hence the
// explicit length.
size_t on_header(char* data, size_t size, size_t n, void* ud) {
  static_cast<Exchange*>(ud)->head.add_line(std::string_view(data, size * n));
  return size * n;
}

// Sends body bytes one of three ways: a 2xx body to the caller when on_chunk is set, an error page
// into a short text, anything else into resp.body. It is on_chunk that selects streaming; a sink
// alone does not. Returning anything but `len` makes libcurl end the transfer with an error.
size_t on_body(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  const size_t len = size * n;
  HttpResponse& resp = ex->head.resp;
  // Only a successful answer's body goes to the caller's sink; an error page is kept as text.
  if (ex->req->on_chunk && resp.status >= 200 && resp.status <= 299) {
    // A declared length above the cap stops the transfer at the first chunk, before the sink gets
    // a byte. The running sum covers answers without a length: with a cap of 100 and 60 bytes
    // sunk, a chunk of 50 would make 110 and is refused whole.
    if (const auto cap = ex->req->max_sink_bytes;
        cap && ((ex->head.total && *ex->head.total > *cap) || ex->sunk + len > *cap)) {
      ex->over_cap = true;
      return 0;
    }
    ex->sunk += len;
    if (ex->req->sink && !ex->req->sink(std::string_view(data, len))) {
      ex->sink_refused = true;
      return 0;
    }
    // Reported after the sink has accepted the bytes, so progress never counts data that was not
    // stored. The total is empty when the answer gave no usable length.
    ex->req->on_chunk(len, ex->head.total);
    return len;
  }
  if (resp.status < 200 || resp.status > 299) {
    // Fills the text exactly to the limit: with a limit of 1000, 900 held and 300 arriving, 100
    // are appended. send() still treats this as an answer and marks it with body_cut.
    if (resp.body.size() + len > kMaxErrorBodyBytes) {
      resp.body.append(data, kMaxErrorBodyBytes - resp.body.size());
      ex->error_body_cut = true;
      return 0;  // stops the transfer: the rest of an error page is never read
    }
    resp.body.append(data, len);
    return len;
  }
  // Unlike an error page, a successful body over the limit is not filled up: the chunk is dropped
  // and send() reports it through body_error.
  if (resp.body.size() + len > kMaxBodyBytes) {
    ex->over_cap = true;
    return 0;
  }
  resp.body.append(data, len);
  return len;
}

// One deleter for four libcurl types; the pointer type of the unique_ptr picks the overload.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Builds the answer's head from single lines. A status line starts a new head and is only noted in
// pending_status; the blank line commits it if it is final. After "100 Continue" and then "200
// OK", the first blank line changes nothing, the second head clears the headers, and its blank
// line sets status 200 and `done`. Until then resp.status does not show a final status.
void AnswerHead::add_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx answer, the final one follows).
    resp.headers.clear();
    const auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200 and "HTTP/2
    // 404" gives 404. A line without a space gives 0, which never completes a head.
    pending_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (pending_status >= 200) {
      done = true;
      resp.status = pending_status;
      if (auto cl = resp.header("content-length")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(cl->c_str(), &end, 10);
        // The number must use up the whole value: "123" sets the total, while "123, 123" leaves it
        // unset.
        if (end && *end == '\0' && !cl->empty()) total = v;
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are stored in lower case, which header() relies on. A repeated header gets an entry
    // each time rather than being merged.
    resp.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
}

std::string server_base(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url);
}

std::string user_agent() {
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string("voxlane-gtk/") + kVersion + " (linux; " + arch + ")";
}

// A code outside the table keeps its number: 299 gives "299 <unknown status code>".
std::string status_text(long code) {
  static const std::pair<long, const char*> kPhrases[] = {{100, "Continue"},
                                                          {101, "Switching Protocols"},
                                                          {102, "Processing"},
                                                          {200, "OK"},
                                                          {201, "Created"},
                                                          {202, "Accepted"},
                                                          {203, "Non Authoritative Information"},
                                                          {204, "No Content"},
                                                          {205, "Reset Content"},
                                                          {206, "Partial Content"},
                                                          {207, "Multi-Status"},
                                                          {208, "Already Reported"},
                                                          {226, "IM Used"},
                                                          {300, "Multiple Choices"},
                                                          {301, "Moved Permanently"},
                                                          {302, "Found"},
                                                          {303, "See Other"},
                                                          {304, "Not Modified"},
                                                          {305, "Use Proxy"},
                                                          {307, "Temporary Redirect"},
                                                          {308, "Permanent Redirect"},
                                                          {400, "Bad Request"},
                                                          {401, "Unauthorized"},
                                                          {402, "Payment Required"},
                                                          {403, "Forbidden"},
                                                          {404, "Not Found"},
                                                          {405, "Method Not Allowed"},
                                                          {406, "Not Acceptable"},
                                                          {407, "Proxy Authentication Required"},
                                                          {408, "Request Timeout"},
                                                          {409, "Conflict"},
                                                          {410, "Gone"},
                                                          {411, "Length Required"},
                                                          {412, "Precondition Failed"},
                                                          {413, "Payload Too Large"},
                                                          {414, "URI Too Long"},
                                                          {415, "Unsupported Media Type"},
                                                          {416, "Range Not Satisfiable"},
                                                          {417, "Expectation Failed"},
                                                          {418, "I'm a teapot"},
                                                          {421, "Misdirected Request"},
                                                          {422, "Unprocessable Entity"},
                                                          {423, "Locked"},
                                                          {424, "Failed Dependency"},
                                                          {426, "Upgrade Required"},
                                                          {428, "Precondition Required"},
                                                          {429, "Too Many Requests"},
                                                          {431, "Request Header Fields Too Large"},
                                                          {451, "Unavailable For Legal Reasons"},
                                                          {500, "Internal Server Error"},
                                                          {501, "Not Implemented"},
                                                          {502, "Bad Gateway"},
                                                          {503, "Service Unavailable"},
                                                          {504, "Gateway Timeout"},
                                                          {505, "HTTP Version Not Supported"},
                                                          {506, "Variant Also Negotiates"},
                                                          {507, "Insufficient Storage"},
                                                          {508, "Loop Detected"},
                                                          {510, "Not Extended"},
                                                          {511, "Network Authentication Required"}};
  for (const auto& [c, phrase] : kPhrases)
    if (c == code) return std::to_string(code) + " " + phrase;
  return std::to_string(code) + " <unknown status code>";
}

namespace {
// Compares without regard to case. The length check keeps the index within kName and also rules
// out "localhost." with a final dot.
bool is_localhost(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  if (host.size() != kName.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(host[i])) != kName[i]) return false;
  return true;
}
}  // namespace

bool is_loopback_host(std::string_view host) { return !loopback_addresses(host).empty(); }

std::vector<std::string> loopback_addresses(std::string_view host) {
  if (is_localhost(host)) return {"127.0.0.1", "::1"};
  if (host == "[::1]" || host == "::1") return {"::1"};
  in_addr a{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127)
    return {std::string(host)};
  return {};
}

// A CR or LF would end the header line early and turn the rest of the value into another header.
// Tab is allowed, and bytes from 0x80 up pass because the loop reads them as unsigned.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Only the two refusals that come from the owner check have a text here; the other kinds give
// nullopt.
std::optional<std::string> HttpError::user_text() const {
  if (kind == Kind::HeldByOtherAccount) return coded_error("error.server_held_by_other_account");
  if (kind == Kind::NoListenerFound) return coded_error("error.server_listener_not_found");
  return std::nullopt;
}

// `lower_name` must already be in lower case, as the comparison is exact. Of repeated headers the
// first one received is returned.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

// Any answer with a complete head counts as a result, whatever its status; an HttpError means that
// no usable answer came. If the body fails after the head, the response is returned with
// body_error set, so callers must look at that before they use the body.
std::expected<HttpResponse, HttpError> send(const HttpRequest& req) {
  auto& g = curl_global();
  auto send_error = [](std::string m) { return std::unexpected(HttpError{HttpError::Kind::Send, std::move(m)}); };

  // The error text names the header but leaves out its value, which may hold a bearer token.
  for (const auto& [name, value] : req.headers)
    if (!valid_header_value(value) || !valid_header_value(name))
      return send_error("invalid header value for " + name + ": it holds a control character");

  // Parse the URL ourselves: no scheme is guessed and only http and https pass.
  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK)
    return send_error(std::string("builder error: ") + curl_url_strerror(uc) + " (" + req.url + ")");
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return send_error("URL without a scheme");
  const std::string sch = scheme;
  curl_free(scheme);
  if (sch != "http" && sch != "https") return send_error("URL scheme is not http or https: " + sch);
  std::string host;
  if (char* part = nullptr; curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  // The host judged here comes from the same parsed URL that libcurl gets below, so the check and
  // the transfer cannot read the address differently.
  const bool loopback = is_loopback_host(host);
  // Tokens travel in clear over http: only to this machine (the loopback test server).
  if (sch == "http" && !loopback) return send_error("plain http is allowed only to loopback hosts: " + host);

  // The shared client borrows a kept handle, and with it that handle's open connections; the
  // per-call client makes a fresh handle each time.
  std::unique_ptr<CURL, CurlDeleter> own;
  CURL* c = nullptr;
  if (req.shared_client) {
    c = g.take_handle();
  } else {
    own.reset(curl_easy_init());
    c = own.get();
  }
  if (!c) return send_error("cannot create an HTTP handle");
  // The borrowed handle goes back cleared of this call's buffers, URL and body.
  struct GiveBack {
    CurlGlobal& g;
    // Null for a per-call handle, which `own` cleans up; only a borrowed one goes back to the
    // pool.
    CURL* c;
    ~GiveBack() {
      if (c) g.give_back(c);
    }
  } give_back{g, own ? nullptr : c};
  Exchange ex{&req, {}, false, false, false, 0};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect is returned as a plain 3xx answer. Following it would lead to an address that the
  // checks above have not seen.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The limit covers the whole transfer, from connecting to the last body byte; libcurl takes 0 as
  // no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // HTTP/2 is offered only over TLS; plain http stays at HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // A proxy's answer to CONNECT is not the server's: only the final response's head counts.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // This machine is never reached through a proxy (it would see the bearer token, over http in
  // clear).
  if (loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Another account of this machine may listen on a loopback port: over plain http the token
  // goes only to a listener of this user id (https proves the server by its certificate).
  OwnerCheck owner;
  if (loopback && sch == "http") {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, check_owner);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &owner);
  }
  if (req.shared_client) {
    curl_easy_setopt(c, CURLOPT_SHARE, g.share);
    // A connection that has been idle for more than 90 seconds is not used again, as the other end
    // may have dropped it by then.
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
  } else {
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  // The request's own agent wins, even an empty one, which sends no header. Otherwise the shared
  // client sends user_agent() and the per-call client sends none.
  const std::string agent = req.user_agent ? *req.user_agent : req.shared_client ? user_agent() : std::string();
  if (!agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());

  std::unique_ptr<curl_slist, CurlDeleter> hdrs;
  // curl_slist_append takes the list and returns its head, so ownership leaves `hdrs` for the call
  // and comes back with the result.
  auto add_header = [&](const std::string& line) { hdrs.reset(curl_slist_append(hdrs.release(), line.c_str())); };
  add_header("Expect:");  // send bodies at once, without waiting for an interim answer
  for (const auto& [name, value] : req.headers) add_header(name + ": " + value);
  // libcurl keeps the pointer and does not copy the list, so `hdrs` must live until the transfer
  // has ended.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());

  std::unique_ptr<curl_mime, CurlDeleter> mime;
  // Multipart fields win over `body` when both are set. curl_mime_data copies each part, and the
  // explicit size lets the data hold zero bytes.
  if (!req.multipart.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& f : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, f.name.c_str());
      curl_mime_data(part, f.data.data(), f.data.size());
      if (f.filename) curl_mime_filename(part, f.filename->c_str());
      if (f.content_type) curl_mime_type(part, f.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (req.body) {
    // The size is given because the body may hold zero bytes. POSTFIELDS does not copy, so the
    // caller's `req.body` must stay unchanged during the call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    // Setting an empty body is what makes this a POST; without it libcurl would send a GET.
    if (!req.body && req.multipart.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else {
    // Replaces only the method word. A PUT with a body is set up as a POST above, and this changes
    // its name while the body still goes out.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // The order of the checks from here on matters. A refused owner comes first, since the curl code
  // would only say that a callback aborted.
  if (owner.refused != owner::Verdict::Kind::Own)
    return std::unexpected(HttpError{owner.refused == owner::Verdict::Kind::OtherAccount
                                         ? HttpError::Kind::HeldByOtherAccount
                                         : HttpError::Kind::NoListenerFound,
                                     "nothing was sent: the server address " + owner.reason});
  // Must come before the test of `rc`: on_body stopped this transfer itself, so `rc` is an error
  // although status and text are usable.
  if (ex.error_body_cut) {
    ex.head.resp.body_cut = true;
    return std::move(ex.head.resp);
  }
  // libcurl does not fill the buffer for every error; the general text of the code then stands in.
  std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // A transfer stopped by on_body looks like a write error to libcurl, so the flags replace that
  // message with the actual reason.
  if (ex.over_cap)
    message = "response body larger than " +
              std::to_string(req.on_chunk && req.max_sink_bytes ? *req.max_sink_bytes : kMaxBodyBytes) + " bytes";
  if (ex.sink_refused) message = "response body could not be stored";
  // With the head complete, the caller still gets status and headers: a 401 whose body broke off
  // remains a 401. Without a head there is nothing to return but the error.
  if (rc != CURLE_OK) {
    if (ex.head.done) {
      ex.head.resp.body_error = message;
      return std::move(ex.head.resp);
    }
    return std::unexpected(
        HttpError{rc == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::Timeout : HttpError::Kind::Send, message});
  }
  if (!ex.head.done) return send_error("no answer head received");
  return std::move(ex.head.resp);
}

std::vector<std::string> urls_of_loopback_addresses(std::string_view url_text) {
  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(url_text).c_str(), 0) != CURLUE_OK) return {std::string(url_text)};
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {std::string(url_text)};
  const std::vector<std::string> addresses = loopback_addresses(host);
  curl_free(host);
  if (addresses.empty()) return {std::string(url_text)};
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    // An IPv6 address needs brackets inside a URL, or its colons would read as the start of a
    // port.
    const std::string numeric = a.find(':') != std::string::npos ? "[" + a + "]" : a;
    char* text = nullptr;
    if (curl_url_set(url.get(), CURLUPART_HOST, numeric.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_URL, &text, 0) == CURLUE_OK && text)
      out.emplace_back(text);
    curl_free(text);
  }
  return out;
}

// Checks who listens behind a plain http loopback URL without connecting to it. The result names
// the checked address by number, so a later lookup of "localhost" cannot lead to a different one.
// URLs that are https, not loopback or not parsable are returned as they are.
std::expected<std::string, HttpError> loopback_hand_over(std::string_view url_text) {
  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(url_text).c_str(), 0) != CURLUE_OK)
    return std::string(url_text);
  // Copies the part and frees libcurl's string, so the early returns below leave nothing to
  // release. A missing part gives an empty string.
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* v = nullptr;
    if (curl_url_get(url.get(), which, &v, flags) != CURLUE_OK || !v) return {};
    std::string out = v;
    curl_free(v);
    return out;
  };
  const std::string host = part(CURLUPART_HOST, 0);
  if (part(CURLUPART_SCHEME, 0) != "http" || !is_loopback_host(host)) return std::string(url_text);
  const unsigned port = static_cast<unsigned>(std::atoi(part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str()));
  std::string own;  // the first address found to be this user's
  std::string none_found;
  for (const auto& ip : loopback_addresses(host)) {
    // No connection stands yet: a client end of port 0 matches none, so only the listeners count.
    auto c = owner::check_connection(ip, port, ip, 0, ::getuid());
    if (c.verdict.kind == owner::Verdict::Kind::OtherAccount)
      return std::unexpected(
          HttpError{HttpError::Kind::HeldByOtherAccount, "nothing was sent: the server address " + c.reason});
    if (c.verdict.kind == owner::Verdict::Kind::Own) {
      if (own.empty()) own = ip;
    } else if (none_found.empty()) {
      none_found = std::move(c.reason);
    }
  }
  // The host passed is_loopback_host, so the loop ran at least once and `none_found` holds the
  // first address's reason.
  if (own.empty())
    return std::unexpected(HttpError{HttpError::Kind::NoListenerFound, "nothing was sent: the server address " + none_found});
  const std::string numeric = own.find(':') != std::string::npos ? "[" + own + "]" : own;
  if (curl_url_set(url.get(), CURLUPART_HOST, numeric.c_str(), 0) != CURLUE_OK)
    return std::unexpected(HttpError{HttpError::Kind::Send, "cannot name the checked address " + numeric});
  return part(CURLUPART_URL, 0);
}

std::optional<std::string> server_message(const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.contains("message") || !answer["message"].is_string()) return std::nullopt;
  // Control characters go first, so that spaces they enclosed are trimmed as well. `clean` must
  // outlive `m`, which only points into it. A message with nothing left counts as none.
  const std::string clean = strip_control_chars(answer["message"].get_ref<const std::string&>());
  const std::string_view m = trim_unicode_space(clean);
  if (m.empty()) return std::nullopt;
  return readable_excerpt(m, kMaxServerTextChars);
}

// Applies the same length limit as server_message to text that does not come from a JSON field.
std::string server_text(std::string_view text) { return readable_excerpt(text, kMaxServerTextChars); }

}  // namespace voxlane::server
