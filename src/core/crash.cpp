#include "core/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

namespace voxlane::core::crash {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01 (UTC).
constexpr std::uint64_t kEpochDelta1601 = 116444736000000000ULL;
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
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

// "symbol+0xoff (module)" or "0xaddr (module+0xoff)".
void put_code_address(Buf& b, void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0) return b.put_hex(reinterpret_cast<std::uintptr_t>(addr));
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  if (info.dli_sname && info.dli_saddr) {
    b.put(info.dli_sname);
    b.put("+");
    b.put_hex(a - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
    b.put(" (");
    b.put(info.dli_fname ? info.dli_fname : "?");
    b.put(")");
  } else {
    b.put_hex(a);
    b.put(" (");
    b.put(info.dli_fname ? info.dli_fname : "?");
    b.put("+");
    b.put_hex(a - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    b.put(")");
  }
}

struct State {
  std::function<void()> restore_output;
  std::function<void()> remove_private_files;
  char folder[4096] = {};
  char file[4200] = {};
  char temp[4200] = {};
  char main_name[16] = {};
  struct sigaction previous[sizeof kSignals / sizeof kSignals[0]] = {};
  std::terminate_handler previous_terminate = nullptr;
  bool installed = false;
};

State g_state;
std::atomic<bool> g_reporting{false};
thread_local bool t_in_handler = false;
thread_local bool t_unnamed = false;
thread_local char t_name[64] = {};  // the whole name given to name_current_thread
char g_report[64 * 1024];
char g_backtrace[48 * 1024];
char g_location[1024];
char g_message[4096];
alignas(16) char g_alt_stack[64 * 1024];

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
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

// Restores the output, formats the report and writes it out. Runs once per process.
void report(std::string_view location, std::string_view message, int skip_frames) {
  if (g_reporting.exchange(true)) {
    // Another thread is reporting and will end the process.
    for (;;) ::pause();
  }
  if (g_state.restore_output) {
    try {
      g_state.restore_output();
    } catch (...) {
    }
  }
  if (g_state.remove_private_files) {
    try {
      g_state.remove_private_files();
    } catch (...) {
    }
  }
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  Buf bt(g_backtrace, sizeof g_backtrace);
  for (int i = skip_frames, k = 0; i < n; ++i, ++k) {
    if (k > 0) bt.put("\n");
    bt.put("  ");
    bt.put_u64(static_cast<std::uint64_t>(k));
    bt.put(": ");
    put_code_address(bt, frames[i]);
  }
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char name[32] = {};
  Buf out(g_report, sizeof g_report);
  write_report(out, intervals_since_1601(now), thread_name(name, sizeof name), location, message, bt.view());

  write_all(STDERR_FILENO, out.view());
  write_all(STDERR_FILENO, "\n");
  if (g_state.folder[0] != '\0') {
    make_folders(g_state.folder);
    const int fd = ::open(g_state.temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, out.view());
      ::close(fd);
      if (::rename(g_state.temp, g_state.file) != 0) ::unlink(g_state.temp);
    }
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
  }
  return "signal";
}

void on_signal(int sig, siginfo_t* info, void* context) {
  if (!t_in_handler) {
    t_in_handler = true;
    Buf loc(g_location, sizeof g_location - 1);
    void* pc = nullptr;
#if defined(__x86_64__)
    if (context) pc = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
    if (pc) put_code_address(loc, pc);
    else loc.put("<unknown>");
    Buf msg(g_message, sizeof g_message - 1);
    msg.put("fatal signal ");
    msg.put_u64(static_cast<std::uint64_t>(sig));
    msg.put(" (");
    msg.put(signal_name(sig));
    msg.put(")");
    report(loc.view(), msg.view(), 2);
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
  ::_exit(101);
}

void on_terminate() {
  if (!t_in_handler) {
    t_in_handler = true;
    std::string message = "std::terminate called without an active exception";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = std::string("uncaught exception: ") + ex.what();
      } catch (...) {
        message = "uncaught exception of an unknown type";
      }
    }
    report("<unknown>", message, 2);
  }
  // The earlier handler prints its own short message and aborts; the abort then ends here.
  if (g_state.previous_terminate) g_state.previous_terminate();
  ::_exit(101);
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

void install(Options options) {
  g_state.restore_output = std::move(options.restore_output);
  g_state.remove_private_files = std::move(options.remove_private_files);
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
  sigemptyset(&sa.sa_mask);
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

void fatal(std::string_view message, std::source_location where) {
  t_in_handler = true;
  std::string location =
      std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
  report(location, message, 2);
  ::_exit(101);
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
