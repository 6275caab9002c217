#pragma once
// One stopped recording to pasted text: voice-activity notice, the speech request, the paste, the
// transcript line and the activity entries. Only the run whose generation is still current may
// paste, emit its outcome or put the state back to Idle.
#include <cstdint>
#include <string>

#include "core/dictation.h"

namespace voxlane::core {

struct ProcessingJob {
  std::string language;       // the setting when the recording was stopped
  RecordingResult recording;  // the run owns its file from here on
  std::string stop_error;     // why the stop gave no recording (the recorder's text), if it failed
  std::uint64_t generation = 0;
  std::uint64_t flush_ms = 0;  // how long the recorder's stop took: the encode time
};

// The body of a processing thread.
void processing_thread(const DictationDeps& deps, ProcessingJob job);

// Idle (and with `compact_pill` the compact pill) only while `generation` is current and the
// state is still Processing, checked and stored under the state's lock.
void idle_if_current(const DictationDeps& deps, std::uint64_t generation, bool compact_pill);

// The locale key of a server refusal code.
std::string refusal_key(const std::string& code);

}  // namespace voxlane::core
