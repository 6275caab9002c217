#pragma once
// The capture seam: input devices, their default configuration and callback-driven input
// streams. The real backend is PulseAudio (pulse_backend.h); tests hand the recorder a fake.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxlane::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ... as error texts name them.
std::string_view sample_format_name(SampleFormat f);
std::size_t sample_format_bytes(SampleFormat f);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

// One input device. `id` is the backend's own handle; `name` is what users see and choose by
// (absent when it cannot be read).
struct DeviceInfo {
  std::string id;
  std::optional<std::string> name;
};

// Called on the backend's own thread with a block of interleaved samples in the stream's format;
// `samples` counts single samples over all channels.
using DataCallback = std::function<void(const void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. Destroying it stops and closes the capture; no callback runs after the
// destructor has returned.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  virtual std::expected<void, std::string> pause() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Every input device in the system's order; the error is the backend's text.
  virtual std::expected<std::vector<DeviceInfo>, std::string> input_devices() = 0;
  virtual std::optional<DeviceInfo> default_input_device() = 0;
  virtual std::expected<StreamConfig, std::string> default_config(const DeviceInfo& device) = 0;
  // Builds a stream that does not deliver data until play().
  virtual std::expected<std::unique_ptr<CaptureStream>, std::string> build_input_stream(const DeviceInfo& device,
                                                                                        const StreamConfig& config,
                                                                                        DataCallback on_data,
                                                                                        ErrorCallback on_error) = 0;
};

// The process's PulseAudio backend, created on first use.
std::shared_ptr<CaptureBackend> default_capture_backend();

// The names of the input devices, in the backend's order; unreadable names are left out and a
// failed enumeration gives an empty list.
std::vector<std::string> list_input_devices();
std::vector<std::string> list_input_devices(CaptureBackend& backend);

// The first device whose name equals `name` exactly (unreadable names passed over, a failed
// enumeration finds nothing).
std::optional<DeviceInfo> find_device_by_name(CaptureBackend& backend, const std::string& name);

}  // namespace voxlane::audio
