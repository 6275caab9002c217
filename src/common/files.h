#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace voxlane::files {

// Replaces `target` with `data` atomically: writes a temporary file beside it (created with
// `mode`), fsyncs it, renames it over the target and fsyncs the folder. The temporary file is
// removed whenever the replacement fails. The error is the system's text.
// With `tmp_name`, the temporary file has that name in the target's folder instead of a random
// one; a file of that name left over from an earlier run is truncated and reused.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view data,
                                              unsigned mode = 0600, const std::filesystem::path& tmp_name = {});

enum class ReadError { NotFound, Other };
struct ReadFailure {
  ReadError kind;
  std::string message;
};
// Reads a whole file into memory.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path);

}  // namespace voxlane::files
