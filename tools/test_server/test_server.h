#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_server/accounts.h"

namespace voxlane::testserver {

struct RecordedPart {
  std::string name;
  std::string filename;      // empty when the part has none
  std::string content_type;  // empty when the part has none
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;                                          // raw body (empty for multipart)
  std::vector<RecordedPart> parts;                           // multipart parts in order
  int remote_port = 0;                                       // the client's port: requests on one connection share it
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// A scripted answer that replaces a route's normal handling.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Announce the whole body but send only its first half, then close the connection.
  bool truncate = false;
  // Wait this long before answering (the server's stop cuts the wait short).
  std::chrono::milliseconds stall{0};
  // Wait until release_held() (or the server's stop) before answering.
  bool hold = false;
  // Leave Content-Length out (chunked transfer).
  bool chunked = false;
  // How many requests this reply serves; -1 for all of them.
  int times = -1;

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body);
};

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string package;  // the installer's bytes
  // Faults of the served package or signature.
  bool tamper_package = false;
  bool wrong_key_id = false;
  bool change_trusted_comment = false;
  bool missing_package = false;  // the download answers 404
  bool chunked = false;          // the download announces no length
};

struct ServerOptions {
  // The port to listen on; 0 takes the one remembered in `data_dir`, else an ephemeral one.
  int port = 0;
  // When set, the accounts with their dictionaries and usage counters, and the tokens that reach
  // them, are kept in DATA_DIR/accounts.json (0600, folder 0700) and read back by the next server,
  // together with the port, so that a restarted server still knows every session it handed out
  // (a file of earlier servers, which kept the data per token, is read too). Empty: nothing is
  // kept (tests).
  std::filesystem::path data_dir;
  // The secret that opens the control routes (/__test/*), through which a test drives a server
  // that runs as its own program: every control request carries it in the header
  // "X-Test-Control". Empty: the server has no control routes at all.
  std::string control_token;
  // Whether requests are kept for `requests()` and the control route that lists them (the newest
  // ones only: at most 256 of them and 64 MB of bodies). A server that nobody can ask keeps none.
  bool keep_requests = true;
};

// The loopback speech and account service. Listens on 127.0.0.1 with an ephemeral port unless
// told otherwise; a port that cannot be had falls back to an ephemeral one (reported on stderr).
// Every request must name the address it was sent to in its Host header ("127.0.0.1:PORT" or
// "localhost:PORT"), so that a web page whose own name was made to point at 127.0.0.1 cannot reach
// it; a request with another Host is answered 421. Requests with a body must send the type their
// route reads (the speech request multipart/form-data, the JSON routes application/json), or they
// are answered 415: a web page cannot send them without the browser asking the server first.
// These refusals are made from the request's head, before its body is read. A route reads no more
// body than it needs (the speech request 20 MB, the dictionary 4 MB, a control request 1 MB, the
// sign-in form 4 KB, the others none; beyond that 413). The data of an account (dictionary, usage)
// belongs to the account, not to one of its tokens. Opening the sign-in page signs nobody in: its
// button does (see SignInPage), and of the tokens it issued that were never used at most 16 stay
// valid (a new one ends the oldest of them); a used token stays until it is signed out.
class TestServer {
 public:
  TestServer();
  explicit TestServer(ServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;
  int port() const;
  void stop();

  // Accounts: a token is valid while it is known here. A token given here stays until signed out.
  void add_token(const std::string& token, Account account);
  bool has_token(const std::string& token) const;
  // The account the sign-in page signs in (a new token each time its button is pressed).
  void set_login_account(Account account);

  // Speech: a fixed answer instead of recognising the audio.
  void set_transcript(std::optional<std::string> text);
  std::string stt_model() const { return "test-sphinx"; }

  // The dictionary of the account that `token` reaches ({"entries": [...], "updated_at": ...} as
  // the GET answers it; null when none is stored or the token is unknown).
  void set_dictionary(const std::string& token, nlohmann::json answer);
  nlohmann::json dictionary(const std::string& token) const;

  // The usage counters of the account that `token` reaches (null: nothing counted, or no such token).
  nlohmann::json usage(const std::string& token) const;

  // Updates: the minisign public key text the client must be configured with, and the offer.
  std::string update_public_key() const;
  void set_update(std::optional<UpdateOffer> offer);
  // The endpoint template with {{target}} and {{current_version}}.
  std::string update_endpoint() const;

  // Scripting: the next requests to METHOD PATH get `reply` instead of the normal handling.
  void script(const std::string& method, const std::string& path, Reply reply);
  void clear_scripts();
  // Lets every request that waits on a held reply be answered.
  void release_held();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  void clear_requests();

  // A URL on which nothing listens (connections are refused).
  static std::string refused_url();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Recognises the speech of an Ogg Opus file with pocketsphinx (en-us); lower-case words.
// Throws std::runtime_error when the file cannot be decoded.
std::string recognize_ogg_opus(const std::string& ogg);

// Minisign signature text (four lines) of `data`, prehashed ("ED").
struct SigningKey {
  std::string key_id;      // 8 bytes
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes
  static SigningKey generate();
  std::string public_key_text() const;  // Base64 of "Ed" + key id + public key
  std::string sign(const std::string& data, const std::string& trusted_comment) const;
};

}  // namespace voxlane::testserver
