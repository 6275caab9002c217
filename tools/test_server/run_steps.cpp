/*
 * Reads or changes the server address in a settings file, or probes a server, and returns an exit
 * code. The two settings operations carry a read or edit failure along in std::expected to one
 * place that reports it. A change is built in memory first, so a failure there leaves the disk
 * untouched.
 */
#include "test_server/run_steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/paths.h"
#include "server/http.h"
#include "store/config.h"
#include "store/settings_address.h"

namespace voxlane::testserver {
namespace fs = std::filesystem;

int print_settings_server_url(const std::string& file) {
  auto text = read_settings_text(file);
  // Two layers keep three outcomes apart: an error, a file that names no server, and a value.
  std::expected<std::optional<std::string>, std::string> given =
      text ? given_server_url(*text) : std::unexpected(text.error());
  if (!given) {
    std::printf("%s", given.error().c_str());
    return 3;
  }
  // The "=" sets an empty value, printed as a bare "=", apart from no value, which prints nothing.
  if (*given) std::printf("=%s", (*given)->c_str());
  return 0;
}

int point_settings_at(const std::string& file, const std::string& url, bool check_only) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as present and goes to the reader
  // instead of being taken for an empty file. So does a path that fails with another error, such
  // as EACCES.
  const bool missing = ::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  auto text = missing ? std::expected<std::string, std::string>("") : read_settings_text(file);
  std::expected<std::string, std::string> changed = text ? with_server_url(*text, url) : std::unexpected(text.error());
  if (!changed) {
    std::fprintf(stderr, "%s\n", changed.error().c_str());
    return 3;
  }
  // A check stops after the edit in memory, before a folder is made.
  if (check_only) return 0;
  const fs::path path(file);
  // A bare file name has no parent path and needs no folder.
  if (path.has_parent_path() && !paths::ensure_private_dir(path.parent_path())) {
    std::fprintf(stderr, "cannot make the folder %s\n", path.parent_path().c_str());
    return 3;
  }
  if (auto ok = write_config_atomic(path, *changed); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 3;
  }
  return 0;
}

int probe_own_server(const std::string& url) {
  // "localhost" may reach 127.0.0.1 or ::1: a server of this account is one that every address of
  // the name leaves to this account.
  std::vector<std::string> urls{url};
  constexpr std::string_view kLocal = "http://localhost";
  if (url.starts_with(kLocal) && (url.size() == kLocal.size() || url[kLocal.size()] == ':' || url[kLocal.size()] == '/'))
    urls = {"http://127.0.0.1" + url.substr(kLocal.size()), "http://[::1]" + url.substr(kLocal.size())};
  bool answered = false;
  for (const std::string& u : urls) {
    server::HttpRequest req;
    req.url = server::server_base(u) + "/";
    req.timeout = std::chrono::seconds(2);
    req.shared_client = false;
    auto r = server::send(req);
    if (r) {
      answered = true;
      continue;
    }
    // Either kind decides the result at once, even if an earlier address answered. That is why an
    // answer above only continues the loop; other errors count as silence.
    if (r.error().kind == server::HttpError::Kind::HeldByOtherAccount ||
        r.error().kind == server::HttpError::Kind::NoListenerFound) {
      std::printf("%s\n", r.error().message.c_str());
      return 2;
    }
  }
  std::printf("%s\n", answered ? "a server of this account answers" : "no server answers");
  return answered ? 0 : 1;
}

}  // namespace voxlane::testserver
