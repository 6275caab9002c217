#pragma once
// The voxlane executable in its normal flow (signed in, setup done) against the loopback test
// server answering a fixed text, dictating into a GTK field by holding the activation key while
// speech plays into the virtual microphone; and what /proc tells of the process. Shared by the
// soak test and the whole-program benchmark.
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

#include "../line_child.h"
#include "exe_harness.h"
#include "test_server/test_server.h"

namespace voxlane::testing {

inline double mono_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
inline double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- /proc readings of one process ----

// CPU ticks (user + system) of a process or one of its threads from its stat file.
inline std::uint64_t cpu_ticks(const fs::path& stat) {
  const std::string s = slurp(stat);
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

inline std::size_t count_entries(const fs::path& dir, const std::string& prefix = "") {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

// A "Name:  value kB" figure of /proc/<pid>/status or smaps_rollup, in kB.
inline std::uint64_t proc_kb(const fs::path& file, const std::string& name) {
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1));
  return 0;
}

struct ThreadTicks {
  std::string name;
  std::uint64_t ticks = 0;
};
// Every thread of `pid` with its name and CPU ticks.
inline std::vector<ThreadTicks> thread_ticks(pid_t pid) {
  std::vector<ThreadTicks> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = slurp(e.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back({name + "/" + e.path().filename().string(), cpu_ticks(e.path() / "stat")});
  }
  return out;
}

// The processes whose parent is `pid` (the web processes of the program).
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(pid) / "children"));
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// A log line's "[YYYY-MM-DD HH:MM:SS.mmm]" stamp in wall-clock ms (the log writes local time).
inline std::optional<double> log_stamp_ms(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) * 1000.0 + ms;
}

// The whole line holding the n-th (1-based) occurrence of `marker` in `text`.
inline std::string nth_line_with(const std::string& text, const std::string& marker, int n) {
  std::size_t at = std::string::npos, from = 0;
  for (int i = 0; i < n; ++i) {
    at = text.find(marker, from);
    if (at == std::string::npos) return {};
    from = at + 1;
  }
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t b = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(b, text.find('\n', at) - b);
}

// ---- the program ----

struct ProgramOptions {
  bool signed_in = true;        // false: a first run (the sign-in window opens)
  bool keep_dashboard = false;  // true: the dashboard the start opens stays open
  std::string transcript = "hello world";
  std::string exe = VOXLANE_EXE;  // the executable to run
  std::map<std::string, std::string> env;  // added to (or replacing) the program's environment
  // Where its standard error goes, when not straight to the file proc().err() reads: a FIFO that
  // the test reads on into that file.
  fs::path stderr_to;
};

// One dictation's times, in ms: key release to the text in the field, and its parts.
struct PasteTimes {
  double total = 0;      // release (XTest) to the field's change seen by its program
  double stop = 0;       // release to the recorder's stop begun (key event, state, pill)
  double flush = 0;      // the encoder's finish ("stop flush")
  double request = 0;    // the speech request, the loopback server's answer included
  double pause = 100;    // the paste's fixed pause
  double keystroke = 0;  // the rest: clipboard, paste keystroke, the field's program reading it
};

class Program {
 public:
  explicit Program(ProgramOptions opt = {}) : opt_(std::move(opt)), tray_(VOXLANE_SNI_WATCHER) {
    server_.add_token(kToken, {"soak@example.com", "free", true, nlohmann::json::object()});
    server_.set_transcript(opt_.transcript);
    std::ofstream cfg(env_.config_file());
    cfg << "[api]\nserver_url = \"" << server_.url()
        << "\"\n\n[behavior]\nonboarding_completed = " << (opt_.signed_in ? "true" : "false")
        << "\nactivation_key = \"right-alt\"\n";
    cfg.close();
    if (opt_.signed_in) store_session(server_.url());
  }

  // The stored session: the test server's token, as issued by `issuer` (a private plain file).
  void store_session(const std::string& issuer) {
    const std::string token = std::string(kToken) + "\nvxl-issuer-1:" + issuer;
    for (auto [name, text] : {std::pair{".session_token", token.c_str()}, std::pair{".session_email", "soak@example.com"}}) {
      const fs::path p = env_.base / "config/voxlane" / name;
      std::ofstream(p) << text;
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
  }

  // The tray host is there before the program starts.
  bool tray_ready() {
    return wait_until(
        [&] {
          while (auto l = tray_.poll_line())
            if (*l == "ready") return true;
          return false;
        },
        10000);
  }

  // Starts the program; true once its first window's page has loaded (and, signed in, the key
  // monitor runs). `start_ms` is the time from the start to that page (monotonic); `start_wall`
  // the start's wall-clock time in ms, to compare with the log's stamps.
  bool start(double* start_ms = nullptr, double* start_wall = nullptr) {
    if (!tray_ready()) return false;
    const double t0 = mono_ms();
    if (start_wall) *start_wall = wall_ms();
    proc_.emplace(opt_.exe, std::vector<std::string>{}, env_.environment(opt_.env), env_.base / "out",
                  env_.base / "err", opt_.stderr_to);
    const std::string page = opt_.signed_in ? "Window pill page loaded" : "Window login page loaded";
    if (!proc_->wait_logged(page, 1, 60000)) return false;
    if (start_ms) *start_ms = mono_ms() - t0;
    if (!opt_.signed_in) return true;
    if (!proc_->wait_logged("Key monitor active. Press activation key to record.", 1, 60000)) return false;
    // The dashboard opens at every start; the user closes it and the program sits in the tray.
    if (!proc_->wait_logged("Window dashboard page loaded", 1, 60000)) return false;
    if (opt_.keep_dashboard) return true;
    return wait_until(
        [&] {
          if (visible_windows("^voxlane$") <= 1) return true;
          (void)std::system("xdotool search --onlyvisible --name '^voxlane$' windowactivate --sync >/dev/null 2>&1");
          keys_.press(XK_Alt_L);
          keys_.tap(XK_F4);
          keys_.release(XK_Alt_L);
          return wait_until([&] { return visible_windows("^voxlane$") <= 1; }, 1000);
        },
        20000);
  }

  static int visible_windows(const std::string& name) {
    const std::string out = command_output("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }

  // The start-up's deferred work (the update check 5 s after the start) is over: what the program
  // holds from now on is its steady state.
  bool wait_settled() {
    return wait_until(
        [&] {
          const std::string e = proc_->err();
          for (const char* line :
               {"Updater init failed", "Update check failed", "No update available", "Update available"})
            if (e.find(line) != std::string::npos) return true;
          return false;
        },
        30000);
  }

  // The field the dictations paste into, focused.
  bool open_target() {
    target_.emplace(PASTE_TARGET);
    if (!wait_until([&] { return read_target("READY"); }, 30000)) return false;
    return focus_target();
  }

  bool focus_target() {
    return wait_until(
        [] {
          if (command_output("xdotool getactivewindow getwindowname") == "Paste target\n") return true;
          (void)std::system("xdotool search --name '^Paste target$' windowactivate --sync >/dev/null 2>&1");
          return false;
        },
        10000);
  }

  // Speech for the virtual microphone: a short sentence, made once.
  bool make_speech() {
    speech_ = env_.base / "speech.wav";
    if (std::system(("flite -voice slt -t 'hello world' -o '" + speech_.string() + "'").c_str()) != 0) return false;
    return std::system(
               "pactl set-default-source mic && pactl set-sink-mute micfeed 0 && pactl set-source-mute mic 0") == 0;
  }

  bool play_speech() const { return std::system(("paplay -d micfeed '" + speech_.string() + "'").c_str()) == 0; }

  // One hold-to-talk dictation; its times once the transcript reached the field, else nothing
  // (`error` says where it stopped). While the key is held the speech plays once, or `while_held`
  // runs instead.
  std::optional<PasteTimes> dictate(std::string* error = nullptr, const std::function<void()>& while_held = {}) {
    auto fail = [&](const std::string& why) -> std::optional<PasteTimes> {
      if (error) *error = why;
      return std::nullopt;
    };
    const int n = ++dictations_;
    if (command_output("xdotool getactivewindow getwindowname") != "Paste target\n" && !focus_target())
      return fail("the field did not take the focus");
    keys_.press(XK_Alt_R);
    if (!proc_->wait_logged("Recording started (PushToTalk)", n, 10000)) {
      keys_.release(XK_Alt_R);
      return fail("no recording started");
    }
    if (while_held) while_held();
    else if (!play_speech()) return fail("paplay failed");
    const double release_wall = wall_ms();
    const double release = mono_ms();
    keys_.release(XK_Alt_R);
    double pasted = 0;
    const std::size_t want = ++pasted_;
    const bool seen = wait_until_fine(
        [&] {
          if (!read_target("TEXT:")) return false;
          if (occurrences(field_, opt_.transcript) < want) return false;
          pasted = mono_ms();
          return true;
        },
        30000);
    if (!seen)
      return fail("the transcript never reached the field: " + field_ +
                  " (active window: " + command_output("xdotool getactivewindow getwindowname") + ")");
    // The log lines of this dictation.
    if (!proc_->wait_logged("Latency: total=", n, 10000)) return fail("no latency line");
    const std::string err = proc_->err();
    const std::string stopped = nth_line_with(err, "] Stopped: ", n);
    const std::string latency = nth_line_with(err, "] Latency: total=", n);
    PasteTimes t;
    t.total = pasted - release;
    unsigned long flush = 0, total = 0, encode = 0, api = 0, inject = 0;
    const auto fpos = stopped.find("(stop flush: ");
    const auto lpos = latency.find("Latency: total=");
    if (fpos == std::string::npos || std::sscanf(stopped.c_str() + fpos, "(stop flush: %lums)", &flush) != 1 ||
        std::sscanf(latency.c_str() + lpos, "Latency: total=%lums (encode=%lums, api=%lums, inject=%lums)", &total,
                    &encode, &api, &inject) != 4)
      return fail("unreadable log lines: " + stopped + " / " + latency);
    const auto stopped_at = log_stamp_ms(stopped);
    t.flush = static_cast<double>(flush);
    t.request = static_cast<double>(api);
    t.stop = stopped_at ? std::max(0.0, *stopped_at - release_wall - t.flush) : 0;
    t.keystroke = std::max(0.0, t.total - t.stop - t.flush - t.request - t.pause);
    return t;
  }

  // Empties the field (so its text stays short over long runs).
  bool clear_field() {
    Keys k;
    k.press(XK_Control_L);
    k.tap(XK_a);
    k.release(XK_Control_L);
    k.tap(XK_Delete);
    pasted_ = 0;
    return wait_until([&] { return read_target("TEXT:") || field_.empty(); }, 5000) && field_.empty();
  }

  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  const Proc& proc() const { return *proc_; }
  Proc& proc() { return *proc_; }
  const ExeEnv& env() const { return env_; }
  testserver::TestServer& server() { return server_; }
  fs::path proc_dir() const { return fs::path("/proc") / std::to_string(pid()); }

  std::uint64_t rss_kb() const { return proc_kb(proc_dir() / "status", "VmRSS"); }
  std::size_t open_fds() const { return count_entries(proc_dir() / "fd"); }
  std::size_t threads() const { return count_entries(proc_dir() / "task"); }
  // Recording files left in the runtime folder (and the temporary folder) by this process.
  std::size_t recording_files() const {
    const std::string prefix = "voxlane_rec_" + std::to_string(pid()) + "_";
    return count_entries(env_.base / "runtime", prefix) + count_entries("/tmp", prefix);
  }
  // Proportional size of the program and of its web processes, in kB.
  std::pair<std::uint64_t, std::uint64_t> pss_kb() const {
    std::uint64_t web = 0;
    for (pid_t c : children_of(pid())) web += proc_kb(fs::path("/proc") / std::to_string(c) / "smaps_rollup", "Pss");
    return {proc_kb(proc_dir() / "smaps_rollup", "Pss"), web};
  }

  bool quit() {
    if (!proc_) return true;
    ::kill(proc_->pid(), SIGTERM);
    return proc_->wait_exit(15000).has_value();
  }

 private:
  static constexpr const char* kToken = "soak-token-1";

  static std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }
  // Reads the field program's lines; true when one starting with `prefix` came.
  bool read_target(const std::string& prefix) {
    bool got = false;
    while (auto l = target_->poll_line()) {
      if (l->starts_with("TEXT:")) field_ = l->substr(5);
      if (l->starts_with(prefix)) got = true;
    }
    return got;
  }
  // Like wait_until, on a 1 ms step (this one takes times).
  static bool wait_until_fine(const std::function<bool()>& done, int ms) {
    const double until = mono_ms() + ms;
    while (!done()) {
      if (mono_ms() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  ProgramOptions opt_;
  testserver::TestServer server_;
  LineChild tray_;  // the tray host
  ExeEnv env_;
  Keys keys_;
  std::optional<Proc> proc_;
  std::optional<LineChild> target_;
  fs::path speech_;
  std::string field_;
  int dictations_ = 0;
  std::size_t pasted_ = 0;
};

}  // namespace voxlane::testing
