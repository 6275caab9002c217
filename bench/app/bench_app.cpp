// Figures of the whole program in the test desktop, against the loopback test server answering a
// fixed text at once: start-up to the first page and where its time goes, release-to-paste and its
// parts (and of the first dictation after a start), CPU idle and while recording, and memory after 1
// and after many dictations. CPU and memory are the whole program's, voxlane and its web processes,
// with the split below them. Run inside scripts/test-env (scripts/bench does); the argument
// "first-dictation" takes only the first dictation's figure. Environment: VOXLANE_BENCH_RUNS (start-ups and
// timed dictations, default 9), VOXLANE_BENCH_IDLE_SECS (idle sample, default 20),
// VOXLANE_BENCH_DICTATIONS (for the memory figure, default 100), VOXLANE_BENCH_BASELINE (another
// voxlane executable, measured first in the same run; the figures are then compared as ratios).
#include <unistd.h>

#include "program_driver.h"

using namespace voxlane::testing;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

[[noreturn]] void die(const std::string& why, const Program* app = nullptr) {
  std::fprintf(stderr, "bench_app: %s\n", why.c_str());
  if (app && app->pid() > 0) std::fprintf(stderr, "%s\n", app->proc().err().c_str());
  std::exit(1);
}

const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));

std::uint64_t web_ticks(const std::vector<pid_t>& web) {
  std::uint64_t sum = 0;
  for (pid_t c : web) sum += cpu_ticks(fs::path("/proc") / std::to_string(c) / "stat");
  return sum;
}

struct Split {
  double own = 0, web = 0;
  double total() const { return own + web; }
};

// Start-up phases, medians in ms from the start: the program's first log line, the shell built,
// the first page asked for by the web process, the page loaded. -1: the program does not log it.
struct Startup {
  double first_line = -1, shell = -1, requested = -1, loaded = -1;
};

struct Figures {
  Startup signin, pill;
  double paste = 0, paste_own = 0;
  Split idle, recording;  // % of one core
  Split pss;              // kB
  double rss_ratio = 0;
};

// CPU of the program (all its threads) and of its web processes while `during` runs (or the
// program idles for `secs`), in % of one core; prints the threads that used any.
Split cpu_figure(const char* what, Program& app, double secs, const std::function<void()>& during = {}) {
  const auto before = thread_ticks(app.pid());
  const auto web = children_of(app.pid());
  const std::uint64_t p0 = cpu_ticks(app.proc_dir() / "stat"), w0 = web_ticks(web);
  const double t0 = mono_ms();
  if (during) during();
  else std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const double elapsed = (mono_ms() - t0) / 1000.0;
  const std::uint64_t p1 = cpu_ticks(app.proc_dir() / "stat"), w1 = web_ticks(web);
  const Split s{100.0 * static_cast<double>(p1 - p0) / kTick / elapsed,
                100.0 * static_cast<double>(w1 - w0) / kTick / elapsed};
  std::printf("CPU %s over %.0f s: %.2f %% of one core\n", what, elapsed, s.total());
  std::printf("  voxlane %.2f %%, its %zu web processes %.2f %%\n", s.own, web.size(), s.web);
  std::string busy;
  for (const auto& t : thread_ticks(app.pid())) {
    auto was = std::find_if(before.begin(), before.end(), [&](const ThreadTicks& b) { return b.name == t.name; });
    const std::uint64_t used = t.ticks - (was == before.end() ? 0 : was->ticks);
    if (used > 0) busy += " " + t.name + "=" + std::to_string(static_cast<int>(used * 1000 / kTick)) + "ms";
  }
  std::printf("  voxlane threads that ran:%s\n", busy.empty() ? " none" : busy.c_str());
  return s;
}

// ms from `start_wall` to the first log line holding `marker`, -1 without one.
double logged_after(const std::string& err, const std::string& marker, double start_wall) {
  std::istringstream in(marker.empty() ? err : nth_line_with(err, marker, 1));
  for (std::string line; std::getline(in, line);)
    if (const auto at = log_stamp_ms(line)) return *at - start_wall;
  return -1;
}

Startup startup_figures(const std::string& exe, bool signed_in, int runs) {
  std::vector<double> first, shell, requested, loaded;
  const std::string label = signed_in ? "pill" : "login";
  for (int i = 0; i < runs; ++i) {
    Program app({.signed_in = signed_in, .exe = exe, .env = {}});
    double ms = 0, wall = 0;
    if (!app.start(&ms, &wall)) die("the program did not start", &app);
    const std::string err = app.proc().err();
    loaded.push_back(ms);
    for (auto [list, marker] : {std::pair{&first, std::string()}, std::pair{&shell, std::string("] Shell ready")},
                                std::pair{&requested, "] Window " + label + " page requested"}})
      if (const double t = logged_after(err, marker, wall); t >= 0) list->push_back(t);
    app.quit();
  }
  Startup s{median(first), median(shell), median(requested), median(loaded)};
  std::printf("start-up to the %s page loaded: median %.0f ms (min %.0f, max %.0f, %d runs)\n",
              signed_in ? "pill's (normal flow)" : "sign-in window's (first run)", s.loaded,
              *std::min_element(loaded.begin(), loaded.end()), *std::max_element(loaded.begin(), loaded.end()), runs);
  auto at = [](double v) { return v < 0 ? std::string("-") : std::to_string(static_cast<int>(v + 0.5)); };
  std::printf(
      "  medians from the start, ms: first log line %s, shell ready %s, page asked for by the web process %s, "
      "page loaded %s\n",
      at(s.first_line).c_str(), at(s.shell).c_str(), at(s.requested).c_str(), at(s.loaded).c_str());
  return s;
}

// The first dictation after each start: the one that waits for the voice model if nothing loaded it
// before.
void first_dictation_figures(const std::string& exe, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Program app({.exe = exe, .env = {}});
    std::string why;
    if (!app.make_speech()) die("no speech for the microphone (flite, pactl)");
    if (!app.start()) die("the program did not start", &app);
    if (!app.open_target()) die("no paste target");
    auto t = app.dictate(&why);
    if (!t) die("first dictation: " + why, &app);
    times.push_back(t->total);
    app.quit();
  }
  std::printf("release to paste of the first dictation after the start: median %.0f ms (min %.0f, max %.0f, %d runs)\n",
              median(times), *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()), runs);
}

Figures measure(const std::string& exe, int runs, int idle_secs, int many) {
  std::printf("== %s\n", exe.c_str());
  Figures f;
  f.signin = startup_figures(exe, false, runs);
  f.pill = startup_figures(exe, true, runs);

  Program app({.exe = exe, .env = {}});
  if (!app.make_speech()) die("no speech for the microphone (flite, pactl)");
  if (!app.start()) die("the program did not start", &app);
  if (!app.open_target()) die("no paste target");
  std::string why;
  if (!app.dictate(&why)) die("first dictation: " + why, &app);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t rss_one = app.rss_kb();

  // Release-to-paste.
  std::vector<PasteTimes> times;
  for (int i = 0; i < runs; ++i) {
    auto t = app.dictate(&why);
    if (!t) die("dictation: " + why, &app);
    times.push_back(*t);
  }
  auto part = [&](double PasteTimes::*field) {
    std::vector<double> v;
    for (const auto& t : times) v.push_back(t.*field);
    return median(v);
  };
  std::vector<double> own;
  for (const auto& t : times) own.push_back(t.total - t.pause);
  f.paste = part(&PasteTimes::total);
  f.paste_own = median(own);
  std::printf(
      "release to paste: median %.0f ms over %d dictations: stop %.0f, encode finish %.0f, request %.0f "
      "(loopback server's fixed answer included), paste pause %.0f, keystroke and field %.0f\n",
      f.paste, runs, part(&PasteTimes::stop), part(&PasteTimes::flush), part(&PasteTimes::request),
      part(&PasteTimes::pause), part(&PasteTimes::keystroke));
  std::printf("release to paste, voxlane's own share (all but the fixed pause): median %.0f ms\n", f.paste_own);

  // CPU: idle in the tray with the pill shown (once the last paste's display has ended), then
  // while a recording runs.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  f.idle = cpu_figure("idle with the pill shown", app, idle_secs);
  if (!app.dictate(&why, [&] {
        f.recording = cpu_figure("while recording (speech playing)", app, 0, [&] {
          for (int i = 0; i < 8; ++i) (void)app.play_speech();
        });
      }))
    die("dictation while measuring: " + why, &app);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // Memory after many dictations.
  for (int i = static_cast<int>(times.size()) + 3; i <= many; ++i)
    if (!app.dictate(&why)) die("dictation " + std::to_string(i) + ": " + why, &app);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t rss_many = app.rss_kb();
  f.rss_ratio = static_cast<double>(rss_many) / static_cast<double>(rss_one);
  const std::size_t procs = children_of(app.pid()).size();
  const auto [own_pss, web_pss] = app.pss_kb();
  f.pss = {static_cast<double>(own_pss), static_cast<double>(web_pss)};
  std::printf("resident size of voxlane: %llu kB after 1 dictation, %llu kB after %d (ratio %.3f)\n",
              static_cast<unsigned long long>(rss_one), static_cast<unsigned long long>(rss_many), many, f.rss_ratio);
  std::printf("proportional size: %.0f kB\n  voxlane %.0f kB, its %zu web processes %.0f kB\n", f.pss.total(),
              f.pss.own, procs, f.pss.web);
  app.quit();
  return f;
}

void compare(const Figures& was, const Figures& now) {
  std::printf("== compared with the baseline (baseline -> this build, ratio)\n");
  auto row = [](const char* what, double a, double b, const char* unit) {
    if (a < 0 || b < 0) return (void)std::printf("%-58s %9s -> %9s\n", what, "-", "-");
    std::printf("%-58s %9.1f -> %9.1f %s  (%.2f)\n", what, a, b, unit, a > 0 ? b / a : 0.0);
  };
  row("CPU while recording, voxlane + web processes", was.recording.total(), now.recording.total(), "%");
  row("  voxlane", was.recording.own, now.recording.own, "%");
  row("  web processes", was.recording.web, now.recording.web, "%");
  row("CPU idle with the pill shown, voxlane + web processes", was.idle.total(), now.idle.total(), "%");
  row("  voxlane", was.idle.own, now.idle.own, "%");
  row("  web processes", was.idle.web, now.idle.web, "%");
  row("proportional size, voxlane + web processes", was.pss.total() / 1024, now.pss.total() / 1024, "MB");
  row("  voxlane", was.pss.own / 1024, now.pss.own / 1024, "MB");
  row("  web processes", was.pss.web / 1024, now.pss.web / 1024, "MB");
  row("start-up to the sign-in page loaded (median)", was.signin.loaded, now.signin.loaded, "ms");
  row("start-up to the pill's page loaded (median)", was.pill.loaded, now.pill.loaded, "ms");
  row("release to paste (median)", was.paste, now.paste, "ms");
}

}  // namespace

// With the argument "first-dictation", only that figure.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is taken
  if (!std::getenv("VOXLANE_TEST_DESKTOP")) die("run inside scripts/test-env");
  const int runs = env_int("VOXLANE_BENCH_RUNS", 9);
  const int idle_secs = env_int("VOXLANE_BENCH_IDLE_SECS", 20);
  const int many = env_int("VOXLANE_BENCH_DICTATIONS", 100);
  if (argc > 1 && std::string(argv[1]) == "first-dictation") {
    first_dictation_figures(VOXLANE_EXE, runs);
    return 0;
  }
  const char* baseline = std::getenv("VOXLANE_BENCH_BASELINE");
  std::optional<Figures> was;
  if (baseline && *baseline) was = measure(baseline, runs, idle_secs, many);
  const Figures now = measure(VOXLANE_EXE, runs, idle_secs, many);
  if (was) compare(*was, now);
  first_dictation_figures(VOXLANE_EXE, runs);
  return 0;
}
