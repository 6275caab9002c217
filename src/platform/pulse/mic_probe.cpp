/*
 * Finds the default microphone and, on request, records from it briefly to prove that it works.
 * Both public functions start with default_input(), which keeps "no device" (an empty value) apart
 * from "cannot be read" (an error). The status check stops there, while the request goes on to
 * open a record stream on the session that the lookup handed over.
 */
#include <chrono>
#include <thread>

#include "common/log.h"
#include "platform/permissions.h"
#include "platform/pulse/pulse.h"

namespace voxlane::platform {
namespace {

const char* const kTarget = "voxlane_lib::platform::permissions::pulse";

struct DefaultInput {
  std::unique_ptr<pulse::Session> session;
  pulse::SourceInfo source;
};

// The default input device: none when the server cannot be reached, names no default source, or
// its default is a sink's monitor (no microphone); an error text when it cannot be read.
std::expected<std::optional<DefaultInput>, std::string> default_input() {
  auto session = pulse::Session::connect("voxlane microphone probe");
  if (!session) {
    log::get(kTarget)->warn("No input device: {}", session.error());
    return std::nullopt;
  }
  auto defaults = (*session)->defaults();
  if (!defaults) return std::unexpected(defaults.error());
  // An empty name means that the server reported no default source.
  if (defaults->source.empty()) return std::nullopt;
  auto source = (*session)->source(defaults->source);
  if (!source) return std::unexpected(source.error());
  if (!*source || (*source)->is_monitor) return std::nullopt;
  // Checked here because request_microphone_access() builds its own spec from this rate and
  // channel count.
  if (!pa_sample_spec_valid(&(*source)->spec))
    return std::unexpected(std::string("the source's sample format is invalid"));
  // The session moves out with the source, so the caller can go on using the same connection.
  return DefaultInput{std::move(*session), std::move(**source)};
}

}  // namespace

MicPermissionStatus check_microphone_access() {
  auto input = default_input();
  if (!input) return {MicPermissionStatus::Kind::ConfigError, input.error()};
  if (!*input) return {MicPermissionStatus::Kind::NoDevice, {}};
  return {MicPermissionStatus::Kind::Ok, {}};
}

std::expected<void, std::string> request_microphone_access() {
  auto input = default_input();
  if (!input) return std::unexpected("Input config error: " + input.error());
  if (!*input) return std::unexpected(std::string("No input device available"));
  pulse::Session& s = *(*input)->session;
  const pulse::SourceInfo& source = (*input)->source;

  // Keeps the device's own rate and channels and fixes only the sample type; the server converts
  // the samples if the device uses another.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source.spec.rate, source.spec.channels};
  voxlane::pulseaudio::Connection& c = s.connection();
  // The stream and context belong to the loop's thread, so the calls on them below are made with
  // its lock held.
  voxlane::pulseaudio::LoopLock lk(c.loop());
  // Released with the loop locked: declared after the lock, so it goes first.
  struct Probe {
    pa_stream* stream;
    ~Probe() {
      if (stream) voxlane::pulseaudio::release_stream_locked(stream);
    }
  } probe{pa_stream_new(s.context(), "voxlane microphone probe", &spec, nullptr)};
  pa_stream* stream = probe.stream;
  if (!stream) return std::unexpected("Stream build error: " + c.error_locked());
  // Set before connecting, so that no state change can slip by before the wait for readiness.
  pa_stream_set_state_callback(stream, &voxlane::pulseaudio::signal_stream_loop, c.loop());
  // The samples are not wanted: drop each fragment as it comes.
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* st, size_t, void*) {
        // A peek that gives n = 0 means an empty buffer, where a drop is not allowed. A hole in
        // the stream gives null data with n > 0 and must still be dropped, so the loop tests n and
        // not the pointer.
        const void* data;
        size_t n = 0;
        while (pa_stream_readable_size(st) > 0 && pa_stream_peek(st, &data, &n) == 0 && n > 0) pa_stream_drop(st);
      },
      nullptr);
  // This only starts the connection; a refusal by the server shows up later, in the wait for
  // readiness.
  if (pa_stream_connect_record(stream, source.name.c_str(), nullptr, PA_STREAM_NOFLAGS) < 0)
    return std::unexpected("Stream build error: " + c.error_locked());
  if (!c.wait_ready_locked(stream)) return std::unexpected("Stream play error: " + c.error_locked());

  // Unlocked for the sleep, because the loop's thread needs the lock to run the read callback;
  // holding it would stop the recording.
  lk.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  lk.lock();

  // A stream that breaks during the half second is logged, but the call still succeeds, as the
  // stream had become ready.
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
    log::get(kTarget)->error("Mic permission stream error: {}", c.error_locked());
  return {};
}

}  // namespace voxlane::platform
