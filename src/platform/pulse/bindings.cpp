// The process-wide output mute, bound to the default PulseAudio sink. The logic it runs
// (SystemAudioMute) is in platform/ and knows no backend.
#include "platform/audio_control.h"

namespace voxlane::platform {
namespace {
SystemAudioMute& process_mute() {
  static auto* mute = new SystemAudioMute(make_pulse_audio_control());  // lives for the whole process
  return *mute;
}
}  // namespace

void mute_system_audio() { process_mute().mute(); }
void restore_system_audio() { process_mute().restore(); }
void force_restore_system_audio() { process_mute().force_restore(); }

}  // namespace voxlane::platform
