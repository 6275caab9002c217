/*
 * Works out the per-user config, state and log folders, and creates folders on request. A base set
 * for tests wins over the XDG variables, which win over the home folder. The base is shared under
 * a mutex and read afresh on each call.
 */
#include "common/paths.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voxlane::paths {
namespace fs = std::filesystem;
namespace {

std::mutex g_mu;
std::optional<fs::path> g_base;

fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

fs::path xdg(const char* var, const char* fallback_below_home) {
  // An empty or relative value counts as unset.
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return v;
  return home() / fallback_below_home;
}

std::optional<fs::path> base() {
  std::lock_guard lk(g_mu);
  return g_base;
}

}  // namespace

fs::path roaming_dir() {
  if (auto b = base()) return *b / "config" / "voxlane";
  return xdg("XDG_CONFIG_HOME", ".config") / "voxlane";
}

fs::path local_dir() {
  if (auto b = base()) return *b / "state" / "voxlane";
  return xdg("XDG_STATE_HOME", ".local/state") / "voxlane";
}

fs::path log_dir() {
  if (auto b = base()) return *b / "state" / "com.tarnwell.voxlane" / "logs";
  return xdg("XDG_STATE_HOME", ".local/state") / "com.tarnwell.voxlane" / "logs";
}

// Creates missing parents first, each with mode 0700; folders that already exist keep their mode.
bool ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) ensure_private_dir(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // mkdir also fails when someone else created the folder meanwhile, which still counts as
  // success.
  return fs::is_directory(dir, ec);
}

void set_base_for_tests(std::optional<fs::path> b) {
  std::lock_guard lk(g_mu);
  g_base = std::move(b);
}

}  // namespace voxlane::paths
