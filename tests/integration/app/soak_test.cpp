// Many dictations in a row through the real program against the loopback server: every transcript
// reaches the field, the pill comes back to rest (compact, at its stored point) after each, and no
// file descriptor, thread, recording file or memory is left behind. VOXLANE_SOAK_DICTATIONS sets
// how many (scripts/soak runs a long one; CI a short one).
#include <cstdlib>
#include <regex>

#include "program_driver.h"
// X11 last: its macros would break the headers above.
#include "../pill_x.h"

namespace voxlane::testing {
namespace {

int dictations_wanted() {
  const char* v = std::getenv("VOXLANE_SOAK_DICTATIONS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 30;
}

// The compact pill's window at the point the program stored (the bottom-centre of the pill).
std::optional<XState> compact_pill_at_stored_point(const fs::path& config) {
  const std::string text = slurp(config);
  std::smatch x, y;
  static const std::regex px(R"(pill_position_x = (-?[0-9.]+))"), py(R"(pill_position_y = (-?[0-9.]+))");
  if (!std::regex_search(text, x, px) || !std::regex_search(text, y, py)) return std::nullopt;
  return fixed_window_at(std::stod(x[1]) - 26, std::stod(y[1]) - 22, 52, 22);
}

TEST(Soak, DictationsInARowPasteEveryTranscriptLeaveThePillAtRestAndLeakNothing) {
  Program app;
  ASSERT_TRUE(app.make_speech());
  ASSERT_TRUE(app.start()) << app.proc().err();
  ASSERT_TRUE(app.open_target());
  ASSERT_TRUE(app.wait_settled()) << app.proc().err();

  // The pill is the one window of ours left on screen; the pointer is parked far from it, so no
  // hover changes its size.
  ASSERT_EQ(std::system("xdotool mousemove 5 5"), 0);
  const std::string pill_id = command_output("xdotool search --onlyvisible --name '^voxlane$'");
  ASSERT_EQ(std::count(pill_id.begin(), pill_id.end(), '\n'), 1) << pill_id;
  const unsigned long pill = std::stoul(pill_id);
  XReader x;
  ASSERT_TRUE(x.ok());
  x.watch(pill);
  const auto rest = compact_pill_at_stored_point(app.env().config_file());
  ASSERT_TRUE(rest) << slurp(app.env().config_file());
  int pill_misses = 0;

  const int runs = dictations_wanted();
  // The first dictation starts what later ones reuse (streams, connections, threads of pools):
  // the figures after it are the baseline.
  std::size_t fds = 0, threads = 0;
  std::uint64_t rss = 0;
  // The server answers after 0 to 1.5 s and the key is held with some lead before the speech and
  // a tail after it, so the pill's expansions and its return to rest fall at varied moments.
  constexpr int kAnswerDelays[] = {0, 150, 400, 900, 1500};
  for (int i = 1; i <= runs; ++i) {
    testserver::Reply answer = testserver::Reply::text(200, "hello world");
    answer.headers = {{"x-stt-model", app.server().stt_model()}};
    answer.stall = std::chrono::milliseconds(kAnswerDelays[i % 5]);
    answer.times = 1;
    app.server().script("POST", "/transcribe", answer);
    const auto lead = std::chrono::milliseconds(300 + 100 * (i % 3));
    std::string why;
    ASSERT_TRUE(app.dictate(&why, [&] {
      std::this_thread::sleep_for(lead);
      ASSERT_TRUE(app.play_speech());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    })) << "dictation " << i << ": " << why << "\n" << app.proc().err().substr(0, 20000);
    // The program is idle once its dictation pasted: its processing thread is ending.
    ASSERT_TRUE(wait_until([&] { return app.recording_files() == 0; }, 10000)) << "dictation " << i;
    // At rest the pill is compact at its point, with hints that allow no other size, and nothing
    // moves it any more.
    std::optional<XState> seen;
    if (!x.settles_at(pill, *rest, 400, seen, [](const std::function<bool()>& done) { return wait_until(done, 8000); })) {
      ++pill_misses;
      ADD_FAILURE() << "dictation " << i << " (answer after " << kAnswerDelays[i % 5] << " ms): the pill at rest is "
                    << (seen ? ::testing::PrintToString(*seen) : std::string("unreadable")) << ", wanted " << *rest;
    }
    if (i == 1) {
      fds = app.open_fds();
      threads = app.threads();
      rss = app.rss_kb();
    }
    if (i % 50 == 0) {
      ASSERT_TRUE(app.clear_field());
    }
  }
  // A count back at its baseline once the last dictation's threads have ended; a leak of one per
  // dictation would stand `runs - 1` above it.
  EXPECT_TRUE(wait_until([&] { return app.open_fds() <= fds + 2; }, 10000))
      << "open descriptors: " << app.open_fds() << " after " << runs << ", " << fds << " after 1";
  EXPECT_TRUE(wait_until([&] { return app.threads() <= threads + 1; }, 10000))
      << "threads: " << app.threads() << " after " << runs << ", " << threads << " after 1";
  EXPECT_EQ(app.recording_files(), 0u);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine of freed memory grows by design
  EXPECT_LE(app.rss_kb(), rss + rss / 10) << "resident kB after " << runs << " dictations vs after 1";
#endif
  std::printf("soak: pill at rest after %d of %d dictations\n", runs - pill_misses, runs);
  std::printf("soak: %d dictations pasted; descriptors %zu -> %zu, threads %zu -> %zu, resident %llu -> %llu kB\n",
              runs, fds, app.open_fds(), threads, app.threads(), static_cast<unsigned long long>(rss),
              static_cast<unsigned long long>(app.rss_kb()));
  EXPECT_TRUE(app.quit());
}

}  // namespace
}  // namespace voxlane::testing
