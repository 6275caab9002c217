#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace voxlane::files {
namespace fs = std::filesystem;

namespace {
std::string sys_error(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view data, unsigned mode,
                                              const fs::path& tmp_name) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path tmp;
  if (!tmp_name.empty()) {
    tmp = dir / tmp_name.filename();
  } else {
    std::random_device rd;
    tmp = dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  }
  auto fail = [&](const char* what, int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error(what, err));
  };
  {
    const int excl = tmp_name.empty() ? O_EXCL : O_TRUNC;
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | excl | O_CLOEXEC | O_NOFOLLOW, mode)};
    if (f.fd < 0) return std::unexpected(sys_error("create tmp", errno));
    // A reused file keeps its old mode otherwise.
    if (!tmp_name.empty() && ::fchmod(f.fd, mode) != 0) return fail("create tmp", errno);
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) return fail("fsync", errno);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail("close", errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

std::expected<std::string, ReadFailure> read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    const int err = errno;
    return std::unexpected(ReadFailure{err == ENOENT ? ReadError::NotFound : ReadError::Other, std::strerror(err)});
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{ReadError::Other, std::strerror(errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace voxlane::files
