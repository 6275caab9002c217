#include "run_steps/run_steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "server/http.h"
#include "store/config.h"
#include "store/settings_address.h"

namespace voxlane::runsteps {
namespace fs = std::filesystem;
namespace {

// The settings file as it is now: its text ("" when there is none) and the mode of the file read.
struct SettingsFile {
  bool missing = false;
  std::string text;
  unsigned mode = 0;
  bool operator==(const SettingsFile&) const = default;
};

std::expected<SettingsFile, std::string> read_as_is(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return SettingsFile{true, "", 0};
    return std::unexpected(files::sys_error(errno));
  }
  auto text = read_settings_text(file);
  if (!text) return std::unexpected(text.error());
  // The mode of what was read (the file a link points to), as voxlane's write replaces it.
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(files::sys_error(errno));
  return SettingsFile{false, std::move(*text), static_cast<unsigned>(st.st_mode & 07777)};
}

// What print_settings_server_url says of `text`.
std::expected<std::string, std::string> printed_server_url(const std::string& text) {
  auto given = given_server_url(text);
  if (!given) return std::unexpected(given.error());
  return *given ? "=" + **given : std::string();
}

}  // namespace

int print_settings_server_url(const std::string& file) {
  auto text = read_settings_text(file);
  std::expected<std::string, std::string> printed =
      text ? printed_server_url(*text) : std::unexpected(text.error());
  if (!printed) {
    std::printf("%s", printed.error().c_str());
    return 3;
  }
  std::printf("%s", printed->c_str());
  return 0;
}

int point_settings_at(const std::string& file, const std::string& url, const PointOptions& options) {
  auto fail = [](int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return code;
  };
  auto before = read_as_is(file);
  if (!before) return fail(3, before.error());
  auto now = printed_server_url(before->text);
  if (!now) return fail(3, now.error());
  if (*now != options.was)
    return fail(4, "it changed since it was read: it now names " +
                       (now->empty() ? std::string("no server_url") : "server_url " + now->substr(1)));
  auto changed = with_server_url(before->text, url);
  if (!changed) return fail(3, changed.error());
  if (options.check_only) return 0;

  // A copy of the file as it was, whole or not at all, before anything of it changes.
  const bool keep = !before->missing && options.keep_as;
  if (keep)
    if (auto ok = files::atomic_write(*options.keep_as, before->text, 0600); !ok)
      return fail(3, "a copy of it cannot be kept in " + *options.keep_as + ": " + ok.error());
  auto give_up = [&](int code, const std::string& why) {
    if (keep) {
      std::error_code ec;
      fs::remove(*options.keep_as, ec);
    }
    return fail(code, why);
  };
  const fs::path path(file);
  if (path.has_parent_path() && !paths::ensure_private_dir(path.parent_path()))
    return give_up(3, "the folder " + path.parent_path().string() + " cannot be made");
  // Written only while it is still the file that was read: a save made meanwhile stays.
  auto again = read_as_is(file);
  if (!again || *again != *before)
    return give_up(4, "it changed while it was being pointed at the loopback test server (a save meanwhile)");
  if (auto ok = write_config_atomic(path, *changed); !ok) return give_up(3, ok.error());
  if (keep) std::printf("kept %s\n", options.keep_as->c_str());
  if (!before->missing && before->mode != 0600) std::printf("mode %o\n", before->mode);
  return 0;
}

int probe_own_server(const std::string& url) {
  // A server of this account is one that every address the host may reach leaves to this account.
  bool answered = false;
  for (const std::string& u : server::urls_of_loopback_addresses(server::server_base(url))) {
    server::HttpRequest req;
    req.url = server::server_base(u) + "/";
    req.timeout = std::chrono::seconds(2);
    req.shared_client = false;
    auto r = server::send(req);
    if (r) {
      answered = true;
      continue;
    }
    if (r.error().kind == server::HttpError::Kind::HeldByOtherAccount ||
        r.error().kind == server::HttpError::Kind::NoListenerFound) {
      std::printf("%s\n", r.error().message.c_str());
      return 2;
    }
  }
  std::printf("%s\n", answered ? "a server of this account answers" : "no server answers");
  return answered ? 0 : 1;
}

}  // namespace voxlane::runsteps
