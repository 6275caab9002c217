/*
 * Changes the recording state and the activity list, each kept behind its own Shared lock. Events
 * go out while no lock is held here, so a listener may read the state on the same thread without
 * blocking itself. Both ways of filling the list, push and reload, put newer entries at the front
 * and keep it within kMaxEntries.
 */
#include "core/state.h"

#include "common/clock.h"
#include "common/log.h"
#include "store/transcript_log.h"

namespace voxlane::core {

std::string_view log_name(AppState s) {
  switch (s) {
    case AppState::Idle: return "Idle";
    case AppState::PushToTalk: return "PushToTalk";
    case AppState::HandsFree: return "HandsFree";
    case AppState::Processing: return "Processing";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "Idle";
}

std::string_view wire_text(AppState s) {
  switch (s) {
    case AppState::Idle: return "idle";
    case AppState::PushToTalk: return "push-to-talk";
    case AppState::HandsFree: return "hands-free";
    case AppState::Processing: return "processing";
  }
  return "idle";
}

void warn_poisoned() { log::get("voxlane_lib")->warn("Recovering from poisoned mutex"); }

void set_recording_state(RecordingState& state, EventSink& events, AppState value) {
  try {
    // The event precedes the store, so a listener reading the state during the emit does not see
    // this value yet; move_recording_state does it the other way round.
    events.emit("state-change", std::string(wire_text(value)));
  } catch (...) {
    // A failed emit is dropped; the value is stored all the same.
  }
  state.set(value);
}

std::optional<AppState> move_recording_state(RecordingState& state, EventSink& events,
                                             const std::function<bool(AppState)>& allowed, AppState to) {
  AppState from;
  {
    // The guard ends with this block, before the emit. `allowed` runs under the lock, so it must
    // not lock the same state: the mutex is not recursive.
    auto g = lock_recover(state);
    from = *g;
    if (!allowed(from)) return std::nullopt;
    *g = to;
  }
  try {
    events.emit("state-change", std::string(wire_text(to)));
  } catch (...) {
    // dropped, as in set_recording_state
  }
  return from;
}

void ActivityLog::push(std::string_view level, std::string_view message, std::optional<LatencyInfo> latency) {
  ActivityEntry entry;
  entry.timestamp = static_cast<std::uint64_t>(now_ms());
  entry.level = std::string(level);
  entry.message = std::string(message);
  entry.latency = std::move(latency);
  auto g = lock_recover(entries_);
  g->push_front(std::move(entry));
  while (g->size() > kMaxEntries) g->pop_back();
}

std::vector<ActivityEntry> ActivityLog::snapshot() {
  auto g = lock_recover(entries_);
  // The copy is made before the guard is released, so the caller can walk it without a lock.
  return {g->begin(), g->end()};
}

void ActivityLog::clear() {
  auto g = lock_recover(entries_);
  g->clear();
}

void ActivityLog::reload_from_transcripts() {
  const auto read = transcript_log::read(transcript_log::cutoff_for_days(7));
  // The log is taken as oldest first. With 250 entries the loop starts at index 150, and pushing
  // each to the front leaves entry 249 first.
  const std::size_t first = read.size() > kMaxEntries ? read.size() - kMaxEntries : 0;
  std::deque<ActivityEntry> fresh;
  for (std::size_t i = first; i < read.size(); ++i) {
    const auto& t = read[i];
    ActivityEntry entry;
    entry.timestamp = t.ts;
    entry.level = "info";
    entry.message = t.text;
    if (t.total_ms) {
      LatencyInfo latency;
      latency.total_ms = *t.total_ms;
      latency.model = t.model;
      latency.diagnostics = SttDiagnostics{t.model, t.stt_latency_ms};
      entry.latency = std::move(latency);
    }
    fresh.push_front(std::move(entry));
  }
  // The list is built aside and moved in under the lock, so a snapshot gets the old list or the
  // new one, not a half-filled one.
  auto g = lock_recover(entries_);
  *g = std::move(fresh);
}

}  // namespace voxlane::core
