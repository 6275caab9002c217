/*
 * Takes a stopped recording through the speech request, the paste and the bookkeeping, on one
 * thread that blocks at each step. Failures, silence and empty answers leave early, each with its
 * own activity entry. A newer recording can make this run stale at any moment, so the generation
 * is checked again after the slow request and whenever an event is emitted or the state goes back
 * to Idle. The audio file is deleted before the request, which works from the bytes in memory.
 */
#include "core/pipeline/processing.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "store/transcript_log.h"

namespace voxlane::core {

namespace {

namespace fs = std::filesystem;
using Kind = SpeechOutcome::Kind;

auto logger() { return log::get("voxlane_lib"); }

// The result is unsigned, so a negative difference would turn into a huge latency; a reversed pair
// counts as 0 instead. Fractions are cut: 1.9 ms gives 1.
std::uint64_t whole_ms(Clock::TimePoint from, Clock::TimePoint to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The error_code overload keeps a failed delete from throwing and ending the run.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// For runs that paste nothing: the inject time, model and diagnostics keep their defaults. An
// encode time of 40 ms and a request of 600 ms give a total of 640.
LatencyInfo empty_latency(std::uint64_t encode_ms, std::uint64_t api_ms) {
  LatencyInfo l;
  l.total_ms = encode_ms + api_ms;
  l.encode_ms = encode_ms;
  l.api_ms = api_ms;
  return l;
}

// Emits only while the run is current: a stale run never reports over a newer recording.
void emit_if_current(const DictationDeps& d, std::uint64_t generation, const std::string& event,
                     const std::string& payload) {
  if (!d.generation->is_current(generation)) return;
  try {
    d.events->emit(event, payload);
  } catch (...) {
    // a failed emit is dropped
  }
}

// A failure of a current run: activity entry, "processing-error", Idle. The pill keeps its size.
void report_failure(const DictationDeps& d, std::uint64_t generation, const std::string& message) {
  d.activity->push("error", message);
  emit_if_current(d, generation, "processing-error", message);
  idle_if_current(d, generation, false);
}

// An empty file gives an empty string, not an error. The stream closes on return, before the
// caller deletes the file.
std::expected<std::string, std::string> read_whole(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::unexpected(std::string("read failed"));
  return ss.str();
}

}  // namespace

// Matches by substring, so a code with other text around it is still recognised. The daily limit
// wins if both names occur, and a code such as "UNKNOWN" falls through to the general key.
std::string refusal_key(const std::string& code) {
  if (code.find("DAILY_LIMIT_REACHED") != std::string::npos) return "error.daily_limit";
  if (code.find("ACCOUNT_SUSPENDED") != std::string::npos) return "error.account_suspended";
  return "error.blocked";
}

void idle_if_current(const DictationDeps& d, std::uint64_t generation, bool compact_pill) {
  const auto moved = move_recording_state(
      *d.state, *d.events,
      [&](AppState s) { return s == AppState::Processing && d.generation->is_current(generation); }, AppState::Idle);
  // Only the call that really moved the state may shrink the pill; otherwise a stale run would
  // compact the pill of a newer recording.
  if (moved && compact_pill) d.windows->show_pill(AppState::Idle);
}

void processing_thread(const DictationDeps& d, ProcessingJob job) {
  auto log = logger();
  const std::uint64_t gen = job.generation;

  // Taken before any early return, so the notice appears even when the recording has no file or no
  // speech.
  if (auto warning = d.recorder->take_vad_warning())
    d.activity->push("error", coded_error("error.vad_unavailable", {*warning}));

  if (!job.recording.ogg_path) {
    const std::string cause =
        job.stop_error.empty() ? std::string("the recorder returned no audio file") : job.stop_error;
    log->error("Recording failed, no audio file: {}", cause);
    report_failure(d, gen, coded_error("error.recording_failed", {cause}));
    return;
  }
  const fs::path path = *job.recording.ogg_path;

  // Silence costs no request: the file goes unread and the latency entry holds the flush time
  // alone, with 0 for the request.
  if (!job.recording.has_speech) {
    log->info("VAD: no speech, skipping STT");
    remove_quietly(path);
    d.activity->push("info", "(empty)", empty_latency(job.flush_ms, 0));
    idle_if_current(d, gen, true);
    return;
  }

  auto bytes = read_whole(path);
  // Deleted before the result is checked, so a failed read leaves no file behind either.
  remove_quietly(path);
  if (!bytes) {
    log->error("Failed to read encoded OGG {}: {}", path.string(), bytes.error());
    report_failure(d, gen, coded_error("error.recording_failed", {bytes.error()}));
    return;
  }

  const auto api_start = d.clock->now();
  log->info("Calling STT API (pre-compressed)...");
  SpeechOutcome outcome = d.speech->transcribe(std::move(*bytes), job.recording.duration_secs);
  if (outcome.kind == Kind::Text) {
    // The text goes into whatever has the focus, a terminal too: no control character from the
    // network is pasted, listed or logged. Nothing but controls left is nothing to paste.
    outcome.text = std::string(trim_unicode_space_end(strip_control_chars(outcome.text)));
    if (outcome.text.empty()) outcome.kind = Kind::Empty;
  }
  if (outcome.kind == Kind::Empty) log->info("Empty transcription");
  if (outcome.kind == Kind::Text) log->info("Transcribed: {}", outcome.text);
  const std::uint64_t api_ms = whole_ms(api_start, d.clock->now());

  // Every case but Text ends the run here, and a stale run returns without an entry, event or
  // window change.
  switch (outcome.kind) {
    case Kind::Empty:
      if (!d.generation->is_current(gen)) return;
      log->info("Done (empty)");
      d.activity->push("info", "(empty)", empty_latency(job.flush_ms, api_ms));
      idle_if_current(d, gen, true);
      return;
    case Kind::SessionExpired: {
      if (!d.generation->is_current(gen)) return;
      const std::string text = coded_error("error.session_expired");
      log->error("Processing error: {}", text);
      log->info("Session expired detected in transcribe, surfacing login");
      d.windows->on_session_expired();
      report_failure(d, gen, text);
      return;
    }
    case Kind::Blocked: {
      if (!d.generation->is_current(gen)) return;
      const std::string text = "blocked:" + outcome.code;
      log->error("Processing error: {}", text);
      log->info("Blocked by server ({}), re-checking session to update UI", text);
      // The posted task may run after this thread has returned, so it captures its own copy of the
      // speech port and nothing of `d`.
      auto speech = d.speech;
      d.executor->post([speech] { speech->refresh_plan(); });
      report_failure(d, gen, "err:" + refusal_key(outcome.code));
      return;
    }
    case Kind::Failed:
      if (!d.generation->is_current(gen)) return;
      log->error("Processing error: {}", outcome.message);
      report_failure(d, gen, outcome.message);
      return;
    case Kind::Text: break;
  }

  // Last check before the paste: the request may have taken long enough for a new press or Escape
  // to make this run stale, and its text must not land in the focused window.
  if (!d.generation->is_current(gen)) {
    log->info("Processing superseded, discarding result");
    d.activity->push("info", "(cancelled)");
    return;
  }
  log->info("Done: {}", outcome.text);
  const auto inject_start = d.clock->now();
  auto pasted = d.injector->inject(outcome.text);
  const std::uint64_t inject_ms = whole_ms(inject_start, d.clock->now());
  if (!pasted) {
    log->error("Inject error: {}", pasted.error());
    const std::string message =
        pasted.error().starts_with("err:") ? pasted.error() : coded_error("error.paste_failed", {pasted.error()});
    report_failure(d, gen, message);
    return;
  }

  // Sum of the measured steps, not wall time from key release to paste: 40 ms flush, 600 ms
  // request and 35 ms paste give 675.
  const std::uint64_t total_ms = inject_ms + job.flush_ms + api_ms;
  const std::string model =
      outcome.diagnostics && outcome.diagnostics->stt_model ? *outcome.diagnostics->stt_model : "unknown";
  log->info("Latency: total={}ms (encode={}ms, api={}ms, inject={}ms) model={}", total_ms, job.flush_ms, api_ms,
            inject_ms, model);
  LatencyInfo latency;
  latency.total_ms = total_ms;
  latency.encode_ms = job.flush_ms;
  latency.api_ms = api_ms;
  latency.inject_ms = inject_ms;
  latency.model = model;
  latency.diagnostics = outcome.diagnostics;
  d.activity->push("info", outcome.text, latency);
  emit_if_current(d, gen, "clipboard-set", truncate_chars(outcome.text, 20));

  TranscriptEntry entry;
  entry.ts = static_cast<std::uint64_t>(d.clock->wall_ms());
  entry.lang = job.language;
  entry.model = model;
  entry.text = outcome.text;
  entry.total_ms = total_ms;
  if (outcome.diagnostics) entry.stt_latency_ms = outcome.diagnostics->stt_latency_ms;
  // Written without another generation check, because the text has already been pasted even if a
  // newer run has begun since.
  transcript_log::append(entry);

  // The state stays Processing during this wait. A press meanwhile supersedes the run, and the
  // call below then changes nothing.
  d.clock->sleep_for(std::chrono::milliseconds(1500));  // the pill shows the copied text meanwhile
  idle_if_current(d, gen, true);
}

}  // namespace voxlane::core
