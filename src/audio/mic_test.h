#pragma once
// The microphone test and the test clip of the settings and setup pages: capture streams of
// their own, independent of the recorder, and the WAV writer for the captured clip.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/capture_backend.h"

namespace voxlane::audio {

using SharedLevel = std::shared_ptr<Guarded<float>>;
using SharedSamples = std::shared_ptr<Guarded<std::vector<float>>>;
using SharedRate = std::shared_ptr<Guarded<std::uint32_t>>;

// A playing stream that stores min(1, 5 x RMS) of each block's mono samples into `level`.
std::expected<std::unique_ptr<CaptureStream>, std::string> open_mic_test_stream(
    CaptureBackend& backend, const std::optional<std::string>& device, SharedLevel level);
std::expected<std::unique_ptr<CaptureStream>, std::string> open_mic_test_stream(
    const std::optional<std::string>& device, SharedLevel level);

// As the test stream, and also appends mono samples to `samples` up to 5 s at the device rate,
// which it stores in `sample_rate` before starting.
std::expected<std::unique_ptr<CaptureStream>, std::string> open_mic_capture_stream(
    CaptureBackend& backend, const std::optional<std::string>& device, SharedLevel level, SharedSamples samples,
    SharedRate sample_rate);
std::expected<std::unique_ptr<CaptureStream>, std::string> open_mic_capture_stream(
    const std::optional<std::string>& device, SharedLevel level, SharedSamples samples, SharedRate sample_rate);

// A 16-bit mono PCM WAV file in memory; each sample becomes x x 32767 clamped and truncated
// toward zero (NaN gives 0).
std::expected<std::string, std::string> encode_wav(std::span<const float> samples, std::uint32_t rate);

}  // namespace voxlane::audio
