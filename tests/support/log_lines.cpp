/*
 * Switches the process-wide log capture and searches what it holds; every search reads the
 * captured lines again, so its result is that of the moment of the call.
 */
#include "support/log_lines.h"

#include "common/log.h"

namespace voxlane::testing {

LogCapture::LogCapture() {
  log::capture_for_tests(true);
  // Lines left by an earlier capture must not be counted.
  log::clear_captured();
}
LogCapture::~LogCapture() { log::capture_for_tests(false); }

std::vector<std::string> lines_with(std::string_view needle) {
  std::vector<std::string> out;
  for (auto& l : log::captured())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

int log_count(std::string_view needle) { return static_cast<int>(lines_with(needle).size()); }

int count_lines_starting(std::string_view prefix) {
  int n = 0;
  for (const auto& l : log::captured()) n += l.starts_with(prefix);
  return n;
}

}  // namespace voxlane::testing
