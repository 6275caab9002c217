/*
 * Reads and sets the mute state of PulseAudio's default sink, with a new session for each call
 * that ends with it. Reading turns a failure into an empty result, while setting logs it, having
 * no result to carry an error.
 */
#include "common/log.h"
#include "platform/audio_control.h"
#include "platform/pulse/pulse.h"

namespace voxlane::platform {
namespace {

const char* const kTarget = "voxlane_lib::platform::audio_control::pulse";
// The server resolves this name itself, so a request follows a change of the default device.
const char* const kDefaultSink = "@DEFAULT_SINK@";

class PulseAudioControl final : public AudioControl {
 public:
  std::optional<bool> get_mute() override {
    auto session = pulse::Session::connect("voxlane audio control");
    if (!session) return std::nullopt;
    auto mute = (*session)->sink_mute(kDefaultSink);
    if (!mute) return std::nullopt;
    return *mute;
  }

  void set_mute(bool mute) override {
    auto session = pulse::Session::connect("voxlane audio control");
    if (!session) {
      log::get(kTarget)->warn("Could not get the default output device: {}", session.error());
      return;
    }
    // Read only to learn whether a default sink exists; its mute value is ignored. An error and an
    // empty answer get different warning texts.
    auto exists = (*session)->sink_mute(kDefaultSink);
    if (!exists || !*exists) {
      log::get(kTarget)->warn("Could not get the default output device: {}",
                              exists ? std::string("there is no output device") : exists.error());
      return;
    }
    if (auto set = (*session)->set_sink_mute(kDefaultSink, mute); !set) {
      log::get(kTarget)->warn("Set mute failed: {}", set.error());
      return;
    }
    log::get(kTarget)->debug("System audio muted={}", mute);
  }
};

}  // namespace

std::shared_ptr<AudioControl> make_pulse_audio_control() { return std::make_shared<PulseAudioControl>(); }

}  // namespace voxlane::platform
