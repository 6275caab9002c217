// The real adapters behind the page commands' ports, once against the test desktop: the headless
// PulseAudio server with its virtual microphone and the X server of scripts/test-env.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/command_ports.h"

namespace voxlane::app {
namespace {

using namespace std::chrono_literals;

TEST(CommandPorts, TheVirtualMicrophoneIsListedCheckedProbedAndRecordedAsAWav) {
  BackendAudioDevices audio(audio::default_capture_backend());
  const auto devices = audio.list_input_devices();
  EXPECT_NE(std::find(devices.begin(), devices.end(), "Virtual_Microphone"), devices.end());

  SystemDesktop desktop;
  ::unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");
  EXPECT_EQ(desktop.check_microphone_status(), (core::MicCheck{"ok", std::nullopt}));
  ::setenv("VOXLANE_FORCE_NO_PERMISSIONS", "1", 1);
  EXPECT_EQ(desktop.check_microphone_status(), (core::MicCheck{"not_granted", std::nullopt}));
  ::unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");
  EXPECT_TRUE(desktop.request_microphone_access().has_value());

  auto level = std::make_shared<audio::Guarded<float>>();
  auto samples = std::make_shared<audio::Guarded<std::vector<float>>>();
  auto rate = std::make_shared<audio::Guarded<std::uint32_t>>();
  auto stream = audio.open_mic_capture_stream("Virtual_Microphone", level, samples, rate);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  // The test desktop feeds silence into the microphone: samples arrive.
  std::size_t got = 0;
  for (int i = 0; i < 500 && got < 4800; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lk(samples->mu);
    got = samples->value.size();
  }
  stream->reset();
  ASSERT_GE(got, 4800u);
  std::uint32_t hz = 0;
  {
    std::lock_guard lk(rate->mu);
    hz = rate->value;
  }
  EXPECT_GT(hz, 0u);
  std::lock_guard lk(samples->mu);
  auto wav = audio.encode_wav(samples->value, hz);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->size(), 44 + samples->value.size() * 2);
}

TEST(CommandPorts, KeyCaptureModeStartsAndStopsOnTheRealKeyMonitor) {
  SystemDesktop desktop;
  auto keys = desktop.start_key_capture();
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_TRUE(desktop.key_capture_active());
  desktop.stop_key_capture();
  EXPECT_FALSE(desktop.key_capture_active());
  EXPECT_EQ(keys->recv_for(5s), std::nullopt);
  EXPECT_TRUE(keys->closed());
  // No key monitor runs in this process: the hot reload is refused, not pretended.
  EXPECT_FALSE(desktop.update_activation_key("right-alt").has_value());
}

}  // namespace
}  // namespace voxlane::app
