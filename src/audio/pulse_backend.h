#pragma once
// The capture backend on PulseAudio: input devices are the server's sources other than sink
// monitors, named by their description; streams run on one threaded main loop per backend.
#include <memory>

#include "audio/capture_backend.h"

namespace voxlane::audio {

std::shared_ptr<CaptureBackend> make_pulse_backend();

}  // namespace voxlane::audio
