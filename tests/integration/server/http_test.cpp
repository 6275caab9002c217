#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/version.h"
#include "server/http.h"
#include "server/loopback_owner.h"
#include "../stranger_listener.h"
#include "test_server/test_server.h"

using namespace voxlane::server;
using voxlane::testserver::Reply;
using voxlane::testserver::TestServer;
using namespace std::chrono_literals;

TEST(ServerBase, RemovesEveryTrailingSlashAndNothingElse) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"https://a.example", "https://a.example"},
                        {"https://a.example/", "https://a.example"},
                        {"https://a.example///", "https://a.example"},
                        {"https://a.example/base/", "https://a.example/base"},
                        {"/", ""},
                        {" https://a.example ", " https://a.example "}};
  for (const auto& c : cases) EXPECT_EQ(server_base(c.in), c.want) << c.in;
  EXPECT_EQ(server_url_for("https://a.example/base/", "/transcribe"), "https://a.example/base/transcribe");
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

class Http : public ::testing::Test {
 protected:
  TestServer server;
  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server.url() + path;
    return r;
  }
};

TEST_F(Http, SharedClientSendsTheUserAgentAndThePerCallClientNone) {
  server.script("GET", "/x", Reply::text(200, "ok"));
  auto shared = send(get("/x"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->status, 200);
  EXPECT_EQ(shared->body, "ok");
  HttpRequest plain = get("/x");
  plain.shared_client = false;
  ASSERT_TRUE(send(plain));
  auto recs = server.requests("GET", "/x");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].header("User-Agent"), std::string("voxlane-gtk/") + voxlane::kVersion + " (linux; x86_64)");
  EXPECT_FALSE(recs[1].header("User-Agent"));
}

// The shared client reuses its connections, also when requests run on several threads at once
// (each connection serves one thread at a time); the per-call client opens one per request.
TEST_F(Http, SharedClientReusesConnectionsAcrossThreads) {
  server.script("GET", "/x", Reply::text(200, "ok"));
  auto ports = [&] {
    std::set<int> p;
    for (const auto& r : server.requests("GET", "/x")) p.insert(r.remote_port);
    return p;
  };
  ASSERT_TRUE(send(get("/x")));
  ASSERT_TRUE(send(get("/x")));
  EXPECT_EQ(ports().size(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) ok += send(get("/x")).has_value();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_LE(ports().size(), 4u);  // at most one connection per thread that ran at the same time

  server.clear_requests();
  HttpRequest plain = get("/x");
  plain.shared_client = false;
  ASSERT_TRUE(send(plain));
  ASSERT_TRUE(send(plain));
  EXPECT_EQ(ports().size(), 2u);
}

TEST_F(Http, RefusesBeforeSendingWhatItMustNotSend) {
  struct Case {
    const char* name;
    std::string url;
    std::string auth;
  };
  const Case cases[] = {
      {"line end in a header", server.url() + "/x", "Bearer tok\n"},
      {"bare path", "/transcribe", "Bearer t"},
      {"no scheme", "127.0.0.1:" + std::to_string(server.port()) + "/x", "Bearer t"},
      {"other scheme", "ftp://127.0.0.1/x", "Bearer t"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.url = c.url;
    r.headers = {{"Authorization", c.auth}};
    auto res = send(r);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().kind, HttpError::Kind::Send) << c.name;
    EXPECT_EQ(res.error().message.find("tok"), std::string::npos) << "the token must not be echoed";
  }
  EXPECT_TRUE(server.requests().empty());
}

// Another account listening on a loopback port gets nothing over plain http, whatever address
// family or name reaches it: no request line, no token, no body. The user's own listeners (the
// fixture's server, every other test here) are reached as before.
TEST_F(Http, ALoopbackListenerOfAnotherAccountGetsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "taking another user id needs root (scripts/test, run as root, runs it so)";
  struct Case {
    const char* listen;
    const char* host;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "localhost"}, {"0.0.0.0", "127.0.0.1"},
                        {"::", "127.0.0.1"},         {"::", "[::1]"},               {"::1", "[::1]"}};
  for (const auto& c : cases) {
    voxlane::testing::StrangerListener stranger(c.listen);
    ASSERT_TRUE(stranger.ok()) << c.listen;
    for (bool shared : {true, false}) {
      HttpRequest r;
      r.method = "POST";
      r.url = std::string("http://") + c.host + ":" + std::to_string(stranger.port()) + "/transcribe";
      r.headers = {{"Authorization", "Bearer tok-secret"}};
      r.multipart.push_back({"file", "audio-bytes", "audio.ogg", "audio/ogg"});
      r.shared_client = shared;
      auto res = send(r);
      ASSERT_FALSE(res) << c.listen << " " << c.host;
      EXPECT_EQ(res.error().kind, HttpError::Kind::HeldByOtherAccount) << res.error().message;
      EXPECT_NE(res.error().message.find("another account"), std::string::npos) << res.error().message;
      EXPECT_EQ(res.error().user_text(), "err:error.server_held_by_other_account");
    }
    EXPECT_EQ(stranger.received(), "") << c.listen << " " << c.host;
  }
  // The same client still reaches the user's own server.
  server.script("GET", "/x", Reply::text(200, "ok"));
  auto own = send(get("/x"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

// Sockets of another account on the same port that can never receive a connection to the user's
// server do not stand in its way: an IPv6-only listener on ::, one on ::1 and one on another loopback
// address. They get nothing.
TEST_F(Http, TheUsersServerBesideAnotherAccountsListenerOfTheSamePortIsReached) {
  if (::getuid() != 0) GTEST_SKIP() << "taking another user id needs root (scripts/test, run as root, runs it so)";
  server.script("GET", "/x", Reply::text(200, "ok"));
  struct Case {
    const char* listen;
    bool v6only;
  };
  for (const Case c : {Case{"::", true}, Case{"::1", true}, Case{"127.0.0.2", false}}) {
    voxlane::testing::StrangerListener stranger(c.listen, server.port(), {.v6only = c.v6only});
    ASSERT_TRUE(stranger.ok()) << c.listen;
    for (bool shared : {true, false}) {
      HttpRequest r = get("/x");
      r.headers = {{"Authorization", "Bearer tok-secret"}};
      r.shared_client = shared;
      auto res = send(r);
      ASSERT_TRUE(res) << c.listen << ": " << res.error().message;
      EXPECT_EQ(res->status, 200);
    }
    EXPECT_EQ(stranger.received(), "") << c.listen;
  }
}

// The server's end of this very connection counts whatever its state: here another account took
// the connection, gave up its listener and half-closed it (FIN_WAIT2), and a listener of the user's
// took the address. That connection is still the other account's.
TEST(LoopbackOwnerCheck, AHalfClosedConnectionOfAnotherAccountIsItsAlone) {
  if (::getuid() != 0) GTEST_SKIP() << "taking another user id needs root (scripts/test, run as root, runs it so)";
  voxlane::testing::StrangerListener stranger("127.0.0.1", 0, {.half_close_first = true});
  ASSERT_TRUE(stranger.ok());
  const auto port = static_cast<uint16_t>(stranger.port());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  voxlane::files::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_TRUE(stranger.wait_half_closed());
  voxlane::files::UniqueFd own(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ASSERT_EQ(::setsockopt(own.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  ASSERT_EQ(::bind(own.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(own.get(), 4), 0);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);

  namespace owner = voxlane::server::owner;
  const auto check = owner::check_connection("127.0.0.1", port, "127.0.0.1", ntohs(from.sin_port), ::getuid());
  EXPECT_EQ(check.verdict, (owner::Verdict{owner::Verdict::Kind::OtherAccount, 65534})) << check.reason;
  // A new connection to the address is the user's listener's.
  voxlane::files::UniqueFd next(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(next.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  len = sizeof from;
  ASSERT_EQ(::getsockname(next.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);
  EXPECT_EQ(owner::check_connection("127.0.0.1", port, "127.0.0.1", ntohs(from.sin_port), ::getuid()).verdict.kind,
            owner::Verdict::Kind::Own);
}

TEST(HttpErrorText, EachRefusalHasItsOwnWords) {
  EXPECT_EQ((HttpError{HttpError::Kind::HeldByOtherAccount, ""}).user_text(), "err:error.server_held_by_other_account");
  EXPECT_EQ((HttpError{HttpError::Kind::NoListenerFound, ""}).user_text(), "err:error.server_listener_not_found");
  EXPECT_EQ((HttpError{HttpError::Kind::Send, ""}).user_text(), std::nullopt);
}

TEST_F(Http, TellsTimeOutsRefusalsAndBrokenBodiesApart) {
  Reply stall = Reply::text(200, "late");
  stall.stall = 3s;
  server.script("GET", "/stall", stall);
  HttpRequest r = get("/stall");
  r.timeout = 300ms;
  auto timed_out = send(r);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpError::Kind::Timeout);

  HttpRequest refused;
  refused.url = TestServer::refused_url() + "/x";
  auto ref = send(refused);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().kind, HttpError::Kind::Send);

  Reply cut = Reply::text(200, std::string(1000, 'a'));
  cut.truncate = true;
  server.script("GET", "/cut", cut);
  auto partial = send(get("/cut"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, 200);
  EXPECT_TRUE(partial->body_error);
}

// Of an error page only its start is read, whether its length is announced or not; a connection
// dropped after the cut does not hinder the next request. A success body of the same size is kept.
TEST_F(Http, ReadsOnlyTheStartOfALargeErrorBody) {
  const std::string huge(20u << 20, 'e');
  for (bool chunked : {false, true}) {
    Reply big = Reply::text(500, huge);
    big.chunked = chunked;
    big.times = 1;
    server.script("GET", "/error", big);
    auto r = send(get("/error"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body_cut);
    EXPECT_FALSE(r->body_error);
    EXPECT_EQ(r->body, huge.substr(0, kMaxErrorBodyBytes));
  }
  Reply small = Reply::text(404, "not here");
  server.script("GET", "/small", small);
  auto s = send(get("/small"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "not here");
  EXPECT_FALSE(s->body_cut);

  server.script("GET", "/ok", Reply::text(200, huge));
  auto ok = send(get("/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.size(), huge.size());
  EXPECT_FALSE(ok->body_cut);
}

TEST_F(Http, DoesNotFollowRedirects) {
  Reply moved = Reply::text(302, "");
  moved.headers = {{"Location", server.url() + "/elsewhere"}};
  server.script("GET", "/moved", moved);
  auto r = send(get("/moved"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(server.requests("GET", "/elsewhere").empty());
}

TEST_F(Http, SendsMultipartPartsInOrderAndMethodsWithBodies) {
  // Routes that read a body of that kind (the server reads no other body).
  server.script("POST", "/transcribe", Reply::text(200, "ok"));
  server.script("PUT", "/dictionary", Reply::text(200, "ok"));
  HttpRequest m = get("/transcribe");
  m.method = "POST";
  m.multipart = {{"language", "en", {}, {}}, {"file", std::string("\0\1ogg", 5), "audio.ogg", "audio/ogg"}};
  ASSERT_TRUE(send(m));
  HttpRequest put = get("/dictionary");
  put.method = "PUT";
  put.body = R"({"entries":[]})";
  put.headers = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(send(put));
  HttpRequest del = get("/thing");
  del.method = "DELETE";
  ASSERT_TRUE(send(del));

  auto form = server.requests("POST", "/transcribe");
  ASSERT_EQ(form.size(), 1u);
  ASSERT_EQ(form[0].parts.size(), 2u);
  EXPECT_EQ(form[0].parts[0].name, "language");
  EXPECT_EQ(form[0].parts[0].content_type, "");
  EXPECT_EQ(form[0].parts[1].filename, "audio.ogg");
  EXPECT_EQ(form[0].parts[1].content_type, "audio/ogg");
  EXPECT_EQ(form[0].parts[1].data, std::string("\0\1ogg", 5));
  auto json = server.requests("PUT", "/dictionary");
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0].body, R"({"entries":[]})");
  EXPECT_EQ(server.requests("DELETE", "/thing").size(), 1u);
}
