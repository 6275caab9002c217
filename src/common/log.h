#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace voxlane::log {

// The logger of one module target, e.g. "voxlane_lib" or "voxlane_lib::config". Every target
// shares the process's sinks: standard error until init_file_logging(), then standard error plus
// the rotating log file. Levels error, warn and info are kept; debug is dropped.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// The log file rotates at kFileBytes: a full "voxlane.log" becomes "voxlane.1.log", the older ones
// move up by one, and the oldest beyond kOldFiles is removed. Together they hold some 2 MB: a
// dictation writes about 3 kB, so a day of even heavy use, and its warnings, are still there in
// the evening.
inline constexpr std::size_t kFileBytes = 40000;
inline constexpr std::size_t kOldFiles = 49;

// Adds the log file (rotating as above) to every logger, present and future.
// Returns false (and keeps logging to standard error) when the file cannot be opened.
bool init_file_logging(const std::filesystem::path& file);

// Warns `message` under `target` only the first time `once_key` is seen in this run.
void warn_once(const std::string& target, const std::string& once_key, const std::string& message);

// Tests: route every logger into an in-memory list instead of standard error.
void capture_for_tests(bool on);
std::vector<std::string> captured();  // "level|target|message"
void clear_captured();

}  // namespace voxlane::log
