// Many dictations in a row through the real program against the loopback server: every transcript
// reaches the field, and no file descriptor, thread, recording file or memory is left behind.
// VOXLANE_SOAK_DICTATIONS sets how many (scripts/soak runs a long one; CI a short one).
#include <cstdlib>

#include "program_driver.h"

namespace voxlane::testing {
namespace {

int dictations_wanted() {
  const char* v = std::getenv("VOXLANE_SOAK_DICTATIONS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 20;
}

TEST(Soak, DictationsInARowLeakNothingAndPasteEveryTranscript) {
  Program app;
  ASSERT_TRUE(app.make_speech());
  ASSERT_TRUE(app.start()) << app.proc().err();
  ASSERT_TRUE(app.open_target());
  ASSERT_TRUE(app.wait_settled()) << app.proc().err();

  const int runs = dictations_wanted();
  // The first dictation starts what later ones reuse (streams, connections, threads of pools):
  // the figures after it are the baseline.
  std::size_t fds = 0, threads = 0;
  std::uint64_t rss = 0;
  for (int i = 1; i <= runs; ++i) {
    std::string why;
    ASSERT_TRUE(app.dictate(&why)) << "dictation " << i << ": " << why << "\n" << app.proc().err().substr(0, 20000);
    // The program is idle once its dictation pasted: its processing thread is ending.
    ASSERT_TRUE(wait_until([&] { return app.recording_files() == 0; }, 10000)) << "dictation " << i;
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
  std::printf("soak: %d dictations pasted; descriptors %zu -> %zu, threads %zu -> %zu, resident %llu -> %llu kB\n",
              runs, fds, app.open_fds(), threads, app.threads(), static_cast<unsigned long long>(rss),
              static_cast<unsigned long long>(app.rss_kb()));
  EXPECT_TRUE(app.quit());
}

}  // namespace
}  // namespace voxlane::testing
