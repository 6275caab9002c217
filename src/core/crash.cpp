#include "core/crash.h"

#include <dlfcn.h>
#include <link.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "common/crash_gate.h"
#include "common/thread.h"

namespace voxlane::core::crash {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01 (UTC).
constexpr std::uint64_t kEpochDelta1601 = 116444736000000000ULL;
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// The other signals whose default action ends the process without a word, taken over once the web
// engine has started where nobody has claimed them by then (the engine suspends its threads with
// one, GLib and the sound server ignore SIGPIPE). The termination signals (TERM, INT, HUP, QUIT)
// quit cleanly instead (the shell); the real-time signals are added by range.
constexpr int kOtherFatalSignals[] = {SIGTRAP, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM, SIGSTKFLT, SIGXCPU,
                                      SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
constexpr int kMaxFrames = 64;

// Appends into a fixed buffer; what does not fit is cut.
class Buf {
 public:
  Buf(char* data, std::size_t cap, std::size_t len = 0) : data_(data), cap_(cap), len_(len) {}
  void put(std::string_view s) {
    const std::size_t n = std::min(s.size(), cap_ - len_);
    std::memcpy(data_ + len_, s.data(), n);
    len_ += n;
  }
  void put_u64(std::uint64_t v) {
    char tmp[24];
    int i = 0;
    do tmp[i++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (i > 0) put(std::string_view(&tmp[--i], 1));
  }
  void put_hex(std::uintptr_t v) {
    char tmp[2 * sizeof v];
    int i = 0;
    do tmp[i++] = "0123456789abcdef"[v & 0xf];
    while ((v >>= 4) != 0);
    put("0x");
    while (i > 0) put(std::string_view(&tmp[--i], 1));
  }
  std::string_view view() const { return {data_, len_}; }
  std::size_t size() const { return len_; }

 private:
  char* data_;
  std::size_t cap_;
  std::size_t len_;
};

// Everything of the report before the frames, each of which then starts on a line of its own: a
// report whose backtrace was cut short still ends without a line break.
void write_head(Buf& b, std::uint64_t intervals, std::string_view thread, std::string_view location,
                std::string_view message) {
  b.put("=== voxlane PANIC ===\nTime: SystemTime { intervals: ");
  b.put_u64(intervals);
  b.put(" }\nThread: ");
  b.put(thread);
  b.put("\nInfo: panicked at ");
  b.put(location);
  b.put(":\n");
  b.put(message);
  b.put("\nBacktrace:");
}

// "0xaddr (module+0xoff)", the offset from the module's load address (what addr2line takes). The
// module is found without the dynamic loader's lock, which a thread frozen inside dlopen holds.
void put_code_address(Buf& b, void* addr, const char* program, bool with_module) {
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  b.put_hex(a);
  if (!with_module) return;
  dl_find_object found{};
  if (_dl_find_object(addr, &found) != 0 || found.dlfo_link_map == nullptr) return;
  const link_map* module = found.dlfo_link_map;
  const char* name = module->l_name && module->l_name[0] != '\0' ? module->l_name : program;
  b.put(" (");
  b.put(name && name[0] != '\0' ? name : "?");
  b.put("+");
  b.put_hex(a - module->l_addr);
  b.put(")");
}

// How the crash path reaches standard error, chosen by install(): it never waits there longer than
// what is left of its time (a terminal paused with Ctrl+S, a pager or logger that stopped reading).
enum class ErrorOutput : int {
  kNone,    // no standard error
  kFile,    // a regular file: a write waits for no reader
  kSocket,  // a socket (a journal's stream): sent without waiting, waited for with poll
  kOwn,     // a pipe, FIFO or terminal: a description of our own, opened non-blocking, that the
            // crash path puts in place of standard error (the shared one is left as it is)
  kPolled,  // the same without /proc: written a pipe's atomic size at a time, each waited for with poll
};

struct State {
  void (*remove_private_files)() noexcept = nullptr;
  char folder[4096] = {};
  char file[4200] = {};
  // The report's file until its head is whole: the folder, kTempPrefix and a random suffix.
  char temp[4200] = {};
  std::size_t temp_len = 0;  // the part before the suffix
  char program[4096] = {};   // this executable's path, for the addresses in it
  // The restore program's command line: the texts, and argv pointing into them.
  char restore_text[4096] = {};
  char* restore_argv[16] = {};
  ErrorOutput error_output = ErrorOutput::kNone;
  int own_error_fd = -1;  // kOwn's description
  struct sigaction previous[sizeof kSignals / sizeof kSignals[0]] = {};
  // The web engine's handlers found on top of ours once it has started, called first for a fault.
  struct sigaction engine[sizeof kSignals / sizeof kSignals[0]] = {};
  std::terminate_handler previous_terminate = nullptr;
  bool installed = false;
};

constexpr std::string_view kTempPrefix = "/.crash.log.";
constexpr std::size_t kTempSuffix = 12;

// The crash path's own waits: for the starts other threads have under way (a recording's file, a
// mute), for the restore program (which is itself ended after kRestoreLimitSeconds, unmuted or
// not), and for standard error, all its writes together. The watchdog's limit leaves room for them
// and a little more; once it fires, its own writes have a short time of their own, and a second
// alarm ends the process if what it does blocks as well.
constexpr std::chrono::milliseconds kStartsWait{500};
constexpr std::chrono::milliseconds kRestoreWait{2000};
constexpr std::chrono::milliseconds kErrorOutputTime{1000};
constexpr std::chrono::milliseconds kWatchdogErrorOutputTime{250};
constexpr unsigned kWatchdogSeconds = static_cast<unsigned>(kWatchdogLimit.count());
constexpr unsigned kWatchdogGraceSeconds = 1;
constexpr unsigned kRestoreLimitSeconds = 10;
static_assert(kStartsWait + kRestoreWait + kErrorOutputTime + std::chrono::seconds(1) <= kWatchdogLimit,
              "the watchdog must not cut the crash path's own waits short");

// The crash path's steps, in the order of the table below.
enum Step : int {
  kNotReporting = 0,
  kCloseGate,
  kOwnErrorOutput,
  kRemoveFiles,
  kRestoreOutput,
  kDescribe,
  kWriteHead,
  kReadStackTop,
  kTakeFrames,
  kNameFrames,
  kWriteFrames,
  kReportToErrorOutput,
  kRemoveFilesAgain,
  kDone,
};

State g_state;
std::atomic<bool> g_reporting{false};
// This thread's place on the crash path (kNotReporting on every thread but the failing one).
thread_local volatile sig_atomic_t t_step = kNotReporting;
thread_local bool t_in_engine_handler = false;
thread_local bool t_previous_called = false;

// The report in progress. Only the reporting thread writes them; the handler reached again by a
// fault in the middle of a step, and the watchdog, read them, so every count is volatile.
char g_location[1024];
volatile std::size_t g_location_len = 0;
char g_message[4096];
volatile std::size_t g_message_len = 0;
char g_thread[64];
volatile std::size_t g_thread_len = 0;
void* g_pc = nullptr;            // the failing code's address (0 too: a call through a null pointer)
volatile bool g_has_pc = false;  // g_pc holds one: the location then, not g_location
std::uint64_t g_intervals = 0;   // when the crash path began
char g_head[8 * 1024];
volatile std::size_t g_head_len = 0;
char g_named_head[8 * 1024];
void* g_frames[kMaxFrames];
volatile int g_frame_count = 0;
void* g_first_frame = nullptr;  // the failing code's address, where the frames of interest start
void* g_sp = nullptr;           // the failing code's stack pointer
void* g_stack_top = nullptr;    // what it points to: the return address, if a call led to code in no module
volatile int g_frames_named = 0;
char g_backtrace[48 * 1024];
volatile std::size_t g_backtrace_len = 0;
volatile int g_log_fd = -1;
std::atomic<bool> g_restore_started{false};  // by the crash path or the watchdog, once
// Each step: begun (by the path or the watchdog), finished, how often the path ran it, and
// whether a fault cut it short (bit 1 << step).
volatile sig_atomic_t g_begun[kDone] = {};
volatile sig_atomic_t g_finished[kDone] = {};
volatile sig_atomic_t g_runs[kDone] = {};
volatile sig_atomic_t g_faulted_steps = 0;
// Until when (CLOCK_MONOTONIC, ns) a write to standard error may still wait; 0: not begun.
volatile std::int64_t g_error_output_until = 0;

bool step_faulted(int step) { return (g_faulted_steps & (1 << step)) != 0; }

alignas(16) char g_alt_stack[256 * 1024];  // the main thread's (threads::SignalStack gives the others theirs)

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// True when all of `s` was written (a full disk, a closed pipe: false).
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until standard error takes more, while its time lasts.
bool wait_for_error_output(int fd) {
  for (;;) {
    const std::int64_t left_ms = (g_error_output_until - monotonic_ns()) / 1'000'000;
    if (left_ms <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left_ms));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }
}

// Writes `s` to standard error without waiting past its time (kErrorOutputTime from the first
// write, the watchdog's own once it fires); what does not get through by then is dropped.
void write_error_output(std::string_view s) {
  const ErrorOutput kind = g_state.error_output;
  if (kind == ErrorOutput::kNone) return;
  if (g_error_output_until == 0) g_error_output_until = monotonic_ns() + kErrorOutputTime.count() * 1'000'000;
  const int fd = kind == ErrorOutput::kOwn ? g_state.own_error_fd : STDERR_FILENO;
  while (!s.empty()) {
    ssize_t n;
    if (kind == ErrorOutput::kSocket) {
      n = ::send(fd, s.data(), s.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (kind == ErrorOutput::kPolled) {
      if (!wait_for_error_output(fd)) return;
      n = ::write(fd, s.data(), std::min<std::size_t>(s.size(), PIPE_BUF));
    } else {
      n = ::write(fd, s.data(), s.size());
    }
    if (n > 0) {
      s.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && kind != ErrorOutput::kFile) {
      if (!wait_for_error_output(fd)) return;
    } else {
      return;
    }
  }
}

// Creates the folder and its parents (0700); failures are ignored.
void make_folders(const char* path) {
  char tmp[sizeof g_state.folder];
  const std::size_t n = std::strlen(path);
  if (n == 0 || n >= sizeof tmp) return;
  std::memcpy(tmp, path, n + 1);
  for (std::size_t i = 1; i <= n; ++i)
    if (tmp[i] == '/' || tmp[i] == '\0') {
      const char c = tmp[i];
      tmp[i] = '\0';
      ::mkdir(tmp, 0700);
      tmp[i] = c;
    }
}

// Ends the process at once: the system call itself, since a sanitizer's _exit runs its own checks
// first, which may allocate. Not declared noreturn: the address sanitizer prepares every call of a
// noreturn function with a step that allocates.
void end_process(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

void remove_private_files() {
  if (g_state.remove_private_files) g_state.remove_private_files();
}

void close_gate() { crash_gate::begin_crash(kStartsWait); }
void close_gate_now() { crash_gate::begin_crash(std::chrono::milliseconds(0)); }

// Standard error becomes the crash path's own non-blocking description, so that nothing that
// writes there from now on waits for a reader: the restore program, the handlers called after the
// path, other threads' log lines. SIGPIPE stays with this thread (a closed pipe is only an error).
void own_error_output() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  if (g_state.error_output == ErrorOutput::kOwn && g_state.own_error_fd >= 0)
    ::dup2(g_state.own_error_fd, STDERR_FILENO);
}

// Starts the restore program (once, whoever asks first); its process id, or -1. A child made
// without the fork handlers (which take the allocator's locks) that sets up its own standard
// streams (nothing it writes waits for a reader: standard error when that never waits, else
// nowhere), closes every other descriptor and executes.
pid_t start_restore_child() {
  if (g_state.restore_argv[0] == nullptr || g_restore_started.exchange(true)) return -1;
  const pid_t child = ::_Fork();
  if (child == 0) {
    t_step = kDone;  // a fault in the child ends it, and reports nothing
    const int null = ::open("/dev/null", O_RDWR);
    int error = null;
    if (g_state.error_output == ErrorOutput::kFile) error = STDERR_FILENO;
    if (g_state.error_output == ErrorOutput::kOwn) error = g_state.own_error_fd;
    for (const auto& [fd, to] : {std::pair{STDIN_FILENO, null}, {STDOUT_FILENO, error}, {STDERR_FILENO, error}}) {
      if (to < 0) ::close(fd);
      else if (to != fd) ::dup2(to, fd);
    }
    // The instance lock and every other descriptor stay with the parent.
    if (::close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::alarm(kRestoreLimitSeconds);  // kept across execve: a restore that hangs ends too
    ::execve(g_state.restore_argv[0], g_state.restore_argv, environ);
    end_process(127);
  }
  return child;
}

void start_restore() { (void)start_restore_child(); }

// Starts the restore program and waits a short while for it.
void restore_output() {
  const pid_t child = start_restore_child();
  if (child < 0) return;
  for (auto waited = std::chrono::milliseconds(0); waited < kRestoreWait; waited += std::chrono::milliseconds(10)) {
    const pid_t r = ::waitpid(child, nullptr, WNOHANG);
    if (r == child || (r < 0 && errno != EINTR)) return;
    const struct timespec step { 0, 10'000'000 };
    ::nanosleep(&step, nullptr);
  }
}

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void*) {
  const int n = g_frame_count;
  if (n >= kMaxFrames) return _URC_END_OF_STACK;
  g_frames[n] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  g_frame_count = n + 1;
  return _URC_NO_REASON;
}

void take_frames() { _Unwind_Backtrace(take_frame, nullptr); }

bool in_a_module(void* addr) {
  dl_find_object found{};
  return _dl_find_object(addr, &found) == 0;
}

void read_stack_top() {
  if (g_has_pc && g_sp != nullptr && !in_a_module(g_pc)) g_stack_top = *static_cast<void* const volatile*>(g_sp);
}

// The frames the report shows: from the failing code on. When the unwinder could not step past
// code in no module (it faulted before it got there, or stopped at a program counter of 0), the
// failing code's address and the word on top of its stack (`guessed`: the second is that word)
// instead of the handler's own frames; when it ended without reaching it otherwise, all.
int frames_to_show(void** shown, bool& guessed) {
  const int n = g_frame_count;
  int first = 0;
  while (first < n && g_frames[first] != g_first_frame) ++first;
  int count = 0;
  if (first < n) {
    for (int i = first; i < n; ++i) shown[count++] = g_frames[i];
  } else if (step_faulted(kTakeFrames) && g_has_pc) {
    shown[count++] = g_pc;
  } else {
    for (int i = 0; i < n; ++i) shown[count++] = g_frames[i];
    return count;
  }
  guessed = count == 1 && g_has_pc && shown[0] == g_pc && g_stack_top != nullptr;
  if (guessed) shown[count++] = g_stack_top;
  return count;
}

// Formats the frames not formatted yet, each with its module or, after a fault while naming one,
// without.
void format_frames(bool with_modules) {
  void* shown[kMaxFrames + 2];
  bool guessed = false;
  const int n = frames_to_show(shown, guessed);
  for (int i = g_frames_named; i < n; i = g_frames_named) {
    Buf bt(g_backtrace, sizeof g_backtrace, g_backtrace_len);
    bt.put("\n  ");
    bt.put_u64(static_cast<std::uint64_t>(i));
    bt.put(": ");
    put_code_address(bt, shown[i], g_state.program, with_modules);
    if (guessed && i == 1) bt.put(" (on top of the stack: the caller, if a call led there)");
    g_backtrace_len = bt.size();
    g_frames_named = g_frames_named + 1;
  }
}

void name_frames() { format_frames(true); }

// The frames not named yet without their modules, the note of a backtrace cut short, and all of it
// appended to crash.log.
void write_frames() {
  format_frames(false);
  if (step_faulted(kReadStackTop) || step_faulted(kTakeFrames) || step_faulted(kNameFrames)) {
    Buf bt(g_backtrace, sizeof g_backtrace, g_backtrace_len);
    bt.put("\n  (the backtrace stops here: a fault inside the crash handler cut it short)");
    g_backtrace_len = bt.size();
  }
  if (const int fd = g_log_fd; fd >= 0) {
    g_log_fd = -1;
    (void)write_all(fd, std::string_view(g_backtrace, g_backtrace_len));
    ::close(fd);
  }
}

void report_to_error_output() {
  write_error_output(std::string_view(g_head, g_head_len));
  write_error_output(std::string_view(g_backtrace, g_backtrace_len));
  write_error_output("\n");
}

// The watchdog's form: the head, as far as the path got.
void head_to_error_output() {
  if (g_head_len == 0) return;
  write_error_output(std::string_view(g_head, g_head_len));
  write_error_output("\n");
}

// The head first with the failing code's bare address, then again with its module: a fault while
// naming the module leaves the first.
void describe() {
  const std::string_view thread(g_thread, g_thread_len);
  const std::string_view message(g_message, g_message_len);
  char location[1024];
  for (const bool with_module : {false, true}) {
    Buf loc(location, sizeof location);
    if (g_has_pc) put_code_address(loc, g_pc, g_state.program, with_module);
    else loc.put(std::string_view(g_location, g_location_len));
    Buf head(with_module ? g_named_head : g_head, sizeof g_head);
    write_head(head, g_intervals, thread, loc.view(), message);
    if (with_module) std::memcpy(g_head, g_named_head, head.size());
    g_head_len = head.size();
  }
}

// A name for the report's file that nothing else holds: the folder's ".crash.log." and a random
// suffix, created afresh (O_EXCL, no link followed, no FIFO waited for), another suffix when one
// is taken, whatever it is.
int create_report_file() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  char* const suffix = g_state.temp + g_state.temp_len;
  for (int attempt = 0; attempt < 32; ++attempt) {
    unsigned char bytes[kTempSuffix] = {};
    if (::syscall(SYS_getrandom, bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<long>(sizeof bytes)) {
      std::uint64_t mix = static_cast<std::uint64_t>(monotonic_ns()) ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^
                          (static_cast<std::uint64_t>(attempt) * 0x9e3779b97f4a7c15ULL);
      for (unsigned char& b : bytes) {
        mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
        b = static_cast<unsigned char>(mix >> 56);
      }
    }
    for (std::size_t i = 0; i < kTempSuffix; ++i) suffix[i] = kChars[bytes[i] % (sizeof kChars - 1)];
    suffix[kTempSuffix] = '\0';
    const int fd = ::open(g_state.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The head to a file of its own, renamed over crash.log only once the head is in it whole (a full
// disk leaves the previous report as it was). The file first, complete as far as it goes: what
// comes after may fault.
void write_head_to_file() {
  if (g_state.folder[0] == '\0') return;
  make_folders(g_state.folder);
  const int fd = create_report_file();
  if (fd < 0) return;
  if (write_all(fd, std::string_view(g_head, g_head_len)) && ::rename(g_state.temp, g_state.file) == 0) {
    g_log_fd = fd;
    return;
  }
  ::unlink(g_state.temp);
  ::close(fd);
}

// The crash path, step by step: what each does, whether it must run (what the crash path is for:
// the watchdog does it when the path has not), whether the watchdog repeats it when the path has
// begun it without finishing (blocked or cut short inside it), and whether running it again does
// no harm (the path then runs it once more after a fault inside it). The path walks the table in
// order; the watchdog walks it too, with its own form of each step, which never waits. A fault
// inside a step that is not run again (the unwinder reading the code at a bad address, a module's
// name in damaged memory) reaches the handler again, which goes on with the next step.
struct StepRow {
  Step step;
  void (*run)();
  bool must;
  bool watchdog_repeats;
  bool safe_to_repeat;
  void (*by_watchdog)();  // the watchdog's form of a step that must run
};

// clang-format off
constexpr StepRow kSteps[] = {
  // No new recording or mute from here on; those under way are waited for (kStartsWait).
  {kCloseGate,           close_gate,              true,  true,  true,  close_gate_now},
  // Standard error never waits from here on, for anyone in the process.
  {kOwnErrorOutput,      own_error_output,        true,  true,  true,  own_error_output},
  // The recording in progress.
  {kRemoveFiles,         remove_private_files,    true,  true,  true,  remove_private_files},
  // The restore program unmutes the output device: started once, waited for (kRestoreWait).
  {kRestoreOutput,       restore_output,          true,  true,  true,  start_restore},
  // The report up to "Backtrace:": time, thread, location and signal.
  {kDescribe,            describe,                true,  false, true,  describe},
  // That much to a file of its own, renamed over crash.log when whole. Nothing before this step
  // touches the file system beyond the recordings.
  {kWriteHead,           write_head_to_file,      false, false, false, nullptr},
  // The word on top of the stack, when the failing code is in no module.
  {kReadStackTop,        read_stack_top,          false, false, false, nullptr},
  // The return addresses of the failing thread.
  {kTakeFrames,          take_frames,             false, false, false, nullptr},
  // Each with its module.
  {kNameFrames,          name_frames,             false, false, false, nullptr},
  // The frames (without modules where naming failed) to crash.log.
  {kWriteFrames,         write_frames,            false, false, false, nullptr},
  // The whole report to standard error (the watchdog: the head), never waiting past its time.
  {kReportToErrorOutput, report_to_error_output,  true,  false, false, head_to_error_output},
  // A recording whose file a thread created after all.
  {kRemoveFilesAgain,    remove_private_files,    true,  true,  true,  remove_private_files},
};
// clang-format on

constexpr bool table_is_sound() {
  int expected = kNotReporting + 1;
  for (const StepRow& row : kSteps) {
    if (row.step != expected++) return false;                       // in the order of Step
    if (row.must != (row.by_watchdog != nullptr)) return false;     // the watchdog has a form of each must step
    if (row.watchdog_repeats && !row.safe_to_repeat) return false;  // and repeats only what is safe to repeat
  }
  return expected == kDone;
}
static_assert(table_is_sound());

const StepRow& row_of(int step) { return kSteps[step - 1]; }

// Runs the crash path's steps from `from` on.
void run_steps(int from) {
  for (int step = from; step < kDone; ++step) {
    t_step = step;
    g_begun[step] = 1;
    g_runs[step] = g_runs[step] + 1;
    row_of(step).run();
    g_finished[step] = 1;
  }
  t_step = kDone;
  // What follows (an earlier handler, a sanitizer's own report) gets the watchdog's time afresh.
  ::alarm(kWatchdogSeconds);
}

// The must steps a blocked crash path did not finish, in the table's order and in their watchdog
// form (the recordings removed before anything is written), then a line that says so, and the end.
// Should these block too (a stalled folder), the second alarm ends the process.
volatile sig_atomic_t g_watchdog_fired = 0;

void on_watchdog(int) {
  if (g_watchdog_fired) end_process(101);
  g_watchdog_fired = 1;
  ::alarm(kWatchdogGraceSeconds);
  g_error_output_until = monotonic_ns() + kWatchdogErrorOutputTime.count() * 1'000'000;
  for (const StepRow& row : kSteps) {
    if (!row.must || g_finished[row.step]) continue;
    if (g_begun[row.step] && !row.watchdog_repeats) continue;
    g_begun[row.step] = 1;
    row.by_watchdog();
    g_finished[row.step] = 1;
  }
  write_error_output("voxlane: the crash handler did not finish in time\n");
  end_process(101);
}

// From here on the process ends within `seconds` whatever blocks the crash path (a lock that the
// failing thread or a frozen one holds, a stalled folder).
void arm_watchdog(unsigned seconds) {
  struct sigaction sa {};
  sa.sa_handler = on_watchdog;
  sa.sa_flags = SA_NODEFER;  // its second alarm reaches it inside the first
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(seconds);
}

// The crash path: runs once per process; async-signal-safe throughout. The watchdog comes before
// anything that could wait for another thread. The location is `pc`, the failing code's address,
// when there is one (`has_pc`; `sp` its stack pointer); the backtrace starts at `first_frame`.
void report(std::string_view location, std::string_view message, bool has_pc, void* pc, void* sp, void* first_frame) {
  if (g_reporting.exchange(true)) {
    // Another thread is reporting and will end the process.
    for (;;) ::pause();
  }
  t_step = kCloseGate;  // from here a fault on this thread goes on with the crash path
  arm_watchdog(kWatchdogSeconds);
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  g_intervals = intervals_since_1601(now);
  Buf loc(g_location, sizeof g_location);
  loc.put(location);
  g_location_len = loc.size();
  Buf msg(g_message, sizeof g_message);
  msg.put(message);
  g_message_len = msg.size();
  // Read here, on the failing thread: the watchdog may describe the crash from another.
  char name[32] = {};
  Buf thread(g_thread, sizeof g_thread);
  thread.put(threads::current_name(name, sizeof name));
  g_thread_len = thread.size();
  g_pc = pc;
  g_has_pc = has_pc;
  g_sp = sp;
  g_first_frame = first_frame;
  run_steps(kCloseGate);
}

void put_signal_name(Buf& b, int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    b.put("SIGRTMIN+");
    b.put_u64(static_cast<std::uint64_t>(sig - SIGRTMIN));
    return;
  }
  b.put("SIG");
  if (const char* abbrev = ::sigabbrev_np(sig)) b.put(abbrev);
  else b.put_u64(static_cast<std::uint64_t>(sig));  // the C library's own, below SIGRTMIN
}

// A signal that reaches a thread already on the crash path: a fault of the path's own (or an abort
// inside it) cuts the step short and the path goes on with the next (a step that must run and is
// safe to repeat gets a second go first); a signal sent by another process is dropped, the path
// ends the process anyway.
void on_signal_during_report(const siginfo_t* info) {
  if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) return;
  const int step = t_step;
  g_faulted_steps = g_faulted_steps | (1 << step);
  const StepRow& row = row_of(step);
  run_steps(row.must && row.safe_to_repeat && g_runs[step] < 2 ? step : step + 1);
  end_process(101);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int step = t_step;
  if (step != kNotReporting && step != kDone) return on_signal_during_report(info);
  if (step == kNotReporting) {
    bool has_pc = false;
    void* pc = nullptr;
    void* sp = nullptr;
#if defined(__x86_64__)
    if (context) {
      has_pc = true;
      const auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
      pc = reinterpret_cast<void*>(regs[REG_RIP]);
      sp = reinterpret_cast<void*>(regs[REG_RSP]);
    }
#endif
    char message[96];
    Buf msg(message, sizeof message);
    msg.put("fatal signal ");
    msg.put_u64(static_cast<std::uint64_t>(sig));
    msg.put(" (");
    put_signal_name(msg, sig);
    msg.put(")");
    // A bad memory access made by the code (not a signal sent): the address it touched.
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr && info->si_code > 0) {
      msg.put(" at address ");
      msg.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    report("<unknown>", msg.view(), has_pc, pc, sp, pc);
  }
  // The handler that was there before, once: one that faults or aborts ends here.
  if (!t_previous_called) {
    t_previous_called = true;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      if (kSignals[i] != sig) continue;
      const struct sigaction& prev = g_state.previous[i];
      if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
      } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
        prev.sa_handler(sig);
      }
    }
  }
  end_process(101);
}

bool is_handler(const struct sigaction& a) {
  if (a.sa_flags & SA_SIGINFO) return a.sa_sigaction != nullptr;
  return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN && a.sa_handler != nullptr;
}

// On top of the web engine's handler, which the engine installed without the alternate stack: a
// fault is the engine's first (it uses faults of its own code for itself, and hands the others on
// to on_signal, which it found installed); a signal sent by a process or the engine's handler
// reached again goes to the crash path at once.
void on_signal_over_engine(int sig, siginfo_t* info, void* context) {
  const bool fault = info != nullptr && info->si_code > 0;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] != sig) continue;
    const struct sigaction& engine = g_state.engine[i];
    if (!fault || t_in_engine_handler || t_step != kNotReporting || !is_handler(engine)) break;
    t_in_engine_handler = true;
    if (engine.sa_flags & SA_SIGINFO) engine.sa_sigaction(sig, info, context);
    else engine.sa_handler(sig);
    t_in_engine_handler = false;
    return;
  }
  on_signal(sig, info, context);
}

// While the crash path runs, the signals another process sends wait (they would cut it short); a
// fault of its own, an abort of an earlier handler and the watchdog still come through.
sigset_t handler_mask() {
  sigset_t mask;
  sigfillset(&mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGALRM, SIGSYS}) sigdelset(&mask, sig);
  return mask;
}

// Our handlers run on the alternate stack, and are not blocked while they run: a fault inside the
// crash path reaches it again instead of the kernel ending the process at once.
constexpr int kHandlerFlags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;

bool is_ours(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) && (a.sa_sigaction == on_signal || a.sa_sigaction == on_signal_over_engine);
}

// The C library keeps the signals between 31 and SIGRTMIN for itself and refuses handlers for them
// (32 cancels a thread, 33 runs setuid on every thread), but sets up its own only when first used:
// until then one sent by another process ends the program. 33's comes with the first thread start
// (in the program, long before this; it ignores a 33 another process sends), 32's with the first
// cancellation: what is still unclaimed here gets ours, through the kernel, with the return
// trampoline the library gave our other handlers; a later use by the library puts its own back.
void take_library_signals_if_unclaimed() {
#if defined(__x86_64__)
  struct KernelAction {
    void (*handler)(int, siginfo_t*, void*);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  };
  constexpr unsigned long kRestorerFlag = 0x04000000;  // SA_RESTORER
  KernelAction segv{};
  if (::syscall(SYS_rt_sigaction, SIGSEGV, nullptr, &segv, sizeof segv.mask) != 0 ||
      !(segv.flags & kRestorerFlag))
    return;
  const sigset_t mask = handler_mask();
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    KernelAction current{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0 || current.handler != nullptr)
      continue;
    KernelAction ours{};
    ours.handler = on_signal;
    ours.flags = static_cast<unsigned long>(kHandlerFlags) | kRestorerFlag;
    ours.restorer = segv.restorer;
    std::memcpy(&ours.mask, &mask, sizeof ours.mask);
    ::syscall(SYS_rt_sigaction, sig, &ours, nullptr, sizeof ours.mask);
  }
#endif
}

void on_terminate() {
  if (t_step == kNotReporting) {
    // No heap: the exception in flight is looked at by rethrowing it, not copied.
    char message[4096];
    Buf msg(message, sizeof message);
    if (abi::__cxa_current_exception_type() == nullptr) {
      msg.put("std::terminate called without an active exception");
    } else {
      try {
        throw;
      } catch (const std::exception& ex) {
        msg.put("uncaught exception: ");
        msg.put(ex.what());
      } catch (...) {
        msg.put("uncaught exception of an unknown type");
      }
    }
    report("<unknown>", msg.view(), false, nullptr, nullptr, __builtin_return_address(0));
  }
  // The earlier handler prints its own short message and aborts; the abort then ends here.
  if (g_state.previous_terminate) g_state.previous_terminate();
  end_process(101);
}

// Standard error as the crash path will reach it (see ErrorOutput).
void prepare_error_output() {
  if (g_state.own_error_fd >= 0) ::close(g_state.own_error_fd);
  g_state.own_error_fd = -1;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) {
    g_state.error_output = ErrorOutput::kNone;
  } else if (S_ISREG(st.st_mode)) {
    g_state.error_output = ErrorOutput::kFile;
  } else if (S_ISSOCK(st.st_mode)) {
    g_state.error_output = ErrorOutput::kSocket;
  } else {
    g_state.own_error_fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    g_state.error_output = g_state.own_error_fd >= 0 ? ErrorOutput::kOwn : ErrorOutput::kPolled;
  }
}

}  // namespace

std::uint64_t intervals_since_1601(const std::timespec& realtime) {
  return kEpochDelta1601 + static_cast<std::uint64_t>(realtime.tv_sec) * 10'000'000ULL +
         static_cast<std::uint64_t>(realtime.tv_nsec) / 100;
}

std::string format_report(std::uint64_t intervals, std::string_view thread, std::string_view location,
                          std::string_view message, std::string_view backtrace) {
  std::string out(256 + thread.size() + location.size() + message.size() + backtrace.size(), '\0');
  Buf b(out.data(), out.size());
  write_head(b, intervals, thread, location, message);
  if (!backtrace.empty()) {
    b.put("\n");
    b.put(backtrace);
  }
  out.resize(b.size());
  return out;
}

bool is_restore_output_run(const std::vector<std::string>& args) {
  return args.size() == 2 && args[1] == kRestoreOutputArgument;
}

void install(Options options) {
  g_state.remove_private_files = options.remove_private_files;
  const std::string folder = options.folder.string();
  const std::string file = (options.folder / "crash.log").string();
  // Each path checked against its own buffer: a folder that leaves no room for the others' names
  // means no file, the report then going only to standard error.
  if (!folder.empty() && folder.size() < sizeof g_state.folder && file.size() < sizeof g_state.file &&
      folder.size() + kTempPrefix.size() + kTempSuffix < sizeof g_state.temp) {
    std::memcpy(g_state.folder, folder.c_str(), folder.size() + 1);
    std::memcpy(g_state.file, file.c_str(), file.size() + 1);
    std::memcpy(g_state.temp, folder.data(), folder.size());
    std::memcpy(g_state.temp + folder.size(), kTempPrefix.data(), kTempPrefix.size());
    g_state.temp_len = folder.size() + kTempPrefix.size();
  } else {
    g_state.folder[0] = '\0';
  }
  prepare_error_output();
  // The restore program's argv, laid out in fixed storage; a command that does not fit is none.
  std::fill(std::begin(g_state.restore_argv), std::end(g_state.restore_argv), nullptr);
  std::size_t used = 0;
  const auto& command = options.restore_output_command;
  if (command.size() < std::size(g_state.restore_argv)) {
    for (std::size_t i = 0; i < command.size(); ++i) {
      if (used + command[i].size() + 1 > sizeof g_state.restore_text) {
        g_state.restore_argv[0] = nullptr;
        break;
      }
      std::memcpy(g_state.restore_text + used, command[i].c_str(), command[i].size() + 1);
      g_state.restore_argv[i] = g_state.restore_text + used;
      used += command[i].size() + 1;
    }
  }
  const ssize_t n = ::readlink("/proc/self/exe", g_state.program, sizeof g_state.program - 1);
  g_state.program[n > 0 ? n : 0] = '\0';
  // The unwinder and the module lookup are bound on first use (which may allocate or take the
  // loader's lock): do that now, not in the handler.
  _Unwind_Backtrace([](_Unwind_Context*, void*) { return _URC_END_OF_STACK; }, nullptr);
  dl_find_object found{};
  (void)_dl_find_object(reinterpret_cast<void*>(&install), &found);

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = kHandlerFlags;
  sa.sa_mask = handler_mask();
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction prev {};
    ::sigaction(kSignals[i], &sa, &prev);
    // A second install keeps the first one's predecessors.
    if (!g_state.installed) g_state.previous[i] = prev;
  }
  std::terminate_handler prev = std::set_terminate(on_terminate);
  if (!g_state.installed) g_state.previous_terminate = prev;
  g_state.installed = true;
}

void install_after_web_engine() {
  if (!g_state.installed) return;
  struct sigaction sa {};
  sa.sa_flags = kHandlerFlags;
  sa.sa_mask = handler_mask();
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0 || is_ours(current)) continue;
    g_state.engine[i] = current;
    sa.sa_sigaction = on_signal_over_engine;
    ::sigaction(kSignals[i], &sa, nullptr);
  }
  sa.sa_sigaction = on_signal;
  const auto take_if_unclaimed = [&sa](int sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL)
      ::sigaction(sig, &sa, nullptr);
  };
  for (int sig : kOtherFatalSignals) take_if_unclaimed(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take_if_unclaimed(sig);
  take_library_signals_if_unclaimed();
}

// Not inlined: the frame it returns to is where the backtrace starts.
[[gnu::noinline]] void fatal(std::string_view message, std::source_location where) {
  char location[1024];
  Buf loc(location, sizeof location);
  loc.put(where.file_name());
  loc.put(":");
  loc.put_u64(where.line());
  loc.put(":");
  loc.put_u64(where.column());
  if (t_step == kNotReporting) report(loc.view(), message, false, nullptr, nullptr, __builtin_return_address(0));
  end_process(101);
  __builtin_unreachable();
}

}  // namespace voxlane::core::crash
