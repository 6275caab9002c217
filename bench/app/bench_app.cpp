// Figures of the whole program in the test desktop, against the loopback test server answering a
// fixed text at once: start-up to the first page, release-to-paste and its parts, CPU idle and
// while recording (with the busiest threads), and memory after 1 and after many dictations.
// Run inside scripts/test-env (scripts/bench does); the argument "first-dictation" takes only
// the first dictation's figure. Environment: VOXLANE_BENCH_RUNS (start-ups and
// timed dictations, default 9), VOXLANE_BENCH_IDLE_SECS (idle sample, default 20),
// VOXLANE_BENCH_DICTATIONS (for the memory figure, default 100).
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
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

[[noreturn]] void die(const std::string& why, const Program* app = nullptr) {
  std::fprintf(stderr, "bench_app: %s\n", why.c_str());
  if (app && app->pid() > 0) std::fprintf(stderr, "%s\n", app->proc().err().c_str());
  std::exit(1);
}

const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));

// CPU of the program (all its threads) and of its web processes over `secs`, in % of one core,
// while `during` runs (or the program idles); prints the threads that used any.
void cpu_figure(const char* what, Program& app, double secs, const std::function<void()>& during = {}) {
  const auto before = thread_ticks(app.pid());
  const std::uint64_t p0 = cpu_ticks(app.proc_dir() / "stat");
  std::uint64_t w0 = 0;
  const auto web = children_of(app.pid());
  for (pid_t c : web) w0 += cpu_ticks(fs::path("/proc") / std::to_string(c) / "stat");
  const double t0 = mono_ms();
  if (during) during();
  else std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const double elapsed = (mono_ms() - t0) / 1000.0;
  const std::uint64_t p1 = cpu_ticks(app.proc_dir() / "stat");
  std::uint64_t w1 = 0;
  for (pid_t c : web) w1 += cpu_ticks(fs::path("/proc") / std::to_string(c) / "stat");
  std::printf("CPU %s over %.0f s: voxlane %.2f %% of one core, its web processes %.2f %%\n", what, elapsed,
              100.0 * static_cast<double>(p1 - p0) / kTick / elapsed,
              100.0 * static_cast<double>(w1 - w0) / kTick / elapsed);
  std::string busy;
  for (const auto& t : thread_ticks(app.pid())) {
    auto was = std::find_if(before.begin(), before.end(), [&](const ThreadTicks& b) { return b.name == t.name; });
    const std::uint64_t used = t.ticks - (was == before.end() ? 0 : was->ticks);
    if (used > 0) busy += " " + t.name + "=" + std::to_string(static_cast<int>(used * 1000 / kTick)) + "ms";
  }
  std::printf("  threads that ran:%s\n", busy.empty() ? " none" : busy.c_str());
}

void startup_figures(int runs) {
  for (bool signed_in : {false, true}) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      Program app({.signed_in = signed_in});
      double ms = 0;
      if (!app.start(&ms)) die("the program did not start", &app);
      times.push_back(ms);
      app.quit();
    }
    std::printf("start-up to the %s page loaded: median %.0f ms (min %.0f, max %.0f, %d runs)\n",
                signed_in ? "pill's (normal flow)" : "sign-in window's (first run)", median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()), runs);
  }
}

// The first dictation after each start: the one that waits for the voice model if nothing loaded it
// before.
void first_dictation_figures(int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Program app;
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

}  // namespace

// With the argument "first-dictation", only that figure.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is taken
  if (!std::getenv("VOXLANE_TEST_DESKTOP")) die("run inside scripts/test-env");
  const int runs = env_int("VOXLANE_BENCH_RUNS", 9);
  const int idle_secs = env_int("VOXLANE_BENCH_IDLE_SECS", 20);
  const int many = env_int("VOXLANE_BENCH_DICTATIONS", 100);

  if (argc > 1 && std::string(argv[1]) == "first-dictation") {
    first_dictation_figures(runs);
    return 0;
  }
  startup_figures(runs);
  first_dictation_figures(runs);

  Program app;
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
  std::printf(
      "release to paste: median %.0f ms over %d dictations: stop %.0f, encode finish %.0f, request %.0f "
      "(loopback server's fixed answer included), paste pause %.0f, keystroke and field %.0f\n",
      part(&PasteTimes::total), runs, part(&PasteTimes::stop), part(&PasteTimes::flush), part(&PasteTimes::request),
      part(&PasteTimes::pause), part(&PasteTimes::keystroke));
  std::printf("release to paste, voxlane's own share (all but the fixed pause): median %.0f ms\n", median(own));

  // CPU: idle in the tray with the pill shown, then while a recording runs.
  cpu_figure("idle with the pill shown", app, idle_secs);
  if (!app.dictate(&why, [&] {
        cpu_figure("while recording (speech playing)", app, 0, [&] {
          for (int i = 0; i < 3; ++i) (void)app.play_speech();
        });
      }))
    die("dictation while measuring: " + why, &app);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // Memory after many dictations.
  for (int i = static_cast<int>(times.size()) + 3; i <= many; ++i)
    if (!app.dictate(&why)) die("dictation " + std::to_string(i) + ": " + why, &app);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t rss_many = app.rss_kb();
  const auto [pss, web] = app.pss_kb();
  std::printf("resident size: %llu kB after 1 dictation, %llu kB after %d (ratio %.3f)\n",
              static_cast<unsigned long long>(rss_one), static_cast<unsigned long long>(rss_many), many,
              static_cast<double>(rss_many) / static_cast<double>(rss_one));
  std::printf("proportional size: voxlane %llu kB + its web processes %llu kB = %llu kB\n",
              static_cast<unsigned long long>(pss), static_cast<unsigned long long>(web),
              static_cast<unsigned long long>(pss + web));
  app.quit();
  return 0;
}
