#pragma once
// Streaming voice-activity detection: consecutive 512-sample windows at 16 kHz, each given to
// the voice model with the previous window's last 64 samples as context. The detector fails
// open: when the runtime, the model or an inference fails, the recording counts as speech.
#include <array>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voxlane::audio {

inline constexpr std::size_t kVadWindow = 512;
inline constexpr std::size_t kVadContext = 64;
inline constexpr std::size_t kVadInput = kVadWindow + kVadContext;  // 576
inline constexpr std::size_t kVadState = 256;                       // 2 x 1 x 128

// The two raw outputs of one inference: position 0 (speech probability) and 1 (next state).
struct VadRawOutput {
  std::vector<float> probability;
  std::vector<float> state;
};

// A loaded voice model. The real one is an ONNX Runtime session (ort_runtime.h); tests use fakes.
class VadModel {
 public:
  virtual ~VadModel() = default;
  virtual std::expected<VadRawOutput, std::string> infer(std::span<const float> audio,
                                                         std::span<const float> state) = 0;
};

struct VadResult {
  float probability = 0.0f;
  std::array<float, kVadState> state{};
};

// Checks the input sizes, runs the model and applies the output rules: an empty probability
// output is 0.0, a state output of any size but 256 keeps the input state.
std::expected<VadResult, std::string> run_vad_model(VadModel& model, std::span<const float> audio,
                                                    std::span<const float> state);

// Where detectors find the model: the process's runtime and model slot, or a fake in tests.
class VadModelSource {
 public:
  virtual ~VadModelSource() = default;
  // Starts the runtime once; every call while it is unavailable logs and stores the warning.
  virtual void ensure_runtime() = 0;
  // The model slot's lock; held by the detector for a whole judging pass.
  virtual std::mutex& slot_mutex() = 0;
  // With slot_mutex() held: the model, loaded on first use, or the load error text.
  virtual std::expected<VadModel*, std::string> load_model_locked() = 0;
  // Loads runtime and model ahead of the first recording (off the capture path).
  virtual void preload() = 0;
};

class VadStream {
 public:
  explicit VadStream(VadModelSource& source);
  void push_samples(std::span<const float> samples);
  bool speech_detected() const { return speech_detected_; }
  bool failed() const { return failed_; }
  // What the recording reports: speech found, or detection failed.
  bool has_speech() const { return speech_detected_ || failed_; }

 private:
  void fail(const std::string& message);

  VadModelSource& source_;
  std::vector<float> buffer_;
  std::array<float, kVadState> state_{};
  std::array<float, kVadContext> context_{};
  bool speech_detected_ = false;
  bool failed_ = false;
};

// The run's one warning for the user: only the first store of the process is kept.
void store_vad_warning(const std::string& text);
// Takes the stored warning and empties the slot.
std::optional<std::string> take_vad_warning();
// Tests: forget the run's warning state.
void reset_vad_warning_for_tests();

}  // namespace voxlane::audio
