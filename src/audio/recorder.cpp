/*
 * Records from a capture backend under the control of one worker thread, which takes start, stop
 * and shutdown commands from a queue in order. A start opens or reuses a stream, whose callback
 * gets the shared sample buffer, and spawns an encoder thread on that same buffer. A stop pauses
 * the stream, joins the encoder and sends its result back through a reply slot, on which the
 * caller waits for a limited time. The stream stays cached and paused between recordings, so that
 * the next start on the same device need not open it again.
 */
#include "audio/recorder.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "audio/ort_runtime.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/thread.h"

namespace voxlane::audio {
namespace {

const char* kTarget = "voxlane_lib::recorder";
constexpr Clock::Duration kReplyWait = std::chrono::milliseconds(5000);

std::shared_ptr<spdlog::logger> rlog() { return log::get(kTarget); }

// The reply slot of one command. The receiver gives up after its wait; a late answer then
// cannot be delivered and its sender cleans up after it.
template <class T>
struct ReplySlot {
  // Guards the three fields after the condition variable.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool receiver_gone = false;
  bool sender_gone = false;
};

// Move-only sender of one answer. If it is destroyed without sending, as when a queued command is
// thrown away, the receiver wakes at once instead of sitting out its wait. A moved-from sender has
// no slot and does nothing.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) = default;
  ReplySender& operator=(ReplySender&&) = default;
  ~ReplySender() {
    if (!slot_) return;
    {
      std::lock_guard lk(slot_->mu);
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
  }
  // False when nobody waits for the answer any more.
  bool send(T value) {
    {
      std::lock_guard lk(slot_->mu);
      // Checked under the same mutex that wait_reply holds when it gives up, so an answer is
      // either received or refused here, never lost in between.
      if (slot_->receiver_gone) return false;
      slot_->value = std::move(value);
    }
    slot_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ReplySlot<T>> slot_;
};

// Waits on `clock` for at most `d`; afterwards the slot refuses late answers.
template <class T>
std::optional<T> wait_reply(ReplySlot<T>& slot, Clock& clock, Clock::Duration d) {
  std::unique_lock lk(slot.mu);
  clock.wait_for(lk, slot.cv, d, [&] { return slot.value.has_value() || slot.sender_gone; });
  // Set on every exit from the wait, even a successful one. An empty result means that the time
  // ran out or that the sender vanished without an answer.
  slot.receiver_gone = true;
  return std::exchange(slot.value, std::nullopt);
}

using StartReply = std::expected<void, std::string>;

struct StartCmd {
  // Empty asks for the default input device.
  std::optional<std::string> device;
  ReplySender<StartReply> reply;
};
struct StopCmd {
  ReplySender<RecordingResult> reply;
};
struct ShutdownCmd {};
using RecorderCommand = std::variant<StartCmd, StopCmd, ShutdownCmd>;

// Errors are ignored, so a file that is already gone is no problem.
void delete_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

}  // namespace

// First-in, first-out queue between the handle and the worker.
struct RecorderQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RecorderCommand> commands;
  bool receiver_closed = false;  // the worker has ended
  bool senders_closed = false;   // the handle is gone

  bool send(RecorderCommand cmd) {
    {
      std::lock_guard lk(mu);
      // A command accepted before close_receiver is still destroyed by its clear(), so its caller
      // is released either way.
      if (receiver_closed) return false;
      commands.push_back(std::move(cmd));
    }
    cv.notify_one();
    return true;
  }
  std::optional<RecorderCommand> receive() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !commands.empty() || senders_closed; });
    // Reached empty only after senders_closed: commands still queued at that point are handed out
    // first, and the worker ends once none are left.
    if (commands.empty()) return std::nullopt;
    auto cmd = std::move(commands.front());
    commands.pop_front();
    return cmd;
  }
  void close_receiver() {
    std::lock_guard lk(mu);
    receiver_closed = true;
    // Destroying the commands destroys their reply senders, which wakes callers that are still
    // waiting.
    commands.clear();
  }
};

// Set by the worker as its last step, so that a shutdown can wait for it with a limit.
struct AudioRecorder::WorkerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

// What one encoder thread hands to the join: a result, an error text, or nothing after a panic.
using EncoderOutcome = std::optional<std::expected<RecordingResult, std::string>>;

// The worker's state. The cached stream and the running encoder are touched by the worker thread
// alone and need no lock; what other threads also use is held through shared pointers.
struct AudioRecorder::Private {
  struct CachedStream {
    std::unique_ptr<CaptureStream> stream;
    // Compared at the next start to decide whether the stream can be reused.
    std::string device_name;
    std::shared_ptr<SampleBuffer> buffer;
    std::uint32_t sample_rate = 0;
  };
  struct RunningEncoder {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<Wake> wake;
    std::shared_ptr<EncoderOutcome> outcome;
  };

  RecorderOptions options;
  std::shared_ptr<LevelHistory> levels;
  std::shared_ptr<std::atomic<std::uint64_t>> encoded_samples;
  std::shared_ptr<std::atomic<bool>> encoder_failed;
  std::shared_ptr<std::atomic<bool>> stream_error = std::make_shared<std::atomic<bool>>(false);
  std::optional<CachedStream> cached;
  std::optional<RunningEncoder> encoder;

  // Stops the running encoder and waits for it; its outcome goes to the caller.
  EncoderOutcome finish_encoder() {
    // Needs a running encoder: callers check `encoder` first, as the optional is dereferenced
    // unchecked.
    RunningEncoder enc = std::move(*encoder);
    encoder.reset();
    // The flag is set without the wake mutex, so that mutex is taken and released before the
    // notify. A thread that tested the flag under it just before is then already waiting and
    // cannot miss the wake-up.
    enc.stop_flag->store(true);
    { std::lock_guard lk(enc.wake->mu); }
    enc.wake->cv.notify_one();
    // The join also makes the outcome readable without a lock, as the encoder thread has finished
    // writing it.
    enc.thread.join();
    return std::move(*enc.outcome);
  }

  // Ends a recording nobody wants. Only a successful outcome can name a file to delete.
  void discard_encoder() {
    auto outcome = finish_encoder();
    if (outcome && *outcome) delete_file((*outcome)->ogg_path);
  }

  // Spawns "opus-encoder" on the cached stream's buffer; the error is the system's text.
  std::expected<void, std::string> start_encoder(const std::shared_ptr<SampleBuffer>& buffer, std::uint32_t rate) {
    // The stop flag and wake object are new for each run, so a stop meant for an earlier encoder
    // cannot reach this one.
    EncoderLink link{buffer, rate, std::make_shared<std::atomic<bool>>(false), std::make_shared<Wake>(),
                     encoded_samples};
    // Both are reset before the thread starts; doing it later could wipe out what the new run has
    // already reported.
    encoded_samples->store(0);
    encoder_failed->store(false);
    auto outcome = std::make_shared<EncoderOutcome>();
    auto vad = options.vad;
    auto failed = encoder_failed;
    auto dir = options.temp_dir.empty() ? recording_temp_dir() : options.temp_dir;
    try {
      // Captures copies and shared pointers only. If the encoder throws, the outcome stays empty,
      // which handle_stop tells apart from a returned error.
      std::thread t = threads::start("opus-encoder", [link, vad, failed, dir, outcome] {
        try {
          auto r = run_live_encoder(link, dir, *vad);
          if (!r) failed->store(true);
          *outcome = std::move(r);
        } catch (const std::exception& e) {
          rlog()->error("Encoder thread failed: {}", e.what());
        } catch (...) {
          rlog()->error("Encoder thread failed");
        }
      });
      // Assigned only once the thread exists, so after a failed spawn `encoder` is still empty.
      encoder = RunningEncoder{std::move(t), link.stop_flag, link.wake, outcome};
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  // Callers pass false where a pause is of no use, as after a failed play or a reported stream
  // error.
  void drop_cache(bool pause_first) {
    if (!cached) return;
    if (pause_first) (void)cached->stream->pause();
    cached.reset();
  }

  // Tries the cached stream first and falls through to building a new one if the device differs or
  // the cached stream no longer plays.
  StartReply handle_start(const std::optional<std::string>& d) {
    {
      std::lock_guard lk(levels->mu);
      levels->values.fill(0.0f);
    }
    // Forgets errors from before this recording, so that handle_stop does not blame them on it.
    stream_error->store(false);
    if (encoder) {
      rlog()->warn("Start received while previous encoder still active; stopping stale encoder");
      discard_encoder();
    }
    CaptureBackend& backend = *options.backend;
    bool reuse = false;
    if (cached) {
      // A named device must match the cached name; otherwise the current default must. With "Mic
      // A" cached, a start for "Mic B" rebuilds, and a start without a name reuses the stream only
      // while "Mic A" is still the default.
      if (d) {
        reuse = *d == cached->device_name;
      } else if (auto def = backend.default_input_device(); def && def->name) {
        reuse = *def->name == cached->device_name;
      }
    }
    if (reuse) {
      {
        // Cleared before play(), so that the tail of the last recording cannot end up at the head
        // of this one.
        std::lock_guard lk(cached->buffer->mu);
        cached->buffer->samples.clear();
      }
      if (auto p = cached->stream->play(); !p) {
        rlog()->warn("Cached stream play failed, rebuilding: {}", p.error());
        drop_cache(false);
      } else {
        rlog()->info("Recording started (reused cached stream)");
        if (auto s = start_encoder(cached->buffer, cached->sample_rate); !s) {
          rlog()->error("Failed to spawn encoder thread: {}", s.error());
          (void)cached->stream->pause();
          return std::unexpected("Failed to spawn encoder thread: " + s.error());
        }
        return {};
      }
    }
    // Does nothing if the failed play above has already emptied the cache; otherwise it closes the
    // stream of another device before a new one is opened.
    drop_cache(true);
    auto buffer = std::make_shared<SampleBuffer>();

    std::optional<DeviceInfo> device;
    if (d) {
      device = find_device_by_name(backend, *d);
      if (!device) rlog()->warn("Device '{}' not found, using default", *d);
    }
    if (!device) device = backend.default_input_device();
    if (!device) {
      rlog()->error("No input device available");
      return std::unexpected(coded_error("error.mic_unavailable"));
    }
    // The name of the device actually opened, not the requested one. After a fallback to the
    // default, the next start with the missing name does not match the cache and looks the device
    // up again.
    const std::string name = device->name.value_or("unknown");
    rlog()->info("Input device: {}", name);
    auto cfg = backend.default_config(*device);
    if (!cfg) return std::unexpected("Input config error: " + cfg.error());
    rlog()->info("Recording: {}Hz, {}ch, {}", cfg->sample_rate, cfg->channels, sample_format_name(cfg->format));
    if (cfg->format != SampleFormat::I16 && cfg->format != SampleFormat::U16 && cfg->format != SampleFormat::F32)
      return std::unexpected(
          coded_error("error.unsupported_audio_format", {std::string(sample_format_name(cfg->format))}));

    CaptureContext ctx{buffer, levels, cfg->channels, static_cast<std::uint64_t>(cfg->sample_rate) * 60};
    const SampleFormat format = cfg->format;
    // The callbacks get their own shared pointers to the buffer, the levels and this flag, so they
    // do not reach into the worker's state from the audio thread.
    auto flag = stream_error;
    auto stream = backend.build_input_stream(
        *device, *cfg, [ctx, format](const void* data, std::size_t n) { on_recorder_data(format, data, n, ctx); },
        [flag](const std::string& e) { on_recorder_stream_error(e, *flag); });
    if (!stream) return std::unexpected("Build stream error: " + stream.error());
    if (auto p = (*stream)->play(); !p) return std::unexpected("Stream play error: " + p.error());
    // Cached only after play() succeeded; on the earlier returns the local stream is destroyed
    // instead.
    cached = CachedStream{std::move(*stream), name, buffer, cfg->sample_rate};
    if (auto s = start_encoder(buffer, cfg->sample_rate); !s) {
      rlog()->error("Failed to spawn encoder thread: {}", s.error());
      // No encoder would consume the samples, so the stream must not keep running.
      drop_cache(true);
      return std::unexpected("Failed to spawn encoder thread: " + s.error());
    }
    rlog()->info("Recording started (new stream, streaming encoder active)");
    return {};
  }

  RecordingResult handle_stop() {
    // Paused before the encoder is told to stop, so that no new samples come in while it finishes.
    if (cached) (void)cached->stream->pause();
    rlog()->info("Recording stopped");
    // Reads and clears the flag in one step. Dropping the stream makes the next start open a fresh
    // one; the encoder still finishes with the audio it has.
    if (stream_error->exchange(false)) {
      rlog()->warn(
          "Audio stream reported errors during this recording (device disconnect?) \u2014 audio may be partial; "
          "dropping cached stream");
      drop_cache(false);
    }
    // This and the two failure cases below answer with an empty result, not an error: the caller
    // of stop() sees a recording without a file.
    if (!encoder) {
      rlog()->warn("No encoder thread running at stop");
      return {};
    }
    auto outcome = finish_encoder();
    if (!outcome) {
      rlog()->error("Encoder thread panicked");
      return {};
    }
    if (!*outcome) {
      rlog()->error("Encoder error: {}", outcome->error());
      return {};
    }
    RecordingResult r = std::move(**outcome);
    rlog()->info("Streaming encode done: {}, has_speech={}, {:.1f}s", r.ogg_path ? r.ogg_path->string() : "",
                 r.has_speech, r.duration_secs);
    return r;
  }

  // A recording still in progress is discarded along with its file.
  void handle_shutdown() {
    drop_cache(false);
    if (encoder) discard_encoder();
    rlog()->info("Recorder worker shutdown");
  }

  void run(RecorderQueue& queue) {
    for (;;) {
      auto cmd = queue.receive();
      if (!cmd || std::holds_alternative<ShutdownCmd>(*cmd)) break;
      if (auto* start = std::get_if<StartCmd>(&*cmd)) {
        (void)start->reply.send(handle_start(start->device));
      } else if (auto* stop = std::get_if<StopCmd>(&*cmd)) {
        RecordingResult r = handle_stop();
        // Copied before the result is moved into the reply, because a refused reply leaves this
        // thread to delete the file.
        auto path = r.ogg_path;
        if (!stop->reply.send(std::move(r))) delete_file(path);
      }
    }
    handle_shutdown();
  }
};

AudioRecorder::AudioRecorder(RecorderOptions options)
    : options_(std::move(options)),
      queue_(std::make_shared<RecorderQueue>()),
      levels_(std::make_shared<LevelHistory>()),
      encoded_samples_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      encoder_failed_(std::make_shared<std::atomic<bool>>(false)),
      worker_end_(std::make_shared<WorkerEnd>()) {
  // Only missing parts are filled in, so options may bring their own backend, voice model source
  // or clock.
  if (!options_.backend) options_.backend = default_capture_backend();
  if (!options_.vad) options_.vad = default_vad_source();
  if (!options_.clock) options_.clock = system_clock();
}

std::expected<std::shared_ptr<AudioRecorder>, std::string> AudioRecorder::create(RecorderOptions options) {
  std::shared_ptr<AudioRecorder> rec(new AudioRecorder(std::move(options)));
  auto priv = std::make_shared<Private>();
  priv->options = rec->options_;
  priv->levels = rec->levels_;
  priv->encoded_samples = rec->encoded_samples_;
  priv->encoder_failed = rec->encoder_failed_;
  auto queue = rec->queue_;
  auto end = rec->worker_end_;
  try {
    // The thread holds the queue, its state and the end marker, but not the recorder itself; a
    // reference to the recorder would keep its destructor from ever running.
    rec->worker_ = threads::start("audio-recorder", [priv, queue, end] {
      try {
        priv->run(*queue);
      } catch (const std::exception& e) {
        rlog()->error("Recorder worker failed: {}", e.what());
      } catch (...) {
        rlog()->error("Recorder worker failed");
      }
      // Runs after an exception too, so later commands are refused at once instead of waiting for
      // a worker that has ended.
      queue->close_receiver();
      {
        std::lock_guard lk(end->mu);
        end->ended = true;
      }
      end->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to spawn audio recorder thread: {}", e.what()));
  }
  // Loading early is optional: a failure here is only logged and the recorder is returned all the
  // same.
  if (rec->options_.preload_vad) {
    auto vad = rec->options_.vad;
    try {
      rec->preload_ = threads::start("vad-loader", [vad] {
        try {
          vad->preload();
        } catch (const std::exception& e) {
          log::get("voxlane_lib::vad")->error("VAD preload failed: {}", e.what());
        }
      });
    } catch (const std::system_error& e) {
      log::get("voxlane_lib::vad")->warn("VAD preload thread could not start: {}", e.what());
    }
  }
  return rec;
}

// Commands queued earlier are carried out first. The wait is limited to kReplyWait, and the worker
// is joined only if it reported its end, so a stuck worker is left unjoined. Calling this again is
// harmless: the queue refuses the command and the thread is no longer joinable.
void AudioRecorder::shutdown() {
  (void)queue_->send(ShutdownCmd{});
  {
    std::lock_guard lk(queue_->mu);
    queue_->senders_closed = true;
  }
  queue_->cv.notify_all();
  bool ended = false;
  {
    std::unique_lock lk(worker_end_->mu);
    ended = options_.clock->wait_for(lk, worker_end_->cv, kReplyWait, [&] { return worker_end_->ended; });
  }
  if (ended && worker_.joinable()) worker_.join();
}

AudioRecorder::~AudioRecorder() {
  shutdown();
  // Unlike shutdown(), this waits without a limit, because destroying a std::thread that is still
  // joinable terminates the program.
  if (worker_.joinable()) worker_.join();
  if (preload_.joinable()) preload_.join();
}

std::expected<void, std::string> AudioRecorder::start(const std::optional<std::string>& device) {
  encoder_failed_->store(false);
  auto slot = std::make_shared<ReplySlot<StartReply>>();
  if (!queue_->send(StartCmd{device, ReplySender<StartReply>(slot)}))
    return std::unexpected(std::string("Recorder thread dead"));
  auto reply = wait_reply(*slot, *options_.clock, kReplyWait);
  // If opening a device takes 7 seconds, the caller gets the error after 5. The stop queued here
  // then runs right after the late start and ends that recording.
  if (!reply) {
    // Whatever the worker starts after this is stopped at once; its undeliverable result is deleted.
    auto gone = std::make_shared<ReplySlot<RecordingResult>>();
    gone->receiver_gone = true;
    (void)queue_->send(StopCmd{ReplySender<RecordingResult>(gone)});
    return std::unexpected(std::string("Recorder start timed out"));
  }
  return *reply;
}

std::expected<RecordingResult, std::string> AudioRecorder::stop() {
  auto slot = std::make_shared<ReplySlot<RecordingResult>>();
  if (!queue_->send(StopCmd{ReplySender<RecordingResult>(slot)}))
    return std::unexpected(std::string("Recorder thread dead"));
  auto reply = wait_reply(*slot, *options_.clock, kReplyWait);
  // The worker may still finish the recording later; its reply is then refused and run() deletes
  // the file.
  if (!reply) return std::unexpected(std::string("Recorder stop timed out"));
  return std::move(*reply);
}

std::vector<float> AudioRecorder::level_history() const {
  // Copies under the lock, so the caller gets one consistent snapshot.
  std::lock_guard lk(levels_->mu);
  return {levels_->values.begin(), levels_->values.end()};
}

}  // namespace voxlane::audio
