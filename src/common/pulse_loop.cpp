#include "common/pulse_loop.h"

#include "common/thread.h"

namespace voxlane::pulseaudio {

void signal_loop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
void signal_stream_loop(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

Connection::Connection(std::string client_name) : client_name_(std::move(client_name)) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
  if (!loop_) return;
  // Our callbacks run on the loop's thread, which the library starts with every signal blocked: a
  // fault in one would end the process at once. Before any of them (a deferred call runs before the
  // loop's input and output, and none of ours exists yet), the thread lets the fault signals
  // through and gets an alternate stack for the crash path. The library frees the call's record
  // whether it ran or the loop ended first.
  LoopLock lk(loop_);
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(loop_), [](pa_mainloop_api*, void*) { threads::prepare_library_thread(); },
      nullptr);
}

Connection::~Connection() {
  if (!loop_) return;
  {
    LoopLock lk(loop_);
    drop_context_locked();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::expected<pa_context*, std::string> Connection::context_locked() {
  if (!loop_) return std::unexpected(std::string("PulseAudio main loop could not start"));
  if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
  drop_context_locked();
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name_.c_str());
  if (!ctx_) return std::unexpected(std::string("PulseAudio context could not be created"));
  pa_context_set_state_callback(ctx_, &signal_loop, loop_);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::string e = error_locked();
    drop_context_locked();
    return std::unexpected(e);
  }
  for (;;) {
    const auto st = pa_context_get_state(ctx_);
    if (st == PA_CONTEXT_READY) return ctx_;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      std::string e = error_locked();
      drop_context_locked();
      return std::unexpected(e);
    }
    pa_threaded_mainloop_wait(loop_);
  }
}

bool Connection::wait_locked(pa_operation* op) {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!ctx_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
      pa_operation_cancel(op);
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

bool Connection::wait_ready_locked(pa_stream* stream) {
  for (;;) {
    const auto st = pa_stream_get_state(stream);
    if (st == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(st)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
}

std::string Connection::error_locked() const { return ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "no connection"; }

void Connection::drop_context_locked() {
  if (!ctx_) return;
  pa_context_set_state_callback(ctx_, nullptr, nullptr);
  pa_context_disconnect(ctx_);
  pa_context_unref(ctx_);
  ctx_ = nullptr;
}

void release_stream_locked(pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

}  // namespace voxlane::pulseaudio
