/*
 * Names and sizes the sample formats, holds the process-wide capture backend and looks up devices
 * through whichever backend the caller passes. Both lookups enumerate afresh on each call and keep
 * no list, so a result describes the devices at that moment only.
 */
#include "audio/capture_backend.h"

#include "audio/pulse_backend.h"

namespace voxlane::audio {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "unknown";
}

std::size_t sample_format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    // Covers the three 64-bit formats; a new narrower format needs its own case or it would count
    // as 8 bytes.
    default: return 8;
  }
}

std::shared_ptr<CaptureBackend> default_capture_backend() {
  // The static initializer runs once, even with concurrent first calls. The heap-held pointer is
  // never deleted, so the backend is not torn down by static destruction at exit.
  static auto* backend = new std::shared_ptr<CaptureBackend>(make_pulse_backend());
  return *backend;
}

std::vector<std::string> list_input_devices(CaptureBackend& backend) {
  std::vector<std::string> names;
  auto devices = backend.input_devices();
  // Callers cannot tell a failed enumeration from a system without input devices.
  if (!devices) return names;
  for (auto& d : *devices)
    if (d.name) names.push_back(*d.name);
  return names;
}

std::vector<std::string> list_input_devices() { return list_input_devices(*default_capture_backend()); }

std::optional<DeviceInfo> find_device_by_name(CaptureBackend& backend, const std::string& name) {
  auto devices = backend.input_devices();
  if (!devices) return std::nullopt;
  // A device without a name never matches, not even an empty `name`.
  for (auto& d : *devices)
    if (d.name && *d.name == name) return d;
  return std::nullopt;
}

}  // namespace voxlane::audio
