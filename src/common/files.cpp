#include "common/files.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <system_error>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace voxlane::files {
namespace fs = std::filesystem;

std::string sys_error(int err) { return std::system_category().message(err); }
std::string sys_error(std::string_view what, int err) { return std::string(what) + ": " + sys_error(err); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  const int fd = release();
  if (fd < 0 || ::close(fd) == 0) return 0;
  return errno;
}

namespace {

// A number as our temporary names write it: decimal digits, no leading zero.
bool plain_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The pid of a temporary name "<prefix><pid>-<n>" (with_counter) or "<prefix><pid>"; empty when
// `name` is not of that form.
std::string_view temp_pid(std::string_view name, std::string_view prefix, bool with_counter) {
  if (!name.starts_with(prefix)) return {};
  std::string_view rest = name.substr(prefix.size());
  std::string_view pid = rest;
  if (with_counter) {
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || !plain_number(rest.substr(dash + 1))) return {};
    pid = rest.substr(0, dash);
  }
  return plain_number(pid) ? pid : std::string_view{};
}

// Whether no process has the id `digits` any more: its writer was killed before it could rename
// or remove its file. A living process (this one, another instance, any other user's) keeps its
// files, and so does an id that is not a real process id.
bool writer_gone(std::string_view digits) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::string visible_name(const fs::path& target) {
  std::string name = target.filename().string();
  name.erase(0, name.find_first_not_of('.'));
  return name.empty() ? "file" : name;
}

}  // namespace

std::string temp_name_for(const fs::path& target) {
  std::random_device rd;
  return visible_name(target) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

void remove_stale_temp_files(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string file = target.filename().string();
  const std::string forms[][2] = {
      {visible_name(target) + ".tmp-", "-"}, {"." + file + ".tmp-", "-"}, {file + ".tmp.", ""}};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    for (const auto& form : forms) {
      const std::string_view pid = temp_pid(name, form[0], !form[1].empty());
      if (pid.empty()) continue;
      if (writer_gone(pid)) ::unlinkat(::dirfd(d), e->d_name, 0);  // a folder of that name is not ours and stays
      break;
    }
  }
  ::closedir(d);
}

std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view data, unsigned mode,
                                              const fs::path& tmp_name) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  remove_stale_temp_files(target);
  const fs::path tmp = dir / (tmp_name.empty() ? fs::path(temp_name_for(target)) : tmp_name.filename());
  auto fail = [&](const char* what, int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error(what, err));
  };
  {
    const int excl = tmp_name.empty() ? O_EXCL : O_TRUNC;
    UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | excl | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!f.valid()) return std::unexpected(sys_error("create tmp", errno));
    // A reused file keeps its old mode otherwise.
    if (!tmp_name.empty() && ::fchmod(f.get(), mode) != 0) return fail("create tmp", errno);
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(f.get(), data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(f.get()) != 0) return fail("fsync", errno);
    if (const int err = f.close(); err != 0) return fail("close", err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
  return {};
}

std::expected<UniqueFd, ReadFailure> open_regular_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) {
    const int err = errno;
    return std::unexpected(ReadFailure{err == ENOENT ? ReadError::NotFound : ReadError::Other, sys_error(err)});
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return std::unexpected(ReadFailure{ReadError::Other, sys_error(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadError::Other, "not a regular file"});
  const int flags = ::fcntl(f.get(), F_GETFL);
  if (flags >= 0) ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

namespace {

std::string too_large(const std::string& size, std::uint64_t limit) {
  return "too large: " + size + " bytes (at most " + std::to_string(limit) + " are read)";
}

// The refusal of a file whose size is known to pass `limit` before it is read.
std::optional<std::string> larger_than(int fd, std::uint64_t limit) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > limit)
    return too_large(std::to_string(st.st_size), limit);
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> read_blocks(int fd, std::size_t block_size,
                                             const std::function<void(std::string_view)>& on_block,
                                             std::optional<std::uint64_t> limit) {
  if (limit)
    if (auto refused = larger_than(fd, *limit)) return std::unexpected(*refused);
  std::vector<char> buf(block_size);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    if (limit && total > *limit) return std::unexpected(too_large("more than " + std::to_string(*limit), *limit));
    on_block(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

std::expected<std::string, ReadFailure> read_file(const fs::path& path, std::size_t limit) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  auto too_large = [&](std::string size) {
    return std::unexpected(ReadFailure{ReadError::Other, files::too_large(size, limit)});
  };
  if (auto refused = larger_than(opened->get(), limit)) return std::unexpected(ReadFailure{ReadError::Other, *refused});
  // The size may be wrong (a file that grows, one whose size the system does not know): the read
  // itself stops one byte past the limit.
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t room = limit - out.size();
    const std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    const ssize_t n = ::read(opened->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{ReadError::Other, sys_error(errno)});
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return too_large("more than " + std::to_string(limit));
  }
}

}  // namespace voxlane::files
