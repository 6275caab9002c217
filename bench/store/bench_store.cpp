// Figures for reading the transcript log, which every start prunes: the time must grow linearly
// with the file, also when it holds one long line without a line feed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/paths.h"
#include "store/transcript_log.h"

namespace {

namespace fs = std::filesystem;

// A data folder of its own whose log holds `line_bytes` bytes without a line feed, then one entry.
class LogFolder {
 public:
  explicit LogFolder(std::size_t line_bytes) {
    char tmpl[] = "/tmp/voxlane-bench-store-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    voxlane::paths::set_base_for_tests(base_);
    const fs::path log = voxlane::transcript_log::transcript_file_path();
    fs::create_directories(log.parent_path());
    std::ofstream f(log, std::ios::binary);
    f << std::string(line_bytes, 'x') << "\n"
      << voxlane::TranscriptEntry{1, "en", "m", "t", std::nullopt, std::nullopt}.to_line() << "\n";
  }
  ~LogFolder() {
    voxlane::paths::set_base_for_tests(std::nullopt);
    fs::remove_all(base_);
  }

 private:
  fs::path base_;
};

void BM_ReadLogWithOneLongLine(benchmark::State& state) {
  LogFolder folder(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(voxlane::transcript_log::read());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadLogWithOneLongLine)->RangeMultiplier(4)->Range(1 << 20, 64 << 20)->Complexity(benchmark::oN);

}  // namespace
