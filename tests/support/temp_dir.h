#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace voxlane::testing {

// A fresh private folder (0700) under the system's temporary folder, "voxlane-<prefix>-XXXXXX",
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  operator const std::filesystem::path&() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);
// Writes `text` to a file, creating the folders above it.
void write_text(const std::filesystem::path& path, std::string_view text);
// The names in a folder, sorted.
std::vector<std::string> files_in(const std::filesystem::path& dir);
// The permission bits of a file or folder.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace voxlane::testing
