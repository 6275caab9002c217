#pragma once
// Process limits that make file operations fail for real, whoever runs the tests (root ignores
// file modes, so a read-only folder cannot stand in for a failed write there). Each puts the limit
// back when it goes; use them while no other thread of the test opens or writes files, and check
// results after they have gone (a failed assertion writes to the test's output).
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace voxlane::testing {

// Every write to a regular file fails with EFBIG ("File too large"), as on a full disk.
class NoFileWrites {
 public:
  NoFileWrites() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = old_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileWrites() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  NoFileWrites(const NoFileWrites&) = delete;
  NoFileWrites& operator=(const NoFileWrites&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
};

// Every descriptor the process may have is taken: opening a file fails with EMFILE.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    if (low.rlim_cur > 256) low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit old_{};
  std::vector<int> taken_;
};

}  // namespace voxlane::testing
