// Figures of the desktop shell: the time from process start to the first painted page, and the
// resident memory with four windows open (the shell's own process and with its page processes).
// Runs itself in a child process for each measurement; without a display it re-runs inside
// scripts/test-env.
#include <dirent.h>
#include <glib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/assets.h"
#include "shell/gtk_shell.h"

namespace voxlane::app::generated {
extern const AssetTable bench_pages;
}

using namespace voxlane;

namespace {

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Resident set of a process, and its proportional share (shared pages split among their users,
// so that a sum over processes counts each page once).
long memory_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + (std::string_view(field) == "Pss:" ? "/smaps_rollup" : "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// Every process below `root` (the page and network processes of the web engine).
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> procs;  // pid, parent
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat;
      std::getline(in, stat);
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      procs.emplace_back(pid, ppid);
    }
    closedir(d);
  }
  std::vector<pid_t> out;
  std::set<pid_t> parents{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : procs)
      if (parents.contains(ppid) && !parents.contains(pid)) {
        parents.insert(pid);
        out.push_back(pid);
        grew = true;
      }
  }
  return out;
}

// The measured process: opens the pill page, reports its first paint, then opens the other three
// windows and reports the memory once all four have painted.
int child(double t0) {
  static const app::FrontendAssets pages(app::generated::bench_pages);
  std::atomic<int> painted{0};
  shell::ShellConfig c;
  c.app_name = "voxlane";
  c.version = "0.7.11";
  c.identifier = "com.tarnwell.voxlane.bench";
  c.serve = [](std::string_view path) -> std::optional<shell::ServedPage> {
    auto s = app::serve_asset(pages, path);
    if (!s) return std::nullopt;
    return shell::ServedPage{s->content_type, s->body};
  };
  c.allows = [](std::string_view, std::string_view) { return true; };
  c.commands["painted"] = {[&](const nlohmann::json&, const shell::CallContext&) -> shell::CommandResult {
    ++painted;
    return nlohmann::json(nullptr);
  }};
  auto made = shell::GtkShell::create(std::move(c));
  if (!made) {
    std::fprintf(stderr, "bench_shell: %s\n", made.error().c_str());
    return 1;
  }
  auto& sh = **made;
  auto pump_until = [&](int n) {
    const double deadline = now_ms() + 30000;
    while (painted < n && now_ms() < deadline) g_main_context_iteration(nullptr, TRUE);
    return painted >= n;
  };
  struct W {
    const char* label;
    double w, h;
  } wins[] = {{"pill", 52, 22}, {"dashboard", 820, 608}, {"login", 380, 480}, {"setup", 480, 560}};
  auto open = [&](const W& w) {
    shell::WindowDef d;
    d.label = w.label;
    d.page = "index.html";
    d.size = {w.w, w.h};
    d.position = shell::Point{20, 20};
    if (std::string_view(w.label) == "pill") {
      d.transparent = true;
      d.focused = false;
      d.decorated = false;
      d.resizable = false;
      d.always_on_top = true;
    }
    return sh.create_window(d).has_value();
  };
  if (!open(wins[0]) || !pump_until(1)) return 1;
  std::printf("painted %.1f\n", now_ms() - t0);
  for (int i = 1; i < 4; ++i)
    if (!open(wins[i])) return 1;
  if (!pump_until(4)) return 1;
  const pid_t self = getpid();
  const long own = memory_kb(self, "VmRSS:");
  long pss = memory_kb(self, "Pss:");
  const auto helpers = descendants(self);
  for (pid_t p : helpers) pss += memory_kb(p, "Pss:");
  std::printf("rss %ld %ld %zu\n", own, pss, helpers.size());
  std::fflush(stdout);
  sh.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--child") return child(std::atof(argv[2]));
  if (!std::getenv("DISPLAY")) {
    // Measure inside the project's private desktop.
    const std::string env = std::string(VOXLANE_SOURCE_DIR) + "/scripts/test-env";
    execl(env.c_str(), env.c_str(), argv[0], nullptr);
    std::perror("bench_shell: cannot start scripts/test-env");
    return 1;
  }
  constexpr int kRuns = 5;
  std::vector<double> paint;
  std::vector<long> own, total;
  std::size_t helpers = 0;
  for (int run = 0; run < kRuns; ++run) {
    int out[2];
    if (pipe(out) != 0) return 1;
    const double t0 = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      char t[32];
      std::snprintf(t, sizeof t, "%.3f", t0);
      execl("/proc/self/exe", argv[0], "--child", t, nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      double ms;
      long a, b;
      std::size_t n;
      if (std::sscanf(line, "painted %lf", &ms) == 1) paint.push_back(ms);
      if (std::sscanf(line, "rss %ld %ld %zu", &a, &b, &n) == 3) own.push_back(a), total.push_back(b), helpers = n;
    }
    fclose(f);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  if (paint.empty() || own.empty()) {
    std::fprintf(stderr, "bench_shell: no figures (the child failed)\n");
    return 1;
  }
  std::sort(paint.begin(), paint.end());
  std::sort(own.begin(), own.end());
  std::sort(total.begin(), total.end());
  std::printf("shell start to first painted page: median %.0f ms (min %.0f, max %.0f, %zu runs)\n",
              paint[paint.size() / 2], paint.front(), paint.back(), paint.size());
  std::printf(
      "resident memory with 4 windows: shell process %.1f MiB resident; shell and its %zu web-engine processes "
      "%.1f MiB proportional (median)\n",
      own[own.size() / 2] / 1024.0, helpers, total[total.size() / 2] / 1024.0);
  return 0;
}
