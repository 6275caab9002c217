#pragma once
// A helper program run by a test, spoken to one line at a time over its standard input and read
// one line at a time from its standard output, without blocking (the caller decides how to wait).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace voxlane::testing {

class LineChild {
 public:
  explicit LineChild(const std::string& exe) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      ::execl(exe.c_str(), exe.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~LineChild() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool say(const std::string& line) {
    const std::string l = line + "\n";
    return ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // The next whole line when one has arrived; nothing otherwise (never waits).
  std::optional<std::string> poll_line() {
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c != '\n') {
        buf_ += c;
        continue;
      }
      std::string line = std::move(buf_);
      buf_.clear();
      return line;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

}  // namespace voxlane::testing
