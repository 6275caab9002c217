/*
 * Judges a stream of samples window by window until the first speech or the first failure, after
 * which further pushes return at once. Samples short of a window wait in the buffer, while the
 * model state and the context samples pass from one window to the next. The user's warning lives
 * apart from the streams, in one slot for the whole process.
 */
#include "audio/vad.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "common/log.h"

namespace voxlane::audio {
namespace {

const char* kTarget = "voxlane_lib::vad";

struct WarningSlot {
  // Stays true after the text is taken, so a later warning is not stored again.
  std::atomic<bool> stored{false};
  std::mutex mu;
  std::optional<std::string> text;
};

WarningSlot& warning_slot() {
  // Never deleted, so a thread still running while statics are destroyed can use it.
  static WarningSlot* slot = new WarningSlot();
  return *slot;
}

}  // namespace

std::expected<VadResult, std::string> run_vad_model(VadModel& model, std::span<const float> audio,
                                                    std::span<const float> state) {
  if (audio.size() != kVadInput)
    return std::unexpected(fmt::format("VAD input length mismatch: expected {}, got {}", kVadInput, audio.size()));
  if (state.size() != kVadState)
    return std::unexpected(fmt::format("VAD state length mismatch: expected {}, got {}", kVadState, state.size()));
  auto out = model.infer(audio, state);
  if (!out) return std::unexpected(out.error());
  VadResult r;
  r.probability = out->probability.empty() ? 0.0f : out->probability.front();
  // A view of either the model's output or the caller's state; both outlive the copy below.
  const auto& next = out->state.size() == kVadState ? std::span<const float>(out->state) : state;
  std::copy(next.begin(), next.end(), r.state.begin());
  return r;
}

VadStream::VadStream(VadModelSource& source) : source_(source) { buffer_.reserve(1024); }

// With failed_ set, has_speech() reports true and push_samples ignores further input, so the
// buffered samples are of no more use.
void VadStream::fail(const std::string& message) {
  log::get(kTarget)->warn(message);
  failed_ = true;
  buffer_.clear();
}

void VadStream::push_samples(std::span<const float> samples) {
  if (speech_detected_ || failed_) return;
  // Short pushes need neither the runtime nor the lock: 300 buffered plus 200 new are just stored,
  // while 300 plus 212 make a window.
  if (buffer_.size() + samples.size() < kVadWindow) {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    return;
  }
  source_.ensure_runtime();
  std::lock_guard slot(source_.slot_mutex());
  auto model = source_.load_model_locked();
  if (!model) {
    fail(fmt::format("VAD stream unavailable (fail-open): {}", model.error()));
    return;
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  std::array<float, kVadInput> audio;
  // Offset of the first unjudged sample; the buffer is trimmed once after the loop. With 1300
  // samples two windows are judged, 1024 are erased and 276 stay.
  std::size_t judged = 0;
  while (buffer_.size() - judged >= kVadWindow) {
    const float* window = buffer_.data() + judged;
    // The old context must be copied out before it is replaced by samples 448 to 511 of this
    // window. For the first window it is all zeros.
    std::copy(context_.begin(), context_.end(), audio.begin());
    std::copy(window, window + kVadWindow, audio.begin() + kVadContext);
    std::copy(window + kVadWindow - kVadContext, window + kVadWindow, context_.begin());
    auto r = run_vad_model(**model, audio, state_);
    if (!r) {
      fail(fmt::format("VAD stream inference error (fail-open): {}", r.error()));
      return;
    }
    state_ = r->state;
    judged += kVadWindow;
    // Exactly 0.5 does not count as speech.
    if (r->probability > 0.5f) {
      speech_detected_ = true;
      buffer_.clear();
      return;
    }
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(judged));
}

void store_vad_warning(const std::string& text) {
  auto& s = warning_slot();
  // The exchange lets a single caller through, even when several threads fail together.
  if (s.stored.exchange(true)) return;
  std::lock_guard lk(s.mu);
  s.text = text;
}

std::optional<std::string> take_vad_warning() {
  auto& s = warning_slot();
  std::lock_guard lk(s.mu);
  return std::exchange(s.text, std::nullopt);
}

void reset_vad_warning_for_tests() {
  auto& s = warning_slot();
  std::lock_guard lk(s.mu);
  s.text.reset();
  s.stored.store(false);
}

}  // namespace voxlane::audio
