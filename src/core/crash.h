#pragma once
// The crash handler: every fatal error of the process (a fatal signal, std::terminate with or
// without an uncaught exception on any thread, or fatal() of our own) deletes the private files
// first, then writes one report to crash.log in the local data folder (replaced by each report)
// and to standard error, then has the output device put back by a program of its own, and ends the
// process with code 101.
//
//   === voxlane PANIC ===
//   Time: SystemTime { intervals: <100-ns intervals since 1601-01-01 UTC> }
//   Thread: <name, "main", or "<unnamed>">
//   Info: panicked at <location>:
//   <message>
//   Backtrace:
//   <frames>
//
// The way from the fault to the end does only async-signal-safe work: no heap, no lock of ours or
// of the logging, the allocator or the sound server, since the failing thread may hold any of them
// (glibc aborts on a corrupted heap holding its heap lock; a signal can arrive in a log write). The
// report is formatted in fixed buffers, the paths and the restore program's command line are
// prepared by install(), and the output device is unmuted by a child process (fork without the
// fork handlers, then execve), waited for a short while only. A watchdog ends the process with 101
// if anything on that way still blocks.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace voxlane::core::crash {

struct Options {
  // Folder of crash.log, created with its parents when missing; empty: the report goes only to
  // standard error.
  std::filesystem::path folder;
  // Deletes private files that must not outlive the process (the recording in progress); called
  // first. It runs in a signal handler: async-signal-safe calls only.
  void (*remove_private_files)() noexcept = nullptr;
  // The program (its path, then its arguments) that puts the output device back, started after
  // the report with the process's environment; empty: none.
  std::vector<std::string> restore_output_command;
};

// The argument that makes the program only unmute the output device and end: what the crash
// handler of the running program starts it with.
inline constexpr std::string_view kRestoreOutputArgument = "--restore-output-after-crash";
bool is_restore_output_run(const std::vector<std::string>& args);

// Installs the handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL and std::terminate, keeping
// the handlers installed before: a signal's earlier handler is called last (the process then ends
// with 101 if it returns), std::terminate's earlier handler prints its own short message.
void install(Options options);

// Called once the web engine has started (and again after later pages load: it acts only on what
// changed): the engine puts fault handlers of its own on top of ours that do not run on the
// alternate signal stack, so a stack overflow would end the process without the crash path. Ours go
// back on top, on that stack, and hand a fault to the engine's handler first (which hands what is
// not its own back to ours). Every other signal whose default action ends the process and that
// nobody has claimed by then ends through the crash path too.
void install_after_web_engine();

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

// Builds with the test hooks (VOXLANE_TEST_HOOKS; not the release tree that scripts/run builds):
// with VOXLANE_TEST_CRASH_TRIGGER naming a FIFO (anything else is ignored), a thread "crash-trigger" waits for a
// word written to it and crashes the process from a state the crash path must survive:
// "allocator" raises SIGABRT while the heap lock is held (as glibc does on a corrupted heap), "log"
// raises SIGILL inside a log write, "overflow:NAME" makes the thread NAME ("main": the main thread)
// recurse until its stack is exhausted, "loader:PATH" has a thread load the library PATH (whose
// constructor is expected never to return, holding the loader's lock). Does nothing in other builds
// or without the variable.
void start_test_trigger_if_asked();

}  // namespace voxlane::core::crash
