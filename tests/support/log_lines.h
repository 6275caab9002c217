#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace voxlane::testing {

// Captures the log ("level|target|message" lines) from construction, cleared, until destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

// Captured lines that contain `needle`.
std::vector<std::string> lines_with(std::string_view needle);
// How many captured lines contain `needle`.
int log_count(std::string_view needle);
// How many captured lines start with `prefix`.
int count_lines_starting(std::string_view prefix);

}  // namespace voxlane::testing
