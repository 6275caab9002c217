/*
 * Asks the update endpoint for a newer version, downloads the offered package, verifies its
 * minisign signature and starts it as the installer. Updater::create checks the settings, check
 * turns the endpoint's answer into an offer, and download_and_install takes that offer through
 * download, verification and start, in that order. The background loop and both page commands go
 * through create and check; cmd_install_update asks the endpoint afresh instead of taking an offer
 * from the page. Signature checking is split into a form check and a check over a message, so that
 * a package can be hashed from disk or from memory.
 */
#include "server/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <sodium.h>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "server/http.h"
#include "server/util.h"

namespace voxlane::server {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "voxlane_lib";

// Drops carriage returns and blanks at the end of a line first, because from_base64 fails on any
// character outside its alphabet.
std::optional<std::string> b64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return detail::from_base64(text);
}

// Splits at line feeds and drops one carriage return before each. Text that ends with a line feed
// yields a last empty line: "a\nb\n" gives "a", "b" and "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

// The last line that is neither empty nor a comment is taken as the key line. Its 42 decoded bytes
// are the algorithm "Ed" (2), the key id (8) and the Ed25519 key (32); text without such a line
// gives no key.
std::optional<PublicKey> parse_key_text(const std::string& text) {
  std::string b64;
  for (const auto& l : lines_of(text))
    if (!l.empty() && !l.starts_with("untrusted comment:")) b64 = l;
  auto raw = b64_decode(b64);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed") return std::nullopt;
  return PublicKey{raw->substr(2, 8), raw->substr(10)};
}

// The key as the build setting gives it: the Base64 of the whole key file, or the file's text, or
// its key line alone.
std::optional<PublicKey> parse_public_key(const std::string& text) {
  // Trying the text form first cannot mistake the Base64 of a whole key file for a key line: that
  // decodes to the file's comment line, which does not begin with "Ed".
  if (auto pk = parse_key_text(text)) return pk;
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (auto file = detail::from_base64(t)) return parse_key_text(*file);
  return std::nullopt;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as it would match without end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The dotted numbers of a version and whether it carries a pre-release suffix.
std::optional<std::pair<std::vector<unsigned long>, bool>> parse_version(std::string v) {
  if (v.starts_with('v')) v.erase(0, 1);
  // The build part goes before the dash is looked for, so a dash inside it is not taken for a
  // pre-release: "1.2.0+a-b" reads as the release 1.2.0.
  const auto plus = v.find('+');
  if (plus != std::string::npos) v.resize(plus);
  const auto dash = v.find('-');
  const bool pre = dash != std::string::npos;
  if (pre) v.resize(dash);
  std::vector<unsigned long> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = v.find('.', start);
    const std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty part fails the whole version, as in "1..2" or "1.". Nine digits at most keep
    // std::stoul in range even where unsigned long has 32 bits: 999999999 is below 4294967296.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 9)
      return std::nullopt;
    parts.push_back(std::stoul(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return std::make_pair(parts, pre);
}

// A private folder for one download: 0700, below $XDG_RUNTIME_DIR when there is one.
std::expected<fs::path, std::string> private_download_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  // mkdtemp writes the name it chose over the X's, so the template has to be a buffer of our own.
  std::string tmpl = (rt && *rt ? std::string(rt) : fs::temp_directory_path().string()) + "/voxlane-update-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return std::unexpected("cannot create a download folder: " + files::sys_error(errno));
  return fs::path(tmpl);
}

}  // namespace

// The package's address and signature are left out; absent release notes become null.
json::Json UpdateOffer::to_json() const {
  return {{"version", version}, {"body", body ? json::Json(*body) : json::Json(nullptr)}};
}

// Compares number by number, not as text, so "0.10.0" is above "0.9.9". The shorter version is
// filled up with zeros, which makes "1.2" equal to "1.2.0". A version that cannot be parsed on
// either side gives false, so it never leads to an offer.
bool version_newer(const std::string& offered, const std::string& current) {
  auto a = parse_version(offered);
  auto b = parse_version(current);
  if (!a || !b) return false;
  const size_t n = std::max(a->first.size(), b->first.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned long x = i < a->first.size() ? a->first[i] : 0;
    const unsigned long y = i < b->first.size() ? b->first[i] : 0;
    if (x != y) return x > y;
  }
  // Reached only when the numbers are equal. Only the presence of a suffix is known here, so two
  // pre-releases with the same numbers count as equal.
  return !a->second && b->second;  // the release is above its pre-release
}

namespace {

// The checks that do not need the package: key, signature form, algorithm and key id.
struct CheckedSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the package
  std::string signature;   // 64 bytes
  std::string trusted;     // signature || trusted comment, covered by `global`
  std::string global;      // 64 bytes
  std::string key;         // 32 bytes
};

// Takes the four lines of a minisign signature apart: untrusted comment, signature, trusted
// comment, global signature. Nothing is verified cryptographically yet; check_signature_over does
// that with the parts returned here.
std::expected<CheckedSignature, std::string> check_signature_form(const std::string& signature_text,
                                                                  const std::string& public_key_text) {
  // sodium_init may be called again and again: it returns 1 when the library is already set up,
  // and only a negative value is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  const auto pk = parse_public_key(public_key_text);
  if (!pk) return std::unexpected(std::string("invalid public key"));
  const auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("malformed signature"));
  const auto sig = b64_decode(lines[1]);
  const auto global = b64_decode(lines[3]);
  // The signature line decodes to 74 bytes: algorithm (2), key id (8) and signature (64). The
  // global signature is 64 bytes with nothing in front.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("malformed signature"));
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected(std::string("unsupported signature algorithm"));
  // The id only tells which key was meant. Comparing it first gives a clearer error than a failed
  // verification would.
  if (sig->substr(2, 8) != pk->key_id)
    return std::unexpected(std::string("signature key id does not match the public key"));
  // 17 is the length of "trusted comment: ". The global signature covers the 64 signature bytes
  // followed by the comment without that prefix, so `trusted` has to be joined in just this order.
  return CheckedSignature{alg == "ED", sig->substr(10), sig->substr(10) + lines[2].substr(17), *global, pk->key};
}

// `message` is the package itself for an "Ed" signature and its 64-byte hash for "ED"; the caller
// picks by `prehashed`. Both signatures must hold: the first covers the package, the second ties
// the trusted comment to the first.
std::expected<void, std::string> check_signature_over(const CheckedSignature& s, std::string_view message) {
  const auto* key = reinterpret_cast<const unsigned char*>(s.key.data());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.signature.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(), key) != 0)
    return std::unexpected(std::string("signature verification failed"));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.global.data()),
                                  reinterpret_cast<const unsigned char*>(s.trusted.data()), s.trusted.size(), key) != 0)
    return std::unexpected(std::string("trusted comment verification failed"));
  return {};
}

// Unkeyed and at the full 64 bytes. verify_minisign_file builds the same hash piece by piece, so
// the length and the absent key must stay alike in both.
std::string blake2b_512(std::string_view data) {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

// Checks the package file; a prehashed signature is checked while the file is read in blocks, so
// only a legacy signature needs the package in memory (its size is capped by the download).
std::expected<void, std::string> verify_minisign_file(const fs::path& file, const std::string& signature_text,
                                                      const std::string& public_key_text, std::uint64_t max_bytes) {
  auto s = check_signature_form(signature_text, public_key_text);
  if (!s) return std::unexpected(s.error());
  if (!s->prehashed) {
    // A legacy signature covers the package bytes themselves, and crypto_sign_verify_detached
    // wants the message in one piece.
    auto data = files::read_file(file, static_cast<std::size_t>(max_bytes));
    if (!data) return std::unexpected("cannot read the downloaded package: " + data.error().message);
    return check_signature_over(*s, *data);
  }
  const files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected("cannot read the downloaded package: " + files::sys_error(errno));
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  // Feeding the hash in blocks gives the same result as hashing the whole file at once, whatever
  // the block borders.
  auto read = files::read_blocks(fd.get(), 64 * 1024, [&](std::string_view block) {
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(block.data()), block.size());
  });
  if (!read) return std::unexpected("cannot read the downloaded package: " + read.error());
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&st, hash, sizeof hash);
  return check_signature_over(*s, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

}  // namespace

std::expected<void, std::string> verify_minisign(const std::string& data, const std::string& signature_text,
                                                 const std::string& public_key_text) {
  auto s = check_signature_form(signature_text, public_key_text);
  if (!s) return std::unexpected(s.error());
  // Both branches become a string_view. The one over the hash points into a temporary string that
  // lives until the end of this statement, so the view must not be stored for later use.
  return check_signature_over(*s, s->prehashed ? blake2b_512(data) : std::string_view(data));
}

std::expected<std::optional<UpdateOffer>, std::string> read_update_answer(std::string_view body,
                                                                          const std::string& current_version) {
  auto v = json::parse(body);
  if (!v) return std::unexpected("invalid update answer: " + v.error());
  // is_object comes first, because subscripting an array or a number with a key throws. An absent
  // field reads as null and so fails is_string.
  if (!v->is_object() || !(*v)["version"].is_string() || !(*v)["url"].is_string() || !(*v)["signature"].is_string())
    return std::unexpected(std::string("invalid update answer: version, url and signature are required"));
  UpdateOffer offer{(*v)["version"].get<std::string>(), std::nullopt, (*v)["url"].get<std::string>(),
                    (*v)["signature"].get<std::string>()};
  // Notes that are absent, null or not text leave `body` unset; they do not spoil the offer.
  if (v->contains("notes") && (*v)["notes"].is_string()) offer.body = (*v)["notes"].get<std::string>();
  if (!version_newer(offer.version, current_version)) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(offer));
}

// Finds unusable settings before any request is made. An unreadable current version is an error
// here because version_newer would otherwise answer false to each offer, which looks the same as
// being up to date.
std::expected<Updater, std::string> Updater::create(const UpdaterSettings& settings) {
  if (settings.endpoint.empty()) return std::unexpected(std::string("no update endpoint configured"));
  if (settings.public_key.empty()) return std::unexpected(std::string("no update public key was built in"));
  if (!parse_public_key(settings.public_key)) return std::unexpected(std::string("invalid update public key"));
  if (!parse_version(settings.current_version))
    return std::unexpected("invalid current version: " + settings.current_version);
  Updater u;
  u.settings_ = settings;
  return u;
}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  HttpRequest req;
  // The placeholders are filled in as plain text, without URL encoding, so the target and version
  // must consist of characters a URL can carry.
  req.url = replace_all(replace_all(settings_.endpoint, "{{target}}", settings_.target), "{{current_version}}",
                        settings_.current_version);
  req.user_agent = "voxlane-updater/" + settings_.current_version;
  req.headers = {{"Accept", "application/json"}};
  auto res = send(req);
  if (!res) return std::unexpected(res.error().user_text().value_or(res.error().message));
  // 204 has to be handled before the general success range, which includes it: it comes without a
  // body, and read_update_answer would report that as invalid.
  if (res->status == 204) return std::optional<UpdateOffer>();
  if (res->status < 200 || res->status > 299)
    return std::unexpected("Update endpoint answered with status: " + status_text(res->status));
  if (res->body_error) return std::unexpected(*res->body_error);
  return read_update_answer(res->body, settings_.current_version);
}

// Works in a fixed order: private folder, file, download, close, verify, make executable, start.
// Each return before the end removes the folder and what was downloaded into it.
std::expected<void, std::string> Updater::download_and_install(
    const UpdateOffer& offer, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_complete) const {
  auto dir = private_download_dir();
  if (!dir) return std::unexpected(dir.error());
  // Removes the folder on the way out unless `keep` was set. It is declared before `out`, so the
  // file is closed before the folder goes. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  struct Cleanup {
    fs::path dir;
    bool keep = false;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } cleanup{*dir};
  const fs::path file = *dir / ("voxlane-" + std::to_string(::getpid()) + "-installer");

  // O_EXCL insists on a new file, and mode 0600 leaves it without execute permission until the
  // signature has been checked.
  files::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return std::unexpected("cannot create the installer file: " + files::sys_error(errno));
  HttpRequest req;
  req.url = offer.url;
  req.user_agent = "voxlane-updater/" + settings_.current_version;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.timeout = std::chrono::hours(1);
  // Calling an empty std::function throws, so a callback that does nothing takes its place.
  req.on_chunk = on_chunk ? on_chunk : [](std::size_t, std::optional<std::uint64_t>) {};
  req.max_sink_bytes = settings_.max_package_bytes;
  // The sink holds only the descriptor's number, so `out` must stay open until send has returned.
  req.sink = [fd = out.get()](std::string_view data) {
    while (!data.empty()) {
      // write may take only a part: of 1000 bytes it may accept 600, and the next turn sends the
      // other 400. An interrupted call is repeated, while an error or a write of nothing ends the
      // download with false.
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  auto res = send(req);
  // Closed before the start below, since Linux refuses to execute a file that is still open for
  // writing. The result counts too, because some file systems report a failed write only on close.
  const bool closed = out.close() == 0;
  if (!res) return std::unexpected(res.error().user_text().value_or(res.error().message));
  if (res->status < 200 || res->status > 299)
    return std::unexpected("Download request failed with status: " + status_text(res->status));
  if (res->body_error) return std::unexpected(*res->body_error);
  if (!closed) return std::unexpected(std::string("cannot write the installer file"));
  if (on_complete) on_complete();

  // Nothing runs before the package is proven to be ours.
  if (auto ok = verify_minisign_file(file, offer.signature, settings_.public_key, settings_.max_package_bytes); !ok)
    return std::unexpected("signature: " + ok.error());
  // Execute permission is given only after the signature held, and the spawn below needs it.
  if (::chmod(file.c_str(), 0700) != 0) return std::unexpected(files::sys_error("chmod", errno));

  // A session of its own: it outlives this process.
  if (auto started = process::spawn_detached({file.string()}, {.own_session = true}); !started)
    return std::unexpected("cannot start the installer: " + started.error());
  cleanup.keep = true;  // the installer runs from there
  return {};
}

// Settings that make no updater end the loop, as another round would fail the same way; a failed
// check is only logged and tried again after the next wait. The waits are not cut short by `stop`:
// a request made meanwhile takes effect when the sleep returns.
void update_check_loop(AppHooks& app, const UpdaterSettings& settings, Clock& clock, std::stop_token stop) {
  auto log = log::get(kTarget);
  clock.sleep_for(std::chrono::seconds(5));
  while (!stop.stop_requested()) {
    auto updater = Updater::create(settings);
    if (!updater) {
      log->warn("Updater init failed: {}", updater.error());
      return;
    }
    auto offer = updater->check();
    if (!offer) {
      log->warn("Update check failed: {}", offer.error());
    } else if (!*offer) {
      log->info("No update available");
    } else {
      log->info("Update available: {}", (*offer)->version);
      app.emit("update-available", (*offer)->to_json());
    }
    // Asked again here, so that a stop requested during the check does not first wait out the four
    // hours.
    if (stop.stop_requested()) return;
    clock.sleep_for(std::chrono::seconds(14400));
  }
}

namespace {

// The page shows a failed check as "Check failed" alone, so the reason goes to the log: once for
// each new reason, so that pressing the button again and again repeats nothing.
class ManualCheckLog {
 public:
  // Hands the result back unchanged. A check that worked stores the empty reason, so the same
  // failure is logged again when it returns after a success.
  std::expected<json::Json, std::string> note(std::expected<json::Json, std::string> result) {
    std::string reason = result ? std::string() : result.error();
    {
      std::lock_guard lk(mu_);
      // Compared and replaced under one lock, so two checks failing at once with the same reason
      // log it once. The logging itself happens outside the lock.
      if (reason == last_) return result;
      last_ = reason;
    }
    if (!reason.empty()) log::get(kTarget)->warn("Update check from the dashboard failed: {}", reason);
    return result;
  }

 private:
  std::mutex mu_;
  std::string last_;  // the reason logged last; empty after a check that worked
};

// No offer is a success with the value null, which lets the page tell it from a failed check.
std::expected<json::Json, std::string> check_update(const UpdaterSettings& settings) {
  auto updater = Updater::create(settings);
  if (!updater) return std::unexpected("Updater init failed: " + updater.error());
  auto offer = updater->check();
  if (!offer) return std::unexpected("Update check failed: " + offer.error());
  if (!*offer) return json::Json(nullptr);
  return (*offer)->to_json();
}

}  // namespace

std::expected<json::Json, std::string> cmd_check_update(const UpdaterSettings& settings) {
  // One instance for the whole process, because the last reason must outlive the single call.
  static ManualCheckLog log;
  return log.note(check_update(settings));
}

std::expected<void, std::string> cmd_install_update(AppHooks& app, const UpdaterSettings& settings) {
  auto updater = Updater::create(settings);
  if (!updater) return std::unexpected("Updater init failed: " + updater.error());
  auto offer = updater->check();
  if (!offer) return std::unexpected("Update check failed: " + offer.error());
  if (!*offer) return std::unexpected(std::string("No update available"));
  // on_chunk reports the length of each chunk, but the page gets the running total: chunks of 1000
  // and 500 bytes are emitted as 1000 and 1500.
  std::uint64_t downloaded = 0;
  auto installed = updater->download_and_install(
      **offer,
      [&](std::size_t len, std::optional<std::uint64_t> total) {
        downloaded += len;
        app.emit("update-download-progress",
                 {{"downloaded", downloaded}, {"total", total ? json::Json(*total) : json::Json(nullptr)}});
      },
      [] { log::get(kTarget)->info("Update download complete, ready to install"); });
  if (!installed) return std::unexpected("Update install failed: " + installed.error());
  // Only after the installer was started in a session of its own; a failure above leaves the
  // program running.
  app.exit_process(0);
  return {};
}

}  // namespace voxlane::server
