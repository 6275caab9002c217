// The closing line of scripts/test over runner outputs made by hand: every failed case is named; a
// case that skipped everywhere it was tried is counted as skipped and named, never counted as
// passed; root's second run of the skipped cases gives their verdicts; a runner without a result
// counts as a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace voxlane::testing {
namespace {

// ctest's summary over `total` cases, of which `failed` failed (" (Failed)" unless the entry gives
// its own ending) and `skipped` skipped.
std::string ctest_output(int total, const std::vector<std::string>& skipped, const std::vector<std::string>& failed) {
  const int passed = total - static_cast<int>(failed.size());
  std::string out = std::to_string(100 * passed / total) + "% tests passed, " + std::to_string(failed.size()) +
                    " tests failed out of " + std::to_string(total) + "\n\nTotal Test time (real) =   1.00 sec\n";
  if (!skipped.empty()) out += "\nThe following tests did not run:\n";
  for (std::size_t k = 0; k < skipped.size(); ++k)
    out += "\t" + std::to_string(k + 1) + " - " + skipped[k] + " (Skipped)\n";
  if (!failed.empty()) out += "\nThe following tests FAILED:\n";
  for (std::size_t k = 0; k < failed.size(); ++k)
    out += "\t" + std::to_string(k + 90) + " - " + failed[k] + (failed[k].ends_with(")") ? "\n" : " (Failed)\n");
  return out;
}

// What closing_line prints over the files of `files` (name, content).
std::string closing(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir dir("results");
  for (const auto& [name, text] : files) write_text(dir / name, text);
  return command_output("bash -c " + shell_quoted("source " + shell_quoted(std::string(VOXLANE_SOURCE_DIR) +
                                                                          "/scripts/test.d/results.sh") +
                                                  " && closing_line " + shell_quoted(dir.path().string())));
}

TEST(TestResults, FailedAndSkippedCasesAreCountedApartAndNamed) {
  const std::string fuzz = "fuzz config: passed (12 runs)\nfuzz json: FAILED (libFuzzer: timeout after 10 seconds; see x)\n";
  const std::string pages =
      "start\tsuite\nstart\tshown\npass\tshown\nstart\tnot here\nskip\tnot here\nstart\tbroken\nfail\tbroken\ndone\tsuite\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  } cases[] = {
      {"nothing skipped: the line of old",
       {{"ctest-asan.txt", ctest_output(5, {}, {})}, {"fuzz.txt", "fuzz config: passed (3 runs)\n"}},
       "6 passed, 0 failed\n"},
      {"an ordinary account: the root-only cases and a page skip ran nowhere",
       {{"ctest-asan.txt", ctest_output(10, {"A.NeedsRoot", "B.NeedsRoot"}, {"C.Fails", "D.Hangs (Timeout)"})},
        {"ctest-tsan.txt", ctest_output(4, {"A.NeedsRoot"}, {})},
        {"pages-progress.txt", pages},
        {"fuzz.txt", fuzz}},
       "Failed:\n  build/asan: C.Fails\n  build/asan: D.Hangs\n  pages: broken\n"
       "  fuzz json: FAILED (libFuzzer: timeout after 10 seconds; see x)\n"
       "Skipped, and run nowhere else (not counted as passed):\n"
       "  build/asan: A.NeedsRoot\n  build/asan: B.NeedsRoot\n  build/tsan: A.NeedsRoot\n  pages: not here\n"
       "11 passed, 4 failed, 4 skipped\n"},
      {"root ran the skipped cases again: their verdicts count, one skipped twice is named",
       {{"ctest-asan.txt", ctest_output(10, {"A.NeedsRoot", "B.NeedsRoot", "C.NeedsRoot"}, {})},
        {"ctest-root-asan.txt", ctest_output(3, {"C.NeedsRoot"}, {"B.NeedsRoot"})}},
       "Failed:\n  build/asan as root: B.NeedsRoot\n"
       "Skipped, and run nowhere else (not counted as passed):\n  build/asan: C.NeedsRoot\n"
       "8 passed, 1 failed, 1 skipped\n"},
      {"runners without a result: ctest found nothing, a page test still running at the run's limit",
       {{"ctest-opt.txt", "No tests were found!!!\n"}, {"pages-progress.txt", "start\tdone one\npass\tdone one\nstart\thangs\n"}},
       "Runs without a result (each counted as failed):\n"
       "  build/opt: ctest gave no summary (see test-artifacts/ctest-opt.txt)\n"
       "  pages: still running at the run's limit: hangs\n"
       "1 passed, 2 failed\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(closing(c.files), c.expected) << c.what;
}

}  // namespace
}  // namespace voxlane::testing
