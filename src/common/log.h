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

// Adds the log file (rotating at 40000 bytes) to every logger, present and future.
// Returns false (and keeps logging to standard error) when the file cannot be opened.
bool init_file_logging(const std::filesystem::path& file);

// Warns `message` under `target` only the first time `once_key` is seen in this run.
void warn_once(const std::string& target, const std::string& once_key, const std::string& message);

// Tests: route every logger into an in-memory list instead of standard error.
void capture_for_tests(bool on);
std::vector<std::string> captured();  // "level|target|message"
void clear_captured();

}  // namespace voxlane::log
