#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace voxlane::files {

// The system's text for an error number (thread-safe, unlike strerror).
std::string sys_error(int err);
// "<what>: <the system's text>".
std::string sys_error(std::string_view what, int err);

// An owned file descriptor, closed when it goes. It moves and never copies, so it is closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any) and owns `fd` instead.
  void reset(int fd = -1);
  // Closes now: 0, or the error number of a failed close (the descriptor is gone either way).
  int close();

 private:
  int fd_ = -1;
};

// Replaces `target` with `data` atomically: writes a temporary file beside it (created with
// `mode`), fsyncs it, renames it over the target and fsyncs the folder. The temporary file is
// removed whenever the replacement fails. The error is the system's text.
// The temporary file is "<name>.tmp-<pid>-<random>" (see temp_name_for); with `tmp_name`, it has
// that name in the target's folder instead, and a file of that name left over from an earlier run
// is truncated and reused. Temporary files of the target that killed processes left behind are
// removed first (remove_stale_temp_files).
std::expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view data,
                                              unsigned mode = 0600, const std::filesystem::path& tmp_name = {});

// "<name>.tmp-<pid>-<random>" for `target`, <name> being its file name without leading dots so that
// a copy of a hidden file is never hidden itself.
std::string temp_name_for(const std::filesystem::path& target);

// Removes the temporary files of `target` that a killed process left beside it (between creating
// and renaming them): "<name>.tmp-<pid>-<n>", the older hidden form ".<file name>.tmp-<pid>-<n>",
// and "<file name>.tmp.<pid>", each number written as we write it (no leading zero), and only
// when no process of that pid exists any more: a living writer's file may be in use.
void remove_stale_temp_files(const std::filesystem::path& target);

enum class ReadError { NotFound, Other };
struct ReadFailure {
  ReadError kind;
  std::string message;
};
// Opens a regular file for reading without ever blocking: a FIFO, socket or device at `path` is
// refused ("not a regular file") instead of hanging the caller.
std::expected<UniqueFd, ReadFailure> open_regular_file(const std::filesystem::path& path);
// Reads `fd` to its end in blocks of at most `block_size` bytes, handing each to `on_block`, and
// retries reads that a signal interrupted. The error is the system's text. With a `limit`, a file
// larger than that is refused as `read_file` refuses it: by its size before anything is read, or
// once more than `limit` bytes came (the blocks up to there have been handed over).
std::expected<void, std::string> read_blocks(int fd, std::size_t block_size,
                                             const std::function<void(std::string_view)>& on_block,
                                             std::optional<std::uint64_t> limit = std::nullopt);
// The most `read_file` reads unless told otherwise: far above any settings, dictionary or session
// file a user has, far below what would stall the caller or fill the memory.
inline constexpr std::size_t kSmallFileLimit = std::size_t{4} << 20;
// Reads a whole regular file into memory. A file larger than `limit` bytes is refused without
// being read ("too large: <size> bytes (at most <limit> are read)"); so is one that grows past it
// while it is read, or whose size the system does not tell ("more than <limit>" for the size).
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path,
                                                  std::size_t limit = kSmallFileLimit);

}  // namespace voxlane::files
