#pragma once
// The recordings' files outside the encoder: a voice recording is private, so none may outlive the
// process that made it. The encoder names every file "voxlane_rec_{pid}_…" and tells this module
// the folder first; the way out removes this process's files (from a signal handler too), and a
// start removes the files of processes that no longer run (a kill, a power cut).
#include <filesystem>
#include <vector>

namespace voxlane::audio {

// Remembers `dir` as a folder that holds (or will hold) a recording of this process.
void remember_recording_folder(const std::filesystem::path& dir);

// Unlinks this process's recording files in every remembered folder. Async-signal-safe: no heap,
// no locks, system calls only; safe from a crash handler.
void remove_own_recordings() noexcept;

// Removes the recording files in `dir` whose process no longer runs, and this process's own (a
// restart keeps its process id, and a process that is just starting has no recording yet).
// Returns the files removed.
std::vector<std::filesystem::path> remove_orphaned_recordings(const std::filesystem::path& dir);

}  // namespace voxlane::audio
