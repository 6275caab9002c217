/*
 * Captures audio from a PulseAudio server through one connection, which the backend and its
 * streams share, so it lasts until the last of them is gone. Public calls lock the main loop,
 * start an asynchronous request and wait; the callbacks run on the loop's thread, fill in the
 * caller's data and signal the loop to end the wait. A stream is connected corked and delivers
 * nothing until play() uncorks it. From then on recorded audio goes from the server's fragments
 * straight to the data callback, on the loop's thread.
 */
#include "audio/pulse_backend.h"

#include <pulse/pulseaudio.h>

#include <mutex>

#include "audio/capture.h"
#include "common/pulse_loop.h"
#include "common/test_hooks.h"

namespace voxlane::audio {
namespace {

using pulseaudio::LoopLock;

// Picks the format to request, not the one the source has. Sources of 8 bits, A-law and mu-law fit
// into 16 bits without loss, so they become I16; a 24-bit source takes the default branch and
// becomes F32.
SampleFormat config_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    default: return SampleFormat::F32;  // the server converts 24/32-bit and float sources without loss
  }
}

// Lives on the caller's stack and is filled through the callback's user pointer, so it must stay
// in place until the wait for the query has ended.
struct SourceQuery {
  pa_threaded_mainloop* ml;
  std::vector<DeviceInfo> devices;
  std::optional<StreamConfig> config;
  bool failed = false;
};

class PulseStream final : public CaptureStream {
 public:
  PulseStream(std::shared_ptr<pulseaudio::Connection> core, DataCallback on_data, ErrorCallback on_error,
              std::size_t sample_bytes)
      : core_(std::move(core)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        sample_bytes_(sample_bytes) {}

  // Also cleans up after a connect_locked that failed once stream_ was created; with no stream
  // there is nothing to release and the loop is not locked.
  ~PulseStream() override {
    if (!stream_) return;
    LoopLock lk(core_->loop());
    pulseaudio::release_stream_locked(stream_);
  }

  // With the loop locked.
  std::expected<void, std::string> connect_locked(pa_context* ctx, const std::string& source, const StreamConfig& cfg) {
    pa_sample_spec ss{};
    ss.format = cfg.format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    ss.rate = cfg.sample_rate;
    ss.channels = static_cast<std::uint8_t>(cfg.channels);
    // Rejects what the server could not open, such as zero channels or a rate of zero, before a
    // stream is created.
    if (!pa_sample_spec_valid(&ss)) return std::unexpected(std::string("Invalid sample format"));
    stream_ = pa_stream_new(ctx, "voxlane capture", &ss, nullptr);
    if (!stream_) return std::unexpected(std::string(pa_strerror(pa_context_errno(ctx))));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // These three matter for playback only; the value -1 leaves the choice to the server, as it
    // does for maxlength.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Asks for fragments of 20 ms. For 48000 Hz stereo I16 that is 48000 * 4 * 0.02 = 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &ss));
    // Corked, so no audio arrives before play(). DONT_MOVE keeps the stream on the chosen source
    // instead of letting the server shift it to another one.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return std::unexpected(std::string(pa_strerror(pa_context_errno(ctx))));
    if (!core_->wait_ready_locked(stream_)) return std::unexpected(std::string(pa_strerror(pa_context_errno(ctx))));
    // Set only after the wait, so a failure while connecting is returned to the caller and not
    // reported through on_error_ as well.
    ready_ = true;
    return {};
  }

  std::expected<void, std::string> play() override { return cork(false); }
  std::expected<void, std::string> pause() override { return cork(true); }

 private:
  std::expected<void, std::string> cork(bool on) {
    LoopLock lk(core_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected(std::string("The stream is not usable"));
    // Stays 0 unless the callback reports success, so an operation that ends without its callback
    // counts as a failure.
    int ok = 0;
    struct Done {
      pa_threaded_mainloop* ml;
      int* ok;
    } done{core_->loop(), &ok};
    pa_operation* op = pa_stream_cork(
        stream_, on ? 1 : 0,
        [](pa_stream*, int success, void* u) {
          auto* d = static_cast<Done*>(u);
          *d->ok = success;
          pa_threaded_mainloop_signal(d->ml, 0);
        },
        &done);
    if (!core_->wait_locked(op) || !ok) return std::unexpected(core_->error_locked());
    return {};
  }

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    // Signals on every state change, because connect_locked waits for the stream to become ready.
    pa_threaded_mainloop_signal(self->core_->loop(), 0);
    const auto st = pa_stream_get_state(s);
    // Reports the loss of a working stream once, even if further bad states follow.
    if (self->ready_ && !PA_STREAM_IS_GOOD(st) && !self->error_reported_) {
      self->error_reported_ = true;
      const bool killed = st == PA_STREAM_FAILED;
      self->on_error_(killed ? pa_strerror(pa_context_errno(pa_stream_get_context(s))) : "The stream was terminated");
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* u) {
    test_hooks::fault_if_armed(test_hooks::Fault::capture_callback);
    auto* self = static_cast<PulseStream*>(u);
    // Drains everything that is readable, since several fragments may have queued up before this
    // call.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      // A size of zero means the buffer is empty: there is no fragment to drop, so the loop ends
      // here.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // The count covers all channels together: 3840 bytes of I16 are 1920 samples, or 960 stereo
      // frames.
      if (data) self->on_data_(data, n / self->sample_bytes_);
      // Without the drop, the next peek would return the same fragment again.
      pa_stream_drop(s);  // holes (no data) are dropped too
    }
  }

  std::shared_ptr<pulseaudio::Connection> core_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::size_t sample_bytes_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;           // touched with the loop locked
  bool error_reported_ = false;  // touched with the loop locked
};

class PulseBackend final : public CaptureBackend {
 public:
  PulseBackend() : core_(std::make_shared<pulseaudio::Connection>("voxlane")) {}

  std::expected<std::vector<DeviceInfo>, std::string> input_devices() override {
    LoopLock lk(core_->loop());
    auto ctx = core_->context_locked();
    if (!ctx) return std::unexpected(ctx.error());
    SourceQuery q{core_->loop(), {}, std::nullopt};
    core_->wait_locked(pa_context_get_source_info_list(*ctx, &on_source, &q));
    if (q.failed) return std::unexpected(core_->error_locked());
    return q.devices;
  }

  std::optional<DeviceInfo> default_input_device() override {
    LoopLock lk(core_->loop());
    auto ctx = core_->context_locked();
    if (!ctx) return std::nullopt;
    struct Server {
      pa_threaded_mainloop* ml;
      std::optional<std::string> source;
    } server{core_->loop(), std::nullopt};
    core_->wait_locked(pa_context_get_server_info(
        *ctx,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* s = static_cast<Server*>(u);
          if (i && i->default_source_name) s->source = i->default_source_name;
          pa_threaded_mainloop_signal(s->ml, 0);
        },
        &server));
    if (!server.source) return std::nullopt;
    // With no microphone the server's default is the monitor of an output: recording it would
    // send whatever the desktop plays. Monitors are never a default input.
    SourceQuery q{core_->loop(), {}, std::nullopt};
    // For a monitor, on_source adds nothing, so the list stays empty and the caller gets no
    // device.
    core_->wait_locked(pa_context_get_source_info_by_name(*ctx, server.source->c_str(), &on_source, &q));
    if (q.devices.empty()) return std::nullopt;
    return q.devices.front();
  }

  std::expected<StreamConfig, std::string> default_config(const DeviceInfo& device) override {
    LoopLock lk(core_->loop());
    auto ctx = core_->context_locked();
    if (!ctx) return std::unexpected(ctx.error());
    SourceQuery q{core_->loop(), {}, std::nullopt};
    // The device is already chosen here, so its configuration is read even if it is a monitor.
    core_->wait_locked(pa_context_get_source_info_by_name(*ctx, device.id.c_str(), &on_any_source, &q));
    if (!q.config) return std::unexpected(q.failed ? core_->error_locked() : std::string("No such entity"));
    return *q.config;
  }

  std::expected<std::unique_ptr<CaptureStream>, std::string> build_input_stream(const DeviceInfo& device,
                                                                                const StreamConfig& config,
                                                                                DataCallback on_data,
                                                                                ErrorCallback on_error) override {
    // connect_locked maps whatever is not I16 to 32-bit float, so other formats must be refused
    // before it runs.
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32)
      return std::unexpected("Sample format " + std::string(sample_format_name(config.format)) + " is not supported");
    // Declared before the lock, so on an early return the loop is unlocked first and the stream's
    // destructor then takes the lock itself.
    auto stream = std::make_unique<PulseStream>(core_, std::move(on_data), std::move(on_error),
                                                sample_format_bytes(config.format));
    LoopLock lk(core_->loop());
    auto ctx = core_->context_locked();
    if (!ctx) return std::unexpected(ctx.error());
    if (auto c = stream->connect_locked(*ctx, device.id, config); !c) return std::unexpected(c.error());
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

 private:
  // Called once per source with eol 0, then once more with a positive eol at the end of the list
  // or a negative one on error. In that last call `i` carries no source, so it must not be read.
  static void collect(const pa_source_info* i, int eol, void* u, bool monitors_too) {
    auto* q = static_cast<SourceQuery*>(u);
    if (eol != 0) {
      if (eol < 0) q->failed = true;
      pa_threaded_mainloop_signal(q->ml, 0);
      return;
    }
    if (!monitors_too && i->monitor_of_sink != PA_INVALID_INDEX) return;
    // The id is the server's name for the source, which later queries and the connect use; the
    // description is only the display name and may be absent.
    DeviceInfo d{i->name, std::nullopt};
    if (i->description) d.name = i->description;
    q->devices.push_back(std::move(d));
    // Each accepted source overwrites the last one's configuration, so it is meaningful only for a
    // query by name.
    q->config = StreamConfig{i->sample_spec.channels, i->sample_spec.rate, config_format(i->sample_spec.format)};
  }
  static void on_source(pa_context*, const pa_source_info* i, int eol, void* u) { collect(i, eol, u, false); }
  static void on_any_source(pa_context*, const pa_source_info* i, int eol, void* u) { collect(i, eol, u, true); }

  std::shared_ptr<pulseaudio::Connection> core_;
};

}  // namespace

std::shared_ptr<CaptureBackend> make_pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace voxlane::audio
