#include "test_server/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <sodium.h>

#include "common/files.h"
#include "common/thread.h"
#include "test_server/sign_in_page.h"

namespace voxlane::testserver {
using nlohmann::json;

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

double ogg_opus_seconds(const std::string& ogg);

namespace {

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string random_token() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string("tok-") + hex;
}

std::string iso_now() {
  const auto t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The media type of a Content-Type value, without its parameters, in lower case.
std::string media_type(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
  return lower(t);
}

// The largest body a route reads: the speech request an hour of 24 kbit/s Opus (under 11 MB) with
// its other parts, a dictionary some thousands of terms, a control request a scripted answer; no
// other route reads a body at all.
std::size_t body_cap_of(const std::string& method, const std::string& path) {
  if (method == "POST" && path == "/transcribe") return 20u << 20;
  if (method == "PUT" && path == "/dictionary") return 4u << 20;
  if (method == "POST" && path.starts_with("/__test/")) return 1u << 20;
  if (method == "POST" && path == "/auth/login") return 4u << 10;
  return 0;
}
constexpr std::size_t kLargestBody = 20u << 20;

// The requests kept for the tests to read: the newest ones, at most this many and this many
// body bytes in all.
constexpr std::size_t kMaxRecorded = 256;
constexpr std::size_t kMaxRecordedBytes = 64u << 20;

std::size_t body_bytes(const RecordedRequest& r) {
  std::size_t n = r.body.size();
  for (const auto& p : r.parts) n += p.data.size();
  return n;
}

// The type of body a route reads; empty for a route that reads none.
std::string body_type_of(const std::string& method, const std::string& path) {
  if (method == "POST" && path == "/transcribe") return "multipart/form-data";
  if (method == "PUT" && path == "/dictionary") return "application/json";
  if (method == "POST" && path.starts_with("/__test/")) return "application/json";
  if (method == "POST" && path == "/auth/login") return "application/x-www-form-urlencoded";
  return {};
}

// Whether two secrets are equal, in a time that depends on neither (both are hashed to one length
// first, so not even the length is given away).
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char ha[crypto_generichash_BYTES], hb[crypto_generichash_BYTES];
  crypto_generichash(ha, sizeof ha, reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
  crypto_generichash(hb, sizeof hb, reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
  return sodium_memcmp(ha, hb, sizeof ha) == 0;
}

// The socket of the connection that carries `req`, found among this process's descriptors by its
// two ends; -1 when there is none.
int connection_socket(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{}, self{};
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0)
      continue;
    char addr[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    if (ntohs(peer.sin_port) == req.remote_port && ntohs(self.sin_port) == req.local_port && addr == req.remote_addr)
      return fd;
  }
  return -1;
}

// Why 127.0.0.1:`port` cannot be bound, as the system says it (in use, or a port this account may
// not take), found by binding it once more as the server does.
std::string why_port_unavailable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return rc ? std::strerror(rc) : std::string("it was taken while the server tried");
}

}  // namespace

struct TestServer::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  std::filesystem::path data_dir;  // empty: nothing is kept
  std::string control_token;       // empty: no control routes

  std::mutex save_mu;               // serialises the writes of the kept state
  std::uint64_t saved_version = 0;  // with save_mu: the newest state written
  std::uint64_t version = 0;        // with mu: bumped by every change of the kept state

  std::optional<SignInPage> sign_in_page;  // made once libsodium runs

  mutable std::mutex mu;  // guards everything below
  AccountBook book;
  Account login_account{"newcomer@example.com", "free", true, json::object()};
  std::optional<std::string> transcript;
  bool keep_requests = true;
  std::deque<RecordedRequest> recorded;
  std::size_t recorded_bytes = 0;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts;
  SigningKey key = SigningKey::generate();
  std::optional<UpdateOffer> update;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::uint64_t releases = 0;  // with stop_mu: release_held() calls so far

  std::filesystem::path state_file() const { return data_dir / "accounts.json"; }
  // The kept state holds every account's dictionary: more than a user's own files.
  static constexpr std::size_t kStateFileLimit = std::size_t{64} << 20;
  static constexpr int kStateFormat = 2;

  // The state file, which cannot be read as the state (`why`), moved aside: never overwritten.
  void move_state_aside(const std::string& why) {
    const auto aside = state_file().string() + ".unreadable-" + std::to_string(std::time(nullptr));
    std::error_code ec;
    std::filesystem::rename(state_file(), aside, ec);
    if (ec)
      throw std::runtime_error("test server: " + state_file().string() + " " + why +
                               " and cannot be moved aside: " + ec.message());
    std::fprintf(stderr, "test server: %s %s; moved it to %s and started without accounts\n", state_file().c_str(),
                 why.c_str(), aside.c_str());
  }

  // Reads the kept state (before the server starts). A file that cannot be read as the state is
  // moved aside, never overwritten, and the server starts empty.
  void load_state() {
    auto text = files::read_file(state_file(), kStateFileLimit);
    if (!text && text.error().kind == files::ReadError::NotFound) return;
    const json state = text ? json::parse(*text, nullptr, false) : json();
    if (!state.is_object())
      return move_state_aside(text ? "is not a JSON object" : "cannot be read (" + text.error().message + ")");
    // Servers before this form kept everything per token and wrote no "format". Another format (a
    // later server's) is read as neither: reading it as this one would drop what it keeps.
    const auto format = state.find("format");
    if (format != state.end() && *format != kStateFormat)
      return move_state_aside("is of a format this server does not know (" + format->dump() + ")");
    const bool legacy = format == state.end();
    std::lock_guard lk(mu);
    book = AccountBook::from_json(state, legacy);
    if (auto it = state.find("login_account"); it != state.end() && it->is_object()) login_account = account_of(*it);
  }

  // With mu: keeps `rec` among the newest requests, within the record's bounds.
  void record(RecordedRequest rec) {
    if (!keep_requests) return;
    recorded_bytes += body_bytes(rec);
    recorded.push_back(std::move(rec));
    while (!recorded.empty() && (recorded.size() > kMaxRecorded || recorded_bytes > kMaxRecordedBytes)) {
      recorded_bytes -= body_bytes(recorded.front());
      recorded.pop_front();
    }
  }

  int remembered_port() const {
    auto text = files::read_file(state_file(), kStateFileLimit);
    if (!text) return 0;
    const json state = json::parse(*text, nullptr, false);
    if (!state.is_object() || !state.contains("port") || !state["port"].is_number_integer()) return 0;
    const int p = state["port"].get<int>();
    return p > 0 && p < 65536 ? p : 0;
  }

  // Writes the kept state after a change (no-op without a data folder). Called without `mu` held;
  // a snapshot older than the one already written is dropped.
  void save_state() {
    if (data_dir.empty()) return;
    json state;
    std::uint64_t v = 0;
    {
      std::lock_guard lk(mu);
      v = ++version;
      state = book.to_json();
      state["format"] = kStateFormat;
      state["port"] = port;
      state["login_account"] = account_json(login_account);
    }
    std::lock_guard lk(save_mu);
    if (v <= saved_version) return;
    if (auto ok = files::atomic_write(state_file(), state.dump(2), 0600); !ok)
      std::fprintf(stderr, "test server: cannot keep the accounts in %s: %s\n", state_file().c_str(),
                   ok.error().c_str());
    else saved_version = v;
  }

  std::optional<Reply> take_script(const std::string& method, const std::string& path) {
    std::lock_guard lk(mu);
    auto it = scripts.find({method, path});
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Reply r = it->second.front();
    if (r.times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return r;
  }

  void stall(std::chrono::milliseconds d) {
    std::unique_lock lk(stop_mu);
    stop_cv.wait_for(lk, d, [&] { return stopping; });
  }

  void wait_release() {
    std::unique_lock lk(stop_mu);
    const std::uint64_t seen = releases;
    stop_cv.wait(lk, [&] { return stopping || releases > seen; });
  }

  static void answer(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (r.truncate) {
      auto body = std::make_shared<std::string>(r.body);
      res.set_content_provider(body->size(), r.content_type, [body](size_t, size_t, httplib::DataSink& sink) {
        sink.write(body->data(), body->size() / 2);
        return false;  // close with the rest missing
      });
    } else if (r.chunked) {
      auto body = std::make_shared<std::string>(r.body);
      res.set_chunked_content_provider(r.content_type, [body](size_t offset, httplib::DataSink& sink) {
        const size_t n = std::min<size_t>(4096, body->size() - offset);
        if (n) sink.write(body->data() + offset, n);
        if (offset + n >= body->size()) sink.done();
        return true;
      });
    } else {
      res.set_content(r.body, r.content_type);
    }
  }

  std::optional<std::string> bearer(const httplib::Request& req) const {
    const auto v = req.get_header_value("Authorization");
    if (!v.starts_with("Bearer ")) return std::nullopt;
    std::string t = v.substr(7);
    std::lock_guard lk(mu);
    if (!book.has_token(t)) return std::nullopt;
    return t;
  }

  // The token of a request that a route serves: a sign-in used for the first time becomes lasting.
  std::optional<std::string> use_bearer(const httplib::Request& req) {
    auto token = bearer(req);
    if (!token) return token;
    bool changed = false;
    {
      std::lock_guard lk(mu);
      changed = book.use(*token);
    }
    if (changed) save_state();
    return token;
  }

  void route(const RecordedRequest& rec, const httplib::Request& req, httplib::Response& res) {
    const std::string& m = rec.method;
    const std::string& p = rec.path;
    if (p == "/auth/login" && m == "GET") return sign_in_form(req, res);
    if (p == "/auth/login" && m == "POST") return sign_in(rec, req, res);
    if (p.starts_with("/update/")) return update_route(m, p, res);

    const auto token = use_bearer(req);
    auto unauthorized = [&] { answer(res, Reply::json(401, {{"message", "Unauthorized"}})); };
    if (p == "/transcribe" && m == "POST") {
      if (!token) return unauthorized();
      return transcribe(*token, rec, res);
    }
    if (p == "/dictionary" && (m == "GET" || m == "PUT")) {
      if (!token) return unauthorized();
      if (m == "GET") {
        std::lock_guard lk(mu);
        const AccountRecord* r = book.record(*token);
        return answer(res, Reply::json(200, !r || r->dictionary.is_null() ? json{{"entries", json::array()}}
                                                                            : r->dictionary));
      }
      json body = json::parse(rec.body, nullptr, false);
      if (!body.is_object() || !body.contains("entries") || !body["entries"].is_array())
        return answer(res, Reply::json(400, {{"message", "entries must be an array"}}));
      {
        std::lock_guard lk(mu);
        if (AccountRecord* r = book.record(*token))
          r->dictionary = {{"entries", body["entries"]}, {"updated_at", iso_now()}};
      }
      save_state();
      return answer(res, Reply::json(200, {{"ok", true}}));
    }
    if (p == "/session" && m == "GET") {
      if (!token) return unauthorized();
      std::lock_guard lk(mu);
      const AccountRecord* r = book.record(*token);
      if (!r) return unauthorized();
      const Account& a = r->account;
      json info = {{"email", a.email}, {"role", "user"}, {"logged_in", a.logged_in}, {"plan", a.plan}};
      for (auto& [k, v] : a.extra.items()) info[k] = v;
      return answer(res, Reply::json(200, info));
    }
    if (p == "/session" && m == "DELETE") {
      if (token) {
        {
          std::lock_guard lk(mu);
          book.sign_out(*token);
        }
        save_state();
      }
      return answer(res, Reply::json(200, {{"ok", true}}));
    }
    if (p == "/usage" && m == "GET") {
      if (!token) return unauthorized();
      std::lock_guard lk(mu);
      const AccountRecord* r = book.record(*token);
      return answer(res, Reply::json(200, !r || r->usage.is_null()
                                              ? json{{"total_requests", 0}, {"total_audio_duration_ms", 0}}
                                              : r->usage));
    }
    if (p == "/user/me" && m == "DELETE") {
      if (!token) return unauthorized();
      {
        std::lock_guard lk(mu);
        book.delete_account(*token);
      }
      save_state();
      return answer(res, Reply::json(200, {{"ok", true}, {"errors", json::array()}}));
    }
    answer(res, Reply::json(404, {{"message", "Not found"}}));
  }

  void transcribe(const std::string& token, const RecordedRequest& rec, httplib::Response& res) {
    const RecordedPart* file = nullptr;
    for (const auto& part : rec.parts)
      if (part.name == "file") file = &part;
    if (!file) return answer(res, Reply::json(400, {{"message", "missing file part"}}));
    const auto started = std::chrono::steady_clock::now();
    std::string text;
    double seconds = 0;
    std::optional<std::string> fixed;
    {
      std::lock_guard lk(mu);
      fixed = transcript;
    }
    try {
      seconds = ogg_opus_seconds(file->data);
      text = fixed ? *fixed : recognize_ogg_opus(file->data);
    } catch (const std::exception& e) {
      if (!fixed) return answer(res, Reply::json(400, {{"message", e.what()}}));
      text = *fixed;
    }
    {
      std::lock_guard lk(mu);
      if (AccountRecord* r = book.record(token)) {
        json& u = r->usage;
        if (u.is_null()) u = {{"total_requests", 0}, {"total_audio_duration_ms", 0}};
        u["total_requests"] = u.value("total_requests", int64_t{0}) + 1;
        u["total_audio_duration_ms"] =
            u.value("total_audio_duration_ms", int64_t{0}) + static_cast<int64_t>(seconds * 1000.0);
      }
    }
    save_state();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    Reply r = Reply::text(200, text);
    r.headers = {{"x-stt-model", "test-sphinx"}, {"x-stt-latency-ms", std::to_string(ms)}};
    answer(res, r);
  }

  static void answer_page(httplib::Response& res, int status, const SignInPage::Page& page) {
    res.status = status;
    for (const auto& [k, v] : page.headers) res.set_header(k, v);
    res.set_content(page.html, "text/html; charset=utf-8");
  }

  // The page alone: it signs nobody in.
  void sign_in_form(const httplib::Request& req, httplib::Response& res) {
    std::string email;
    {
      std::lock_guard lk(mu);
      email = login_account.email;
    }
    answer_page(res, 200, sign_in_page->page(req.get_param_value("nonce"), email));
  }

  // Its button: a new fresh token, and the browser sent on to voxlane with it.
  void sign_in(const RecordedRequest& rec, const httplib::Request& req, httplib::Response& res) {
    httplib::Params form;
    httplib::detail::parse_query_text(rec.body, form);
    if (auto why = sign_in_page->refusal(req, form, port)) return answer(res, Reply::text(403, *why + "\n"));
    const std::string token = random_token();
    Account a;
    {
      std::lock_guard lk(mu);
      a = login_account;
      book.add_sign_in(token, a);
    }
    save_state();
    const std::string nonce = SignInPage::nonce_of(form);
    const std::string target = "voxlane://callback?nonce=" + url_encode(nonce) + "&token=" + url_encode(token) +
                               "&email=" + url_encode(a.email) + "&plan=" + url_encode(a.plan);
    answer_page(res, 200, SignInPage::signed_in(target, a.email));
  }

  void update_route(const std::string& m, const std::string& p, httplib::Response& res) {
    std::optional<UpdateOffer> offer;
    {
      std::lock_guard lk(mu);
      offer = update;
    }
    if (p == "/update/package" && m == "GET") {
      if (!offer || offer->missing_package) return answer(res, Reply::text(404, "no such package"));
      Reply r;
      r.content_type = "application/octet-stream";
      r.body = offer->package;
      if (offer->tamper_package && !r.body.empty()) r.body[r.body.size() / 2] ^= 0x01;
      r.chunked = offer->chunked;
      return answer(res, r);
    }
    if (m != "GET") return answer(res, Reply::json(404, {{"message", "Not found"}}));
    if (!offer) {
      res.status = 204;
      return;
    }
    const std::string comment = "timestamp:1700000000\tfile:voxlane-" + offer->version + ".run";
    SigningKey k = key;
    if (offer->wrong_key_id) k.key_id[0] ^= 0x55;
    std::string sig = k.sign(offer->package, comment);
    if (offer->change_trusted_comment) {
      const auto at = sig.find("\ntrusted comment: ");
      sig.insert(at + 18, "x");
    }
    json body = {{"version", offer->version},
                 {"notes", offer->notes ? json(*offer->notes) : json(nullptr)},
                 {"url", "http://127.0.0.1:" + std::to_string(port) + "/update/package"},
                 {"signature", sig}};
    answer(res, Reply::json(200, body));
  }

  // Why a request is not served, before any route sees it: a Host that is not this server's
  // address (a page that reached it under a name of its own), a control request without the
  // control secret (or to a server that has no control routes), a body of a type its route does
  // not read, one announced larger than the route reads, or a body for a signed-in route without
  // a session.
  std::optional<Reply> refused(const httplib::Request& req) const {
    const std::string host = lower(req.get_header_value("Host"));
    const std::string p = ":" + std::to_string(port);
    if (req.get_header_value_count("Host") != 1 || (host != "127.0.0.1" + p && host != "localhost" + p))
      return Reply::json(421, {{"message", "this server answers only requests to 127.0.0.1" + p}});
    if (req.path.starts_with("/__test/") &&
        (control_token.empty() || req.get_header_value_count("X-Test-Control") != 1 ||
         !same_secret(req.get_header_value("X-Test-Control"), control_token)))
      return Reply::json(404, {{"message", "Not found"}});
    const std::string want = body_type_of(req.method, req.path);
    if (!want.empty() && media_type(req.get_header_value("Content-Type")) != want)
      return Reply::json(415, {{"message", "the body must be " + want}});
    if (req.has_header("Content-Length") &&
        req.get_header_value<std::uint64_t>("Content-Length") > body_cap_of(req.method, req.path))
      return Reply::json(413, {{"message", "the body is larger than this route reads"}});
    // The body of a signed-in route is read only for a session this server issued (unless a test
    // scripted the answer).
    if ((req.path == "/transcribe" || req.path == "/dictionary") && !want.empty() && !bearer(req)) {
      std::lock_guard lk(mu);
      if (auto it = scripts.find({req.method, req.path}); it == scripts.end() || it->second.empty())
        return Reply::json(401, {{"message", "Unauthorized"}});
    }
    return std::nullopt;
  }

  // Control routes for a server run as its own program (end-to-end tests drive it over HTTP).
  bool control(const RecordedRequest& rec, const httplib::Request& req, httplib::Response& res);

  // The last answer on a connection whose body is left unread. The library would take that body
  // for the next request and buffer it whole as one line: once the answer is written, the
  // connection's reading side ends, so the next read finds its end. A small body (a request that
  // then fails) is left to the library: the client gets the answer without a reset.
  static void answer_and_stop_reading(const httplib::Request& req, httplib::Response& res, const Reply& r) {
    res.status = r.status;
    res.set_header("Connection", "close");
    if (!req.has_header("Transfer-Encoding") && req.get_header_value<std::uint64_t>("Content-Length") <= (64u << 10))
      return res.set_content(r.body, r.content_type);
    auto body = std::make_shared<std::string>(r.body);
    res.set_content_provider(
        body->size(), r.content_type,
        [body](size_t offset, size_t length, httplib::DataSink& sink) { return sink.write(body->data() + offset, length); },
        [fd = connection_socket(req)](bool) {
          if (fd >= 0) ::shutdown(fd, SHUT_RD);
        });
  }

  // Before any body is read (the library calls it once the head is in): a refused request is
  // answered from its head alone, its body never read.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) const {
    auto refusal = refused(req);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    answer_and_stop_reading(req, res, *refusal);
    return httplib::Server::HandlerResponse::Handled;
  }

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.remote_port = req.remote_port;
    for (const auto& [k, v] : req.params) rec.query[k] = v;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    // Only what the route reads, and no more of it than the route needs.
    const std::size_t cap = body_cap_of(req.method, req.path);
    std::size_t read = 0;
    bool over = false;
    auto within = [&](size_t n) { return !(over = over || (read += n) > cap); };
    if (reader && cap > 0) {
      if (req.is_multipart_form_data()) {
        (*reader)(
            [&](const httplib::MultipartFormData& f) {
              rec.parts.push_back({f.name, f.filename, f.content_type, {}});
              return within(f.name.size() + f.filename.size() + f.content_type.size());
            },
            [&](const char* d, size_t n) {
              if (!within(n)) return false;
              rec.parts.back().data.append(d, n);
              return true;
            });
      } else {
        (*reader)([&](const char* d, size_t n) {
          if (!within(n)) return false;
          rec.body.append(d, n);
          return true;
        });
      }
    }
    if (over) {
      return answer_and_stop_reading(req, res, Reply::json(413, {{"message", "the body is larger than this route reads"}}));
    }
    if (rec.path.starts_with("/__test/")) {
      if (!control(rec, req, res)) answer(res, Reply::json(404, {{"message", "Not found"}}));
      return;
    }
    {
      std::lock_guard lk(mu);
      record(rec);
    }
    if (auto scripted = take_script(rec.method, rec.path)) {
      if (scripted->stall.count() > 0) stall(scripted->stall);
      if (scripted->hold) wait_release();
      return answer(res, *scripted);
    }
    route(rec, req, res);
  }
};

bool TestServer::Impl::control(const RecordedRequest& rec, const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(rec.body.empty() ? "{}" : rec.body, nullptr, false);
  const std::string& p = req.path;
  if (p == "/__test/requests" && req.method == "GET") {
    json out = json::array();
    std::lock_guard lk(mu);
    for (const auto& r : recorded) {
      json parts = json::array();
      for (const auto& part : r.parts)
        parts.push_back({{"name", part.name},
                         {"filename", part.filename},
                         {"content_type", part.content_type},
                         {"size", part.data.size()}});
      json headers = json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      out.push_back({{"method", r.method},
                     {"path", r.path},
                     {"query", r.query},
                     {"headers", headers},
                     {"body", r.body},
                     {"parts", parts}});
    }
    res.set_content(out.dump(), "application/json");
    return true;
  }
  if (!body.is_object() || req.method != "POST") return false;
  if (p == "/__test/token") {
    {
      std::lock_guard lk(mu);
      book.add_token(body.value("token", ""),
                     Account{body.value("email", ""), body.value("plan", "free"), true, json::object()});
    }
    save_state();
  } else if (p == "/__test/login-account") {
    {
      std::lock_guard lk(mu);
      login_account = Account{body.value("email", ""), body.value("plan", "free"), true, json::object()};
    }
    save_state();
  } else if (p == "/__test/transcript") {
    std::lock_guard lk(mu);
    transcript = body.contains("text") && body["text"].is_string() ? std::optional(body["text"].get<std::string>())
                                                                   : std::nullopt;
  } else if (p == "/__test/script") {
    Reply r;
    r.status = body.value("status", 200);
    r.body = body.contains("json") ? body["json"].dump() : body.value("body", "");
    r.content_type = body.value("content_type", body.contains("json") ? "application/json" : "text/plain");
    r.truncate = body.value("truncate", false);
    r.chunked = body.value("chunked", false);
    r.stall = std::chrono::milliseconds(body.value("stall_ms", 0));
    r.times = body.value("times", -1);
    std::lock_guard lk(mu);
    scripts[{body.value("method", "GET"), body.value("path", "/")}].push_back(r);
  } else if (p == "/__test/reset") {
    std::lock_guard lk(mu);
    scripts.clear();
    recorded.clear();
    recorded_bytes = 0;
  } else {
    return false;
  }
  res.set_content("{}", "application/json");
  return true;
}

TestServer::TestServer() : TestServer(ServerOptions{}) {}

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->svr;
  Impl* self = impl_.get();
  if (!options.data_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.data_dir, ec);
    if (ec) throw std::runtime_error("test server: cannot create " + options.data_dir.string() + ": " + ec.message());
    std::filesystem::permissions(options.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    self->data_dir = options.data_dir;
    self->load_state();
    if (options.port == 0) options.port = self->remembered_port();
  }
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
  self->sign_in_page.emplace();
  self->control_token = options.control_token;
  self->keep_requests = options.keep_requests;
  const std::string any = R"(/.*)";
  s.set_pre_routing_handler(
      [self](const httplib::Request& q, httplib::Response& r) { return self->screen(q, r); });
  // A body announced beyond what any route reads is refused unread.
  s.set_payload_max_length(kLargestBody);
  s.Get(any, [self](const httplib::Request& q, httplib::Response& r) { self->handle(q, r, nullptr); });
  s.Post(any, [self](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
    self->handle(q, r, &c);
  });
  s.Put(any, [self](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
    self->handle(q, r, &c);
  });
  s.Delete(any, [self](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
    self->handle(q, r, &c);
  });
  s.set_keep_alive_max_count(100);
  s.set_keep_alive_timeout(1);  // a stop waits for idle kept-alive connections
  // Address reuse only: the library's default also sets SO_REUSEPORT, with which a second server
  // shares a port that is in use instead of being refused.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (options.port > 0) {
    if (s.bind_to_port("127.0.0.1", options.port)) impl_->port = options.port;
    else
      std::fprintf(stderr, "test server: port %d cannot be bound (%s); listening on another one\n", options.port,
                   why_port_unavailable(options.port).c_str());
  }
  if (impl_->port <= 0) impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  impl_->save_state();  // remembers the port
  impl_->thread = threads::start("test-server", [self] {
    try {
      self->svr.listen_after_bind();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "test server: %s\n", e.what());
    }
  });
  for (int i = 0; i < 500 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  {
    std::lock_guard lk(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TestServer::release_held() {
  {
    std::lock_guard lk(impl_->stop_mu);
    ++impl_->releases;
  }
  impl_->stop_cv.notify_all();
}

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int TestServer::port() const { return impl_->port; }

void TestServer::add_token(const std::string& token, Account account) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->book.add_token(token, account);
  }
  impl_->save_state();
}
bool TestServer::has_token(const std::string& token) const {
  std::lock_guard lk(impl_->mu);
  return impl_->book.has_token(token);
}
void TestServer::set_login_account(Account account) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->login_account = std::move(account);
  }
  impl_->save_state();
}
void TestServer::set_transcript(std::optional<std::string> text) {
  std::lock_guard lk(impl_->mu);
  impl_->transcript = std::move(text);
}
void TestServer::set_dictionary(const std::string& token, nlohmann::json answer) {
  {
    std::lock_guard lk(impl_->mu);
    AccountRecord* r = impl_->book.record(token);
    if (!r) throw std::logic_error("test server: no account has the token " + token);
    r->dictionary = std::move(answer);
  }
  impl_->save_state();
}
nlohmann::json TestServer::dictionary(const std::string& token) const {
  std::lock_guard lk(impl_->mu);
  const AccountRecord* r = impl_->book.record(token);
  return r ? r->dictionary : nlohmann::json();
}
nlohmann::json TestServer::usage(const std::string& token) const {
  std::lock_guard lk(impl_->mu);
  const AccountRecord* r = impl_->book.record(token);
  return r ? r->usage : nlohmann::json();
}
std::string TestServer::update_public_key() const { return impl_->key.public_key_text(); }
void TestServer::set_update(std::optional<UpdateOffer> offer) {
  std::lock_guard lk(impl_->mu);
  impl_->update = std::move(offer);
}
std::string TestServer::update_endpoint() const { return url() + "/update/{{target}}/{{current_version}}"; }
void TestServer::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts[{method, path}].push_back(std::move(reply));
}
void TestServer::clear_scripts() {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.clear();
}
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->recorded.begin(), impl_->recorded.end()};
}
std::vector<RecordedRequest> TestServer::requests(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}
void TestServer::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->recorded.clear();
  impl_->recorded_bytes = 0;
}

std::string TestServer::refused_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there any more
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace voxlane::testserver
