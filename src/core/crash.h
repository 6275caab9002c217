#pragma once
// The crash handler: every fatal error of the process (a fatal signal, std::terminate with or
// without an uncaught exception on any thread, or fatal() of our own) deletes the private files
// first, has the output device put back by a program of its own, writes one report to crash.log
// in the local data folder (replaced by each report) and to standard error, and ends the process
// with code 101. A signal's message is "fatal signal N (SIGNAME)", followed by
// " at address 0x..." for a bad memory access (SEGV, BUS) the code made; its location is the
// failing code's address.
//
//   === voxlane PANIC ===
//   Time: SystemTime { intervals: <100-ns intervals since 1601-01-01 UTC> }
//   Thread: <name, "main", or "<unnamed>">
//   Info: panicked at <location>:
//   <message>
//   Backtrace:
//   <frames>
//
// The thread is named as threads::current_name names it. The crash path walks a table of steps
// (crash.cpp): what must happen comes before anything that could fault again: the private files
// are deleted, the output device is put back and the report up to "Backtrace:" is made before the
// frames are taken and named; crash.log is replaced only by a file whose head was written whole. A
// fault inside those last steps (the unwinder reading the code at a bad address) reaches the
// handler again, which goes on with the steps after it and ends with 101 as well; the report then
// says where its backtrace was cut short.
//
// The way from the fault to the end does only async-signal-safe work: no heap, no lock of ours or
// of the logging, the allocator or the sound server, since the failing thread may hold any of them
// (glibc aborts on a corrupted heap holding its heap lock; a signal can arrive in a log write). The
// report is formatted in fixed buffers, the paths and the restore program's command line are
// prepared by install(), and the output device is unmuted by a child process (fork without the
// fork handlers, then execve) with standard streams that never wait for a reader, waited for a
// short while only. Nothing the path writes to standard error waits longer than a second in all
// (a terminal paused with Ctrl+S, a pager that stopped reading). A watchdog walks the same table
// and ends the process with 101 if anything on that way still blocks at kWatchdogLimit.
#include <chrono>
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
  // first and again last (by the watchdog too). It runs in a signal handler: async-signal-safe
  // calls only.
  void (*remove_private_files)() noexcept = nullptr;
  // The program (its path, then its arguments) that puts the output device back, started before
  // the report with the process's environment, its standard input on /dev/null and its output
  // on standard error when that never waits (else on /dev/null); empty: none.
  std::vector<std::string> restore_output_command;
};

// When the watchdog ends a crash path that has not ended the process by itself (a second alarm
// 1 s later ends it if the watchdog's own steps block too).
inline constexpr std::chrono::seconds kWatchdogLimit{5};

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
// nobody has claimed by then ends through the crash path too, the C library's 32 below SIGRTMIN
// included (its 33 has the library's own handler from the first thread start on, which ignores it
// when another process sends it).
void install_after_web_engine();

// Ends the process through the crash handler (exit code 101) with `message` at `where`.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Pieces of the report, for tests.
std::uint64_t intervals_since_1601(const std::timespec& realtime);
std::string format_report(std::uint64_t intervals, std::string_view thread, std::string_view location,
                          std::string_view message, std::string_view backtrace);

}  // namespace voxlane::core::crash
