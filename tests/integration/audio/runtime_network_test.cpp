// The voice model's runtime reaches nothing on the network: with every proxy of the environment
// pointing at a listener of the test, loading the real runtime and judging a recording with it
// sends nothing there, even when the environment asks the runtime for its usage reports. A
// process of its own, so that the runtime starts here for the first time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../proxy_trap.h"
#include "audio/ort_runtime.h"
#include "speech.h"
#include "support/temp_dir.h"

using namespace voxlane::audio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RuntimeNetwork, LoadingTheRuntimeAndJudgingARecordingConnectsNowhere) {
  voxlane::testing::ProxyTrap trap;
  ASSERT_TRUE(trap.ok());
  trap.set_proxy_environment();
  ::setenv("ORT_DISABLE_TELEMETRY", "0", 1);  // a user's environment that asks for the reports

  // The listener does see what goes through the configured proxy.
  (void)std::system("curl -s -o /dev/null -m 5 https://example.com/");
  for (int i = 0; i < 100 && trap.received().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_THAT(trap.received(), ::testing::ElementsAre(::testing::StartsWith("CONNECT example.com:443")));

  voxlane::testing::TempDir tmp{"runtime-network"};
  const fs::path wav = tmp.path() / "speech.wav";
  ASSERT_TRUE(voxlane::audio::testing::make_speech_wav(wav, "Send the report to the whole team before noon."));
  std::uint32_t rate = 0;
  const auto speech = voxlane::audio::testing::read_wav(wav, rate);
  ASSERT_EQ(rate, 16000u);

  OrtVadSource src(VOXLANE_BUILD_DIR);
  VadStream stream(src);
  for (std::size_t off = 0; off < speech.size(); off += 160)
    stream.push_samples(std::span<const float>(speech).subspan(off, std::min<std::size_t>(160, speech.size() - off)));
  ASSERT_FALSE(stream.failed()) << "the runtime and the model were not loaded";
  EXPECT_TRUE(stream.speech_detected());
  EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");

  // A usage uploader connects within a few seconds of the runtime's start, then every ~10 s.
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(trap.received().size(), 1u) << ::testing::PrintToString(trap.received());
}
