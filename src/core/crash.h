#pragma once
// The crash handler: every fatal error of the process (a fatal signal, std::terminate with or
// without an uncaught exception on any thread, or fatal() of our own) restores the output device
// first, then writes one report to standard error and to crash.log in the local data folder
// (replaced by each report), and ends the process with code 101.
//
//   === voxlane PANIC ===
//   Time: SystemTime { intervals: <100-ns intervals since 1601-01-01 UTC> }
//   Thread: <name, "main", or "<unnamed>">
//   Info: panicked at <location>:
//   <message>
//   Backtrace:
//   <frames>
//
// The report is formatted in a fixed buffer, without the heap, so a crash inside the allocator is
// reported too.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace voxlane::core::crash {

struct Options {
  // Unmutes the output device; called first, on the failing thread.
  std::function<void()> restore_output;
  // Folder of crash.log, created with its parents when missing; empty: the report goes only to
  // standard error.
  std::filesystem::path folder;
  // Deletes private files that must not outlive the process (the recording in progress); called
  // second. It may run in a signal handler: async-signal-safe calls only.
  std::function<void()> remove_private_files;
};

// Installs the handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL and std::terminate, keeping
// the handlers installed before: a signal's earlier handler is called last (the process then ends
// with 101 if it returns), std::terminate's earlier handler prints its own short message.
void install(Options options);

// Ends the process through the crash handler (exit code 101) with `message` at `where`.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Names the calling thread: the crash report shows the whole name, tools the first 15 bytes.
void name_current_thread(std::string_view name);
// A thread started without a name of its own reports as "<unnamed>" (names are otherwise inherited
// from the thread that started it).
void mark_thread_unnamed();
// The calling thread's name as a crash report would show it.
std::string current_thread_name();

// Pieces of the report, for tests.
std::uint64_t intervals_since_1601(const std::timespec& realtime);
std::string format_report(std::uint64_t intervals, std::string_view thread, std::string_view location,
                          std::string_view message, std::string_view backtrace);

}  // namespace voxlane::core::crash
