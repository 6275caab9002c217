#include "core/crash.h"

#include <dlfcn.h>
#include <link.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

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
  Buf(char* data, std::size_t cap) : data_(data), cap_(cap) {}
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

 private:
  char* data_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

void write_report(Buf& b, std::uint64_t intervals, std::string_view thread, std::string_view location,
                  std::string_view message, std::string_view backtrace) {
  b.put("=== voxlane PANIC ===\nTime: SystemTime { intervals: ");
  b.put_u64(intervals);
  b.put(" }\nThread: ");
  b.put(thread);
  b.put("\nInfo: panicked at ");
  b.put(location);
  b.put(":\n");
  b.put(message);
  b.put("\nBacktrace:\n");
  b.put(backtrace);
}

// "0xaddr (module+0xoff)", the offset from the module's load address (what addr2line takes). The
// module is found without the dynamic loader's lock, which a thread frozen inside dlopen holds.
void put_code_address(Buf& b, void* addr, const char* program) {
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  b.put_hex(a);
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

struct State {
  void (*remove_private_files)() noexcept = nullptr;
  char folder[4096] = {};
  char file[4200] = {};
  char temp[4200] = {};
  char main_name[16] = {};
  char program[4096] = {};  // this executable's path, for the addresses in it
  // The restore program's command line: the texts, and argv pointing into them.
  char restore_text[4096] = {};
  char* restore_argv[16] = {};
  struct sigaction previous[sizeof kSignals / sizeof kSignals[0]] = {};
  // The web engine's handlers found on top of ours once it has started, called first for a fault.
  struct sigaction engine[sizeof kSignals / sizeof kSignals[0]] = {};
  std::terminate_handler previous_terminate = nullptr;
  bool installed = false;
};

// How long the crash path may take before the watchdog ends the process, and how long it waits for
// the restore program (which is itself ended after kRestoreLimitSeconds).
constexpr unsigned kWatchdogSeconds = 10;
constexpr int kRestoreWaitMs = 2000;
constexpr unsigned kRestoreLimitSeconds = 10;

State g_state;
std::atomic<bool> g_reporting{false};
thread_local bool t_in_handler = false;
thread_local bool t_in_engine_handler = false;
thread_local bool t_unnamed = false;
thread_local char t_name[64] = {};  // the whole name given to name_current_thread
char g_report[64 * 1024];
char g_backtrace[48 * 1024];
alignas(16) char g_alt_stack[256 * 1024];  // the main thread's (threads::SignalStack gives the others theirs)

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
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

std::string_view thread_name(char* buf, std::size_t cap) {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  if (t_unnamed) return "<unnamed>";
  if (t_name[0] != '\0') return t_name;
  if (pthread_getname_np(pthread_self(), buf, cap) != 0 || buf[0] == '\0') return "<unnamed>";
  // A name inherited from the main thread is no name of its own.
  if (std::strcmp(buf, g_state.main_name) == 0) return "<unnamed>";
  return buf;
}

// Ends the process at once: the system call itself, since a sanitizer's _exit runs its own checks
// first, which may allocate. Not declared noreturn: the address sanitizer prepares every call of a
// noreturn function with a step that allocates.
void end_process(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

void on_watchdog(int) {
  write_all(STDERR_FILENO, "voxlane: the crash handler did not finish in time\n");
  end_process(101);
}

// From here on the process ends within `seconds` whatever blocks the crash path (a lock that the
// failing thread or a frozen one holds, a full pipe on standard error).
void arm_watchdog(unsigned seconds) {
  struct sigaction sa {};
  sa.sa_handler = on_watchdog;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(seconds);
}

// Starts the restore program and waits a short while for it. A child made without the fork
// handlers (which take the allocator's locks) that only closes descriptors and executes.
void restore_output() {
  if (g_state.restore_argv[0] == nullptr) return;
  const pid_t child = ::_Fork();
  if (child == 0) {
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
  if (child < 0) return;
  for (int waited = 0; waited < kRestoreWaitMs; waited += 10) {
    const pid_t r = ::waitpid(child, nullptr, WNOHANG);
    if (r == child || (r < 0 && errno != EINTR)) return;
    const struct timespec step { 0, 10'000'000 };
    ::nanosleep(&step, nullptr);
  }
}

// Deletes the private files, formats the report and writes it out, then restores the output.
// Runs once per process; async-signal-safe throughout. The watchdog and the deletion come before
// anything that could wait for another thread. With `pc`, the location is that code address.
void report(std::string_view location, std::string_view message, int skip_frames, void* pc = nullptr) {
  if (g_reporting.exchange(true)) {
    // Another thread is reporting and will end the process.
    for (;;) ::pause();
  }
  arm_watchdog(kWatchdogSeconds);
  if (g_state.remove_private_files) g_state.remove_private_files();
  char pc_location[1024];
  if (pc) {
    Buf loc(pc_location, sizeof pc_location);
    put_code_address(loc, pc, g_state.program);
    location = loc.view();
  }

  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  Buf bt(g_backtrace, sizeof g_backtrace);
  for (int i = skip_frames, k = 0; i < n; ++i, ++k) {
    if (k > 0) bt.put("\n");
    bt.put("  ");
    bt.put_u64(static_cast<std::uint64_t>(k));
    bt.put(": ");
    put_code_address(bt, frames[i], g_state.program);
  }
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char name[32] = {};
  Buf out(g_report, sizeof g_report);
  write_report(out, intervals_since_1601(now), thread_name(name, sizeof name), location, message, bt.view());

  // The file first: standard error may be a pipe that nobody reads.
  if (g_state.folder[0] != '\0') {
    make_folders(g_state.folder);
    const int fd = ::open(g_state.temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, out.view());
      ::close(fd);
      if (::rename(g_state.temp, g_state.file) != 0) ::unlink(g_state.temp);
    }
  }
  write_all(STDERR_FILENO, out.view());
  write_all(STDERR_FILENO, "\n");

  restore_output();
  // What follows (an earlier handler, a sanitizer's own report) gets the watchdog's time afresh.
  ::alarm(kWatchdogSeconds);
}

void put_signal_name(Buf& b, int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    b.put("SIGRTMIN+");
    b.put_u64(static_cast<std::uint64_t>(sig - SIGRTMIN));
    return;
  }
  const char* abbrev = ::sigabbrev_np(sig);
  b.put("SIG");
  b.put(abbrev ? abbrev : "?");
}

void on_signal(int sig, siginfo_t* info, void* context) {
  if (!t_in_handler) {
    t_in_handler = true;
    char message[64];
    void* pc = nullptr;
#if defined(__x86_64__)
    if (context) pc = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
    Buf msg(message, sizeof message);
    msg.put("fatal signal ");
    msg.put_u64(static_cast<std::uint64_t>(sig));
    msg.put(" (");
    put_signal_name(msg, sig);
    msg.put(")");
    report("<unknown>", msg.view(), 2, pc);
  }
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] != sig) continue;
    const struct sigaction& prev = g_state.previous[i];
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
      prev.sa_handler(sig);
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
    if (!fault || t_in_engine_handler || t_in_handler || !is_handler(engine)) break;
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

bool is_ours(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) && (a.sa_sigaction == on_signal || a.sa_sigaction == on_signal_over_engine);
}

void on_terminate() {
  if (!t_in_handler) {
    t_in_handler = true;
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
    report("<unknown>", msg.view(), 2);
  }
  // The earlier handler prints its own short message and aborts; the abort then ends here.
  if (g_state.previous_terminate) g_state.previous_terminate();
  end_process(101);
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
  write_report(b, intervals, thread, location, message, backtrace);
  out.resize(b.view().size());
  return out;
}

bool is_restore_output_run(const std::vector<std::string>& args) {
  return args.size() == 2 && args[1] == kRestoreOutputArgument;
}

void install(Options options) {
  g_state.remove_private_files = options.remove_private_files;
  const std::string folder = options.folder.string();
  const std::string file = (options.folder / "crash.log").string();
  const std::string temp = (options.folder / ".crash.log.tmp").string();
  if (!folder.empty() && temp.size() < sizeof g_state.temp) {
    std::memcpy(g_state.folder, folder.c_str(), folder.size() + 1);
    std::memcpy(g_state.file, file.c_str(), file.size() + 1);
    std::memcpy(g_state.temp, temp.c_str(), temp.size() + 1);
  } else {
    g_state.folder[0] = '\0';
  }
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
  // The main thread's name, which threads without a name of their own inherit.
  pthread_getname_np(pthread_self(), g_state.main_name, sizeof g_state.main_name);
  // The unwinder loads on first use (and allocates): do that now, not in the handler.
  void* warm[2];
  (void)::backtrace(warm, 2);

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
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
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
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
}

void fatal(std::string_view message, std::source_location where) {
  t_in_handler = true;
  char location[1024];
  Buf loc(location, sizeof location);
  loc.put(where.file_name());
  loc.put(":");
  loc.put_u64(where.line());
  loc.put(":");
  loc.put_u64(where.column());
  report(loc.view(), message, 2);
  end_process(101);
  __builtin_unreachable();
}

void name_current_thread(std::string_view name) {
  std::memset(t_name, 0, sizeof t_name);
  std::memcpy(t_name, name.data(), std::min(name.size(), sizeof t_name - 1));
  char kernel[16] = {};  // what the kernel keeps
  std::memcpy(kernel, name.data(), std::min(name.size(), sizeof kernel - 1));
  pthread_setname_np(pthread_self(), kernel);
  t_unnamed = false;
}

void mark_thread_unnamed() {
  t_unnamed = true;
  std::memset(t_name, 0, sizeof t_name);
  // Tools show the process's own name for it, not the name of the thread that started it.
  char kernel[16] = {};
  std::strncpy(kernel, program_invocation_short_name, sizeof kernel - 1);
  pthread_setname_np(pthread_self(), kernel);
}

std::string current_thread_name() {
  char buf[32] = {};
  return std::string(thread_name(buf, sizeof buf));
}

}  // namespace voxlane::core::crash
