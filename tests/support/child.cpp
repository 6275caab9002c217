/*
 * Runs helper programs for tests and collects what they print. ChildProgram starts a program with
 * its standard output on a pipe, and lines are taken from that pipe through pending_, which keeps
 * bytes read past the last returned line. When the output ends, the program's exit is reported on
 * stderr; a child not reaped by then gets SIGTERM and a wait in the destructor.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace voxlane::testing {

std::string command_output(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// A quote inside closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The child is already reaped on return, so the id names no running process; -1 when fork fails.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

ChildProgram::ChildProgram(std::vector<std::string> args) : name_(args.empty() ? std::string() : args.front()) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 1 loses close-on-exec, so the program keeps just that end of the
  // pipe.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ); rc != 0) {
    std::fprintf(stderr, "%s could not be started: %s\n", name_.c_str(), std::strerror(rc));
    pid_ = 0;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  fd_ = out[0];
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

// Empty for a blank line, ten seconds without output, or the end of output.
std::string ChildProgram::next_line() {
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string s = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return s;
    }
    if (fd_ < 0) return "";
    pollfd pfd{fd_, POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&pfd, 1, 10000);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return "";
    char buf[4096];
    ssize_t n = 0;
    do n = ::read(fd_, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      report_end();
      return "";
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Its output ended: says how the program ended, so that a failure names the cause.
void ChildProgram::report_end() {
  if (pid_ <= 0) return;
  int status = 0;
  errno = 0;
  pid_t got = 0;
  // Output can close shortly before the exit, so this polls for about a second (100 times 10 ms).
  for (int i = 0; i < 100 && (got = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) ::usleep(10000);
  if (got != pid_) {
    std::fprintf(stderr, "%s closed its output%s%s\n", name_.c_str(), got < 0 ? ": " : " and still runs",
                 got < 0 ? std::strerror(errno) : "");
    return;
  }
  // Already reaped: the destructor must not signal an id the system may reuse.
  pid_ = 0;
  if (WIFEXITED(status)) std::fprintf(stderr, "%s ended with exit code %d\n", name_.c_str(), WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) std::fprintf(stderr, "%s ended by signal %d\n", name_.c_str(), WTERMSIG(status));
}

// Gives `line` when found, otherwise the last line before next_line came back empty.
std::string ChildProgram::read_until(const std::string& line) {
  std::string last;
  for (std::string l = next_line(); !l.empty(); l = next_line()) {
    last = l;
    if (l == line) break;
  }
  return last;
}

}  // namespace voxlane::testing
