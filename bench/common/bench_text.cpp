// Figures for the text helpers that run on every transcript and file name.
#include <benchmark/benchmark.h>

#include "common/text.h"

static void BM_TruncateChars(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "h\xc3\xa9llo w\xc3\xb6rld ";
  for (auto _ : state) benchmark::DoNotOptimize(voxlane::truncate_chars(text, 20));
}
BENCHMARK(BM_TruncateChars);

static void BM_SanitizeFileComponent(benchmark::State& state) {
  const std::string email = "j\xc3\xb6rg.m\xc3\xbcller+tag@example.com";
  for (auto _ : state) benchmark::DoNotOptimize(voxlane::sanitize_file_component(email));
}
BENCHMARK(BM_SanitizeFileComponent);
