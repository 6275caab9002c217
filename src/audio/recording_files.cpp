/*
 * Finds recording files by name alone: the process id after the common prefix says whose they are.
 * Folders are collected in a fixed table of plain char arrays, which remove_own_recordings walks
 * with raw system calls, so a folder has to be remembered before its files can be found there.
 * remove_orphaned_recordings uses neither the table nor its lock; it lists the folder it is given
 * and asks the kernel whether each file's owner still runs.
 */
#include "audio/recording_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace voxlane::audio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "voxlane_rec_";
constexpr int kMaxFolders = 8;
constexpr std::size_t kMaxPath = 4096;

// Written under g_mu before the count publishes them; the signal handler reads only published ones.
char g_folders[kMaxFolders][kMaxPath];
std::atomic<int> g_folder_count{0};
std::mutex g_mu;

// The entry layout of getdents64.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// "voxlane_rec_<pid>_" into `out`; its length.
std::size_t own_prefix(char* out, std::size_t cap) {
  // Process id 412 gives "voxlane_rec_412_", length 16, with no terminating zero. The closing
  // underscore keeps process 41 from matching the files of process 412.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<long>(::getpid()));
  const std::size_t n = static_cast<std::size_t>(end - digits);
  // The caller must stop on 0, because a prefix of length 0 would match every name in the folder.
  if (ec != std::errc() || kPrefix.size() + n + 1 > cap) return 0;
  std::memcpy(out, kPrefix.data(), kPrefix.size());
  std::memcpy(out + kPrefix.size(), digits, n);
  out[kPrefix.size() + n] = '_';
  return kPrefix.size() + n + 1;
}

// Reads the entries with getdents64 because opendir would allocate. Unlinking relative to the open
// folder avoids building a path.
void remove_matching(const char* folder, const char* prefix, std::size_t prefix_len) {
  const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const LinuxDirent64*>(buf + at);
      // Records vary in length, so each one says where the next begins.
      at += e->d_reclen;
      if (std::strncmp(e->d_name, prefix, prefix_len) == 0) ::unlinkat(dir, e->d_name, 0);
    }
  }
  ::close(dir);
}

// The process id of a recording file's name, if it is one.
std::optional<long> owner_of(std::string_view name) {
  // "voxlane_rec_412_a" gives 412; "voxlane_rec_412" and "voxlane_rec_-5_a" give none. Ids of 0
  // and below must not get through, since kill() takes them as process groups.
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '_' || pid <= 0)
    return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user.
bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

void remember_recording_folder(const fs::path& dir) {
  const std::string s = dir.string();
  if (s.empty() || s.size() >= kMaxPath) return;
  std::lock_guard lk(g_mu);
  const int count = g_folder_count.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i)
    if (s == g_folders[i]) return;
  if (count == kMaxFolders) return;
  std::memcpy(g_folders[count], s.c_str(), s.size() + 1);
  // Stored last, and paired with the acquire load in remove_own_recordings: whoever sees the new
  // count also sees the complete string.
  g_folder_count.store(count + 1, std::memory_order_release);
}

void remove_own_recordings() noexcept {
  char prefix[64];
  const std::size_t len = own_prefix(prefix, sizeof prefix);
  if (len == 0) return;
  const int count = g_folder_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) remove_matching(g_folders[i], prefix, len);
}

std::vector<fs::path> remove_orphaned_recordings(const fs::path& dir) {
  std::vector<fs::path> removed;
  std::error_code ec;
  const long self = static_cast<long>(::getpid());
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = owner_of(it->path().filename().string());
    if (!pid || (*pid != self && process_runs(*pid))) continue;
    // Kept apart from `ec`, so one file that cannot be removed does not end the loop.
    std::error_code rm;
    if (fs::remove(it->path(), rm)) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace voxlane::audio
