#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace voxlane::testing {

// What a shell command printed on standard output.
std::string command_output(const std::string& cmd);
// `s` as one word of a POSIX shell command, whatever it holds.
std::string shell_quoted(const std::string& s);

// A program the test starts (argv[0] looked up on $PATH) and whose standard output it reads line
// by line; it is stopped (SIGTERM) and waited for when the object goes.
// The id of a process that has ended and been waited for: no process has it until the system
// hands it out again, which it does only after going round all the others.
pid_t ended_pid();

class ChildProgram {
 public:
  explicit ChildProgram(std::vector<std::string> argv);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line, or "" at the end or when none comes within 10 s.
  std::string next_line();
  // Reads lines until one is `line`: the last line read ("" when none came).
  std::string read_until(const std::string& line);

 private:
  void report_end();

  std::string name_;
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace voxlane::testing
